#include "retry/rules.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "text/text.h"

namespace tagcrawl {
namespace {

constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kMaxBackoff{30};
constexpr std::chrono::seconds kMaxRetryAfter{300};

// Seconds to wait from a Retry-After value: delta-seconds or one of the three HTTP date forms.
std::optional<int64_t> retryAfterSeconds(std::string_view value, std::time_t now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return kMaxRetryAfter.count();
    return std::stoll(std::string(value));
  }
  static constexpr const char* kDateForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string text(value);
  for (const char* form : kDateForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    return std::max<int64_t>(0, static_cast<int64_t>(timegm(&tm)) - now);
  }
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds retryPause(int refusals, std::string_view retryAfter, std::time_t now) {
  std::chrono::milliseconds pause = kFirstPause;
  for (int i = 1; i < refusals && pause < kMaxBackoff; ++i) pause *= 2;
  pause = std::min<std::chrono::milliseconds>(pause, kMaxBackoff);
  // The server may ask for a longer pause, never a shorter one: a Retry-After of 0 or of a
  // date in the past must not turn the retries into a burst.
  if (auto seconds = retryAfterSeconds(retryAfter, now)) {
    pause = std::max<std::chrono::milliseconds>(
        pause, std::chrono::seconds(std::min<int64_t>(*seconds, kMaxRetryAfter.count())));
  }
  return pause;
}

bool finalStatus(long status, bool ranged) {
  if (ranged && status == 416) return false;
  return status >= 400 && status <= 499 && status != 408 && status != 421 && status != 425 &&
         status != 429;
}

bool spent(Tries* tries, bool final, const Budget& budget) {
  ++tries->failed;
  tries->finalInARow = final ? tries->finalInARow + 1 : 0;
  if (final) ++tries->finalInAll;
  return tries->failed >= budget.failed || tries->finalInARow >= budget.finalInARow ||
         tries->finalInAll >= budget.finalInAll;
}

}  // namespace tagcrawl

#include "download/resume.h"

#include <charconv>

#include "text/text.h"

namespace tagcrawl {
namespace {

// Reads a run of decimal digits from the front of `s`; false when there is none or it
// overflows.
template <typename Int>
bool takeNumber(std::string_view* s, Int* out) {
  auto [end, error] = std::from_chars(s->data(), s->data() + s->size(), *out);
  if (error != std::errc() || end == s->data() || *s->data() == '-' || *s->data() == '+') {
    return false;
  }
  s->remove_prefix(end - s->data());
  return true;
}

// The validator of `response` of the kind that `sent` is (a strong ETag, or a date), when it
// carries one that differs from `sent`: "" when it carries none of that kind or the same.
std::string otherValidator(const http::Response& response, std::string_view sent) {
  if (sent.empty()) return {};
  std::string_view etag = trim(response.etag);
  if (sent.front() == '"') {
    // A weak ETag is not compared: it may stay the same over another file's bytes.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' && etag != sent) {
      return "ETag " + std::string(etag);
    }
    return {};
  }
  std::string_view date = trim(response.lastModified);
  if (!date.empty() && date != sent) return "Last-Modified " + std::string(date);
  return {};
}

}  // namespace

bool parseContentRange(std::string_view value, ContentRange* range) {
  value = trim(value);
  if (value.size() < 6 || !equalsIgnoringAsciiCase(value.substr(0, 6), "bytes ")) return false;
  value.remove_prefix(6);
  value = trim(value);
  ContentRange r;
  if (!takeNumber(&value, &r.first) || value.empty() || value.front() != '-') return false;
  value.remove_prefix(1);
  if (!takeNumber(&value, &r.last) || value.empty() || value.front() != '/') return false;
  value.remove_prefix(1);
  if (value == "*") {
    r.total = -1;
  } else if (!takeNumber(&value, &r.total) || !value.empty()) {
    return false;
  }
  if (r.last < r.first) return false;
  if (r.total >= 0 && r.last >= static_cast<uint64_t>(r.total)) return false;
  *range = r;
  return true;
}

std::string chooseValidator(const http::Response& response) {
  std::string_view etag = trim(response.etag);
  // A strong ETag is a quoted string; a weak one ("W/...") may not be used with If-Range.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag);
  return std::string(trim(response.lastModified));
}

bool worthResuming(uint64_t bytes, bool plain, std::string_view validator, bool hasMd5) {
  return bytes > 0 && plain && (!validator.empty() || hasMd5);
}

std::vector<std::string> rangeHeaders(uint64_t from, std::string_view validator) {
  std::vector<std::string> headers{"Range: bytes=" + std::to_string(from) + "-"};
  if (!validator.empty()) headers.push_back("If-Range: " + std::string(validator));
  return headers;
}

RangedAnswer judgeRangedAnswer(const http::Response& response, uint64_t from, int64_t total,
                               std::string_view validator, std::string* cause) {
  if (response.status == 200) return RangedAnswer::kStartOver;
  if (response.status != 206) return RangedAnswer::kRefused;
  ContentRange range;
  if (!http::noContentCoding(response.contentEncoding)) {
    *cause = "206 with Content-Encoding \"" + response.contentEncoding + "\"";
  } else if (!parseContentRange(response.contentRange, &range)) {
    *cause = "206 with Content-Range \"" + response.contentRange + "\"";
  } else if (range.first != from) {
    *cause =
        "206 from byte " + std::to_string(range.first) + ", asked from " + std::to_string(from);
  } else if (range.total >= 0 && range.last + 1 != static_cast<uint64_t>(range.total)) {
    *cause =
        "206 ending at byte " + std::to_string(range.last) + " of " + std::to_string(range.total);
  } else if (total >= 0 && range.total >= 0 && range.total != total) {
    *cause = "206 of " + std::to_string(range.total) + " bytes in all, expected " +
             std::to_string(total);
  } else if (total >= 0 && range.last + 1 != static_cast<uint64_t>(total)) {
    // "bytes K-L/*": the end must still be the end of the file the first answer gave.
    *cause = "206 ending at byte " + std::to_string(range.last) + " of " + std::to_string(total);
  } else if (response.contentLength >= 0 &&
             static_cast<uint64_t>(response.contentLength) != range.last - range.first + 1) {
    *cause = "206 with Content-Length " + std::to_string(response.contentLength) + " for bytes " +
             std::to_string(range.first) + "-" + std::to_string(range.last);
  } else if (std::string sent = otherValidator(response, validator); !sent.empty()) {
    *cause = "206 of " + sent + ", asked for " + std::string(validator);
  } else {
    return RangedAnswer::kAppend;
  }
  return RangedAnswer::kWrongRange;
}

std::string rangedBodyMisfit(uint64_t from, uint64_t length, uint64_t received, bool complete) {
  if (received < length && !complete) return {};
  if (received == length) return {};
  std::string bytes = "bytes " + std::to_string(from) + "-" + std::to_string(from + length - 1);
  if (received > length) return "206 body longer than " + bytes;
  return "206 body of " + std::to_string(received) + " bytes for " + bytes;
}

}  // namespace tagcrawl

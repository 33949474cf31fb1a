#include "report/status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "report/report.h"
#include "text/quote.h"
#include "text/text.h"
#include "text/width.h"

namespace tagcrawl {
namespace {

using Clock = std::chrono::steady_clock;

// A listing page that failed and is asked for again.
struct ListingRetry {
  int64_t page = 0;  // 0 when none
  int attempt = 0, attempts = 0;
  std::string cause;
  Clock::time_point until;
};

struct Figures {
  std::atomic<bool> enabled{false};
  std::atomic<bool> ended{false};
  std::atomic<int64_t> pages{0};
  std::atomic<int64_t> page{0};
  std::atomic<int64_t> selected{0};
  std::atomic<int64_t> stored{0}, present{0}, givenUp{0};                 // of the page
  std::atomic<int64_t> totalStored{0}, totalPresent{0}, totalGivenUp{0};  // of the run
  std::atomic<int64_t> waiting{0};
  std::atomic<Clock::rep> pauseUntil{0};    // the end of the pause between pages
  unsigned long long (*bytes)() = nullptr;  // written once by statusStart
  Clock::time_point start;
  std::mutex mu;  // guards retry
  ListingRetry retry;
};

Figures figures;

std::string amount(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string duration(Clock::duration d) {
  long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", s / 3600, s / 60 % 60, s % 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%llds", s);
  }
  return text;
}

std::string some(int64_t n) { return n == 0 ? "none" : std::to_string(n); }

unsigned long long bytesNow() { return figures.bytes ? figures.bytes() : 0; }

// Set by the SIGWINCH handler, cleared by the redraw thread when it reads the width again.
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onResize(int) { resized.store(true); }

// The width of the terminal on standard error, 0 when it cannot be told.
int terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

StatusView viewNow(double rate, Clock::time_point now) {
  Figures& f = figures;
  StatusView v;
  v.page = f.page.load();
  v.stored = f.stored.load();
  v.present = f.present.load();
  v.givenUp = f.givenUp.load();
  v.selected = f.selected.load();
  v.bytes = bytesNow();
  v.rate = rate;
  v.waiting = f.waiting.load();
  v.pausing = now.time_since_epoch().count() < f.pauseUntil.load();
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.retry.page > 0) {
    v.retryPage = f.retry.page;
    v.attempt = f.retry.attempt;
    v.attempts = f.retry.attempts;
    v.cause = f.retry.cause;
    auto left = std::chrono::ceil<std::chrono::seconds>(f.retry.until - now).count();
    v.secondsLeft = left > 0 ? left : 0;
  }
  return v;
}

// Redraws the line every 100 ms; the rate is taken over the last second or so.
void redrawLoop() {
  auto lastTime = Clock::now();
  unsigned long long lastBytes = bytesNow();
  double rate = 0;
  int columns = terminalColumns();
  while (!figures.ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (resized.exchange(false)) columns = terminalColumns();
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - lastTime).count();
    if (seconds >= 1.0) {
      unsigned long long b = bytesNow();
      rate = static_cast<double>(b - lastBytes) / seconds;
      lastBytes = b;
      lastTime = now;
    }
    StatusView view = viewNow(rate, now);
    if ((view.page > 0 || view.retryPage > 0) && !figures.ended.load()) {
      setStatusLine(cutToWidth(statusText(view), columns));
    }
  }
}

bool terminalWatching() {
  if (!::isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

std::string statusText(const StatusView& v) {
  if (v.retryPage > 0) {
    return "page " + std::to_string(v.retryPage) + ": attempt " + std::to_string(v.attempt) +
           " of " + std::to_string(v.attempts) + " failed: " + v.cause +
           (v.secondsLeft > 0 ? "; again in " + std::to_string(v.secondsLeft) + " s"
                              : std::string("; asking again"));
  }
  std::string text = "page " + std::to_string(v.page) + ": " + std::to_string(v.stored) +
                     " stored, " + std::to_string(v.present) + " present, " +
                     std::to_string(v.givenUp) + " given up of " + std::to_string(v.selected) +
                     "; " + amount(static_cast<double>(v.bytes)) + ", " + amount(v.rate) + "/s";
  if (v.waiting > 0) text += ", " + std::to_string(v.waiting) + " waiting to be tried again";
  if (v.pausing) text += ", pausing";
  return text;
}

std::string cutToWidth(std::string_view line, int columns) {
  if (columns <= 0) return std::string(line);
  const int room = columns - 1;
  int used = 0;
  size_t end = 0;
  while (end < line.size()) {
    char32_t codePoint;
    size_t length = utf8Sequence(line.substr(end), &codePoint);
    // A byte of no sequence shows as one replacement character.
    const int width = length == 0 ? 1 : codePointColumns(codePoint);
    if (used + width > room) break;
    used += width;
    end += length == 0 ? 1 : length;
  }
  return std::string(line.substr(0, end));
}

void statusStart(unsigned long long (*bytes)()) {
  figures.bytes = bytes;
  figures.start = Clock::now();
  if (!terminalWatching()) return;
  figures.enabled.store(true);
  // A plain handler: it only sets a flag, and SA_RESTART keeps it from failing other threads'
  // calls that it interrupts.
  struct sigaction action {};
  action.sa_handler = onResize;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  std::thread(redrawLoop).detach();
}

void statusPage(int64_t page, int64_t selected) {
  figures.pages.fetch_add(1);
  figures.page.store(page);
  figures.selected.store(selected);
  figures.stored.store(0);
  figures.present.store(0);
  figures.givenUp.store(0);
  figures.waiting.store(0);
  std::lock_guard<std::mutex> lock(figures.mu);
  figures.retry.page = 0;
}

void statusPictureStored() {
  figures.stored.fetch_add(1);
  figures.totalStored.fetch_add(1);
}

void statusPicturePresent() {
  figures.present.fetch_add(1);
  figures.totalPresent.fetch_add(1);
}

void statusPictureGivenUp() {
  figures.givenUp.fetch_add(1);
  figures.totalGivenUp.fetch_add(1);
}

void statusPicturesWaiting(int64_t count) { figures.waiting.store(count); }

void statusListingRetry(int64_t page, int attempt, int attempts, std::string_view cause,
                        std::chrono::milliseconds pause) {
  // Escaped and its passwords hidden here, so that the line is cut as it will be shown (doing
  // either again changes nothing).
  std::lock_guard<std::mutex> lock(figures.mu);
  figures.retry = {page, attempt, attempts, hidePasswords(escapeControl(cause)),
                   Clock::now() + pause};
}

void statusPausing(std::chrono::milliseconds pause) {
  figures.pauseUntil.store((Clock::now() + pause).time_since_epoch().count());
}

void statusSummary() {
  if (figures.ended.exchange(true) || !figures.enabled.load()) return;
  Figures& f = figures;
  lastLine(escapeControl(
               "tagcrawl: " + counted(f.pages.load(), "page") + " walked, " +
               counted(f.totalStored.load(), "picture") + " stored, " +
               some(f.totalPresent.load()) + " present, " + some(f.totalGivenUp.load()) +
               " given up, " + amount(static_cast<double>(bytesNow())) + " in " +
               duration(Clock::now() - f.start) +
               (f.totalGivenUp.load() > 0 ? "; run the same command again to retry them" : "")) +
           "\n");
}

}  // namespace tagcrawl

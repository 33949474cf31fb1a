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

#include "report/fatal.h"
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

// How the selected pictures of a page, or of the run, have ended so far.
struct Counts {
  std::atomic<int64_t> stored{0}, present{0}, givenUp{0};
};

// Copies `counts` into the fields of the same names of a StatusView or a Summary.
template <typename View>
void copyCounts(const Counts& counts, View* to) {
  // Each count is loaded by itself, so a copy taken while pictures are ending may mix two moments;
  // the next redraw evens that out.
  to->stored = counts.stored.load();
  to->present = counts.present.load();
  to->givenUp = counts.givenUp.load();
}

struct Figures {
  std::atomic<bool> started{false};  // statusStart has run
  std::atomic<bool> enabled{false};  // the status line is drawn
  std::atomic<bool> ended{false};
  std::atomic<int64_t> pages{0};   // pages started
  std::atomic<int64_t> walked{0};  // pages whose pictures all ended
  std::atomic<int64_t> page{0};
  std::atomic<int64_t> selected{0};
  Counts ofPage, ofRun;
  std::atomic<int64_t> givenUpForNow{0}, withoutFile{0}, copied{0};  // of the run
  std::atomic<bool> accountMaySee{false};
  std::atomic<int64_t> waiting{0};
  std::atomic<Clock::rep> pauseUntil{0};  // the end of the pause between pages
  // Written once by statusStart.
  unsigned long long (*bytes)() = nullptr;
  int64_t (*partialFilesLeft)() = nullptr;
  Clock::time_point start;
  std::mutex mu;  // guards retry, askingPage and askingSince
  ListingRetry retry;
  int64_t askingPage = 0;  // the listing page whose request is out; 0 when none
  Clock::time_point askingSince;
};

Figures figures;

// 5 s gives "5s", 65 s "1m05s" and 3725 s "1h02m05s"; hours are not turned into days, so 90000 s
// gives "25h00m00s".
std::string duration(std::chrono::seconds d) {
  long long s = d.count();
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

// May interrupt any thread at any point, so it leaves asking for the new width to redrawLoop.
extern "C" void onResize(int) { resized.store(true); }

// The width of the terminal on standard error, 0 when it cannot be told.
int terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

StatusView viewNow(double rate, bool rateKnown, Clock::time_point now) {
  Figures& f = figures;
  StatusView v;
  v.page = f.page.load();
  copyCounts(f.ofPage, &v);
  v.selected = f.selected.load();
  v.bytes = bytesNow();
  v.rate = rate;
  v.rateKnown = rateKnown;
  v.waiting = f.waiting.load();
  v.pausing = now.time_since_epoch().count() < f.pauseUntil.load();
  // One lock covers the retry and the request, so that page, attempt, cause and times belong
  // together even while another thread replaces them.
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.retry.page > 0) {
    v.retryPage = f.retry.page;
    v.attempt = f.retry.attempt;
    v.attempts = f.retry.attempts;
    v.cause = f.retry.cause;
    // Rounded up, so that 3.2 s left shows as 4 and 0 appears only once the pause is over, when
    // statusText changes to "asking again".
    auto left = std::chrono::ceil<std::chrono::seconds>(f.retry.until - now).count();
    v.secondsLeft = left > 0 ? left : 0;
  }
  if (f.askingPage > 0) {
    v.askingPage = f.askingPage;
    v.askingSeconds = std::chrono::floor<std::chrono::seconds>(now - f.askingSince).count();
  }
  return v;
}

// Redraws the line every 100 ms; the rate is taken over the last second or so.
void redrawLoop() {
  auto lastTime = Clock::now();
  unsigned long long lastBytes = bytesNow();
  double rate = 0;
  bool rateKnown = false;
  int columns = terminalColumns();
  while (!figures.ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The flag is cleared before the width is read: a resize during the read sets it again and is
    // picked up in the next round.
    if (resized.exchange(false)) columns = terminalColumns();
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - lastTime).count();
    if (seconds >= 1.0) {
      unsigned long long b = bytesNow();
      // Divided by the time measured, not by a nominal second: 337920 bytes in 1.1 s make 307200 a
      // second. The subtraction is unsigned, so the callback's count must not go down.
      rate = static_cast<double>(b - lastBytes) / seconds;
      rateKnown = true;
      lastBytes = b;
      lastTime = now;
    }
    StatusView view = viewNow(rate, rateKnown, now);
    // Nothing is drawn until a page or a listing request is known. `ended` is read again because
    // statusSummary may have run since the loop's test, and a line drawn then would follow the
    // summary.
    if ((view.page > 0 || view.retryPage > 0 || view.askingPage > 0) && !figures.ended.load()) {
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
  // The request that is out comes before a failed attempt, and both before the figures, since a
  // view can hold all three at once.
  if (v.askingPage > 0) {
    std::string text = "page " + std::to_string(v.askingPage) + ": asking the site, ";
    if (v.retryPage == v.askingPage) {
      // `attempt` is the one that failed, so the one now out is the next: after a failure of 3 of
      // 8 this says "attempt 4 of 8".
      text +=
          "attempt " + std::to_string(v.attempt + 1) + " of " + std::to_string(v.attempts) + ", ";
    }
    return text + std::to_string(v.askingSeconds) + " s";
  }
  if (v.retryPage > 0) {
    return "page " + std::to_string(v.retryPage) + ": attempt " + std::to_string(v.attempt) +
           " of " + std::to_string(v.attempts) + " failed: " + v.cause +
           (v.secondsLeft > 0 ? "; again in " + std::to_string(v.secondsLeft) + " s"
                              : std::string("; asking again"));
  }
  std::string text = "page " + std::to_string(v.page) + ": " + std::to_string(v.stored) +
                     " stored, " + std::to_string(v.present) + " present, " +
                     std::to_string(v.givenUp) + " given up of " + std::to_string(v.selected) +
                     "; " + byteAmount(static_cast<double>(v.bytes));
  if (v.rateKnown) text += ", " + byteAmount(v.rate) + "/s";
  if (v.waiting > 0) text += ", " + std::to_string(v.waiting) + " waiting to be tried again";
  if (v.pausing) text += ", pausing";
  return text;
}

std::string summaryText(const Summary& s) {
  std::string text = "tagcrawl: ";
  if (s.interruptedOn > 0) text += "interrupted on page " + std::to_string(s.interruptedOn) + ": ";
  text += counted(s.pages, "page") + " walked, " + counted(s.stored, "picture") + " stored";
  if (s.copied > 0) text += " (" + std::to_string(s.copied) + " copied from other queries)";
  text += ", " + some(s.present) + " present, " + some(s.givenUp) + " given up, ";
  if (s.withoutFile > 0) {
    text += counted(s.withoutFile, "post") + " without a file address";
    if (s.accountMaySee) text += " (an account may see them)";
    text += ", ";
  }
  text += byteAmount(static_cast<double>(s.bytes)) + " in " + duration(s.elapsed);
  if (s.partialFilesLeft > 0) {
    text += "; " + counted(s.partialFilesLeft, "partial file") + " kept for the next run";
  }
  if (s.interruptedOn > 0) {
    text += "; run the same command again to go on";
  } else if (s.givenUpForNow > 0) {
    text += "; run the same command again to retry them";
  }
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
    // Tested before the character is added, so a wide one that fits only by half is left out: with
    // 6 columns there is room for 5, and a third wide character would need 6. A combining mark
    // adds 0 and passes even when the room is used up.
    if (used + width > room) break;
    used += width;
    end += length == 0 ? 1 : length;
  }
  return std::string(line.substr(0, end));
}

std::string statusStart(unsigned long long (*bytes)(), int64_t (*partialFilesLeft)()) {
  figures.bytes = bytes;
  figures.partialFilesLeft = partialFilesLeft;
  figures.start = Clock::now();
  figures.started.store(true);
  if (!terminalWatching()) return {};
  figures.enabled.store(true);
  // A plain handler: it only sets a flag, and SA_RESTART keeps it from failing other threads'
  // calls that it interrupts.
  struct sigaction action {};
  action.sa_handler = onResize;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  std::string cause = startThread(redrawLoop);
  if (!cause.empty()) figures.enabled.store(false);  // no line to take down at the end
  return cause;
}

// Resets what belongs to a single page. A picture reported after this call counts for the new
// page, whichever page it came from.
void statusPage(int64_t page, int64_t selected) {
  figures.pages.fetch_add(1);
  figures.page.store(page);
  figures.selected.store(selected);
  figures.ofPage.stored.store(0);
  figures.ofPage.present.store(0);
  figures.ofPage.givenUp.store(0);
  figures.waiting.store(0);
  std::lock_guard<std::mutex> lock(figures.mu);
  // Page 0 alone marks "no retry"; the attempt and cause left behind are not read.
  figures.retry.page = 0;
  figures.askingPage = 0;
}

void statusPageEnded() { figures.walked.fetch_add(1); }

// Leaves the retry in place, since statusText needs it to tell which attempt is going out.
void statusAsking(int64_t page) {
  std::lock_guard<std::mutex> lock(figures.mu);
  figures.askingPage = page;
  figures.askingSince = Clock::now();
}

void statusPictureStored() {
  figures.ofPage.stored.fetch_add(1);
  figures.ofRun.stored.fetch_add(1);
}

void statusPictureCopied() { figures.copied.fetch_add(1); }

void statusPicturePresent() {
  figures.ofPage.present.fetch_add(1);
  figures.ofRun.present.fetch_add(1);
}

void statusPictureGivenUp(bool forNow) {
  figures.ofPage.givenUp.fetch_add(1);
  figures.ofRun.givenUp.fetch_add(1);
  // A part of givenUp, not a separate outcome: the picture was counted above as well.
  if (forNow) figures.givenUpForNow.fetch_add(1);
}

void statusPostsWithoutFile(int64_t count, bool accountMaySee) {
  figures.withoutFile.fetch_add(count);
  if (accountMaySee) figures.accountMaySee.store(true);
}

// Replaces the number rather than adding to it, so the caller passes how many wait now.
void statusPicturesWaiting(int64_t count) { figures.waiting.store(count); }

void statusListingRetry(int64_t page, int attempt, int attempts, std::string_view cause,
                        std::chrono::milliseconds pause) {
  // Escaped and its passwords hidden here, so that the line is cut as it will be shown (doing
  // either again changes nothing).
  std::string shown = hidePasswords(escapeControl(cause));
  if (!figures.enabled.load()) {
    StatusView view;
    view.retryPage = page;
    view.attempt = attempt;
    view.attempts = attempts;
    view.cause = shown;
    view.secondsLeft = std::chrono::ceil<std::chrono::seconds>(pause).count();
    printError(statusText(view));
  }
  std::lock_guard<std::mutex> lock(figures.mu);
  figures.retry = {page, attempt, attempts, std::move(shown), Clock::now() + pause};
  figures.askingPage = 0;
}

void statusPausing(std::chrono::milliseconds pause) {
  figures.pauseUntil.store((Clock::now() + pause).time_since_epoch().count());
}

namespace {

// The page a run that a signal ends is on: the page whose pictures were under way, else the one
// it was asking for or about to ask for.
int64_t pageInterrupted() {
  Figures& f = figures;
  if (f.walked.load() < f.pages.load()) return f.page.load();
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.askingPage > 0) return f.askingPage;
  if (f.retry.page > 0) return f.retry.page;
  return f.page.load() + 1;
}

}  // namespace

void statusSummary(bool interrupted) {
  if (!figures.started.load() || figures.ended.exchange(true)) return;
  Figures& f = figures;
  Summary summary;
  summary.pages = f.walked.load();
  if (interrupted) summary.interruptedOn = pageInterrupted();
  copyCounts(f.ofRun, &summary);
  summary.givenUpForNow = f.givenUpForNow.load();
  summary.copied = f.copied.load();
  summary.withoutFile = f.withoutFile.load();
  summary.accountMaySee = f.accountMaySee.load();
  summary.partialFilesLeft = f.partialFilesLeft ? f.partialFilesLeft() : 0;
  summary.bytes = bytesNow();
  summary.elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - f.start);
  if (!f.enabled.load() && summary.givenUp == 0 && summary.withoutFile == 0 &&
      summary.partialFilesLeft == 0 && !interrupted) {
    return;
  }
  lastLine(escapeControl(summaryText(summary)) + "\n");
}

}  // namespace tagcrawl

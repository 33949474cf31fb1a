#include "report/status.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "report/report.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::atomic<bool> enabled{false};
  std::atomic<bool> ended{false};
  std::atomic<int64_t> pages{0};
  std::atomic<int64_t> page{0};
  std::atomic<int64_t> selected{0};
  std::atomic<int64_t> stored{0}, present{0}, givenUp{0};                 // of the page
  std::atomic<int64_t> totalStored{0}, totalPresent{0}, totalGivenUp{0};  // of the run
  unsigned long long (*bytes)() = nullptr;  // written once by statusStart
  Clock::time_point start;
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

std::string statusText(double rate) {
  Figures& f = figures;
  return "page " + std::to_string(f.page.load()) + ": " + std::to_string(f.stored.load()) +
         " stored, " + std::to_string(f.present.load()) + " present, " +
         std::to_string(f.givenUp.load()) + " given up of " + std::to_string(f.selected.load()) +
         "; " + amount(static_cast<double>(bytesNow())) + ", " + amount(rate) + "/s";
}

// Redraws the line every 100 ms; the rate is taken over the last second or so.
void redrawLoop() {
  auto lastTime = Clock::now();
  unsigned long long lastBytes = bytesNow();
  double rate = 0;
  while (!figures.ended.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - lastTime).count();
    if (seconds >= 1.0) {
      unsigned long long b = bytesNow();
      rate = static_cast<double>(b - lastBytes) / seconds;
      lastBytes = b;
      lastTime = now;
    }
    if (figures.page.load() > 0 && !figures.ended.load()) setStatusLine(statusText(rate));
  }
}

bool terminalWatching() {
  if (!::isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

void statusStart(unsigned long long (*bytes)()) {
  figures.bytes = bytes;
  figures.start = Clock::now();
  if (!terminalWatching()) return;
  figures.enabled.store(true);
  std::thread(redrawLoop).detach();
}

void statusPage(int64_t page, int64_t selected) {
  figures.pages.fetch_add(1);
  figures.page.store(page);
  figures.selected.store(selected);
  figures.stored.store(0);
  figures.present.store(0);
  figures.givenUp.store(0);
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

void statusSummary() {
  if (figures.ended.exchange(true) || !figures.enabled.load()) return;
  Figures& f = figures;
  lastLine(escapeControl("tagcrawl: " + counted(f.pages.load(), "page") + " walked, " +
                         counted(f.totalStored.load(), "picture") + " stored, " +
                         some(f.totalPresent.load()) + " present, " + some(f.totalGivenUp.load()) +
                         " given up, " + amount(static_cast<double>(bytesNow())) + " in " +
                         duration(Clock::now() - f.start)) +
           "\n");
}

}  // namespace tagcrawl

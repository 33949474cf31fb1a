#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

// The errno of the first failed write to standard output, 0 while none failed.
std::atomic<int> stdoutError{0};

// Every line goes out under this lock, so that the status line is erased before it and drawn
// again after it.
std::mutex outputMutex;
std::string statusLine;  // guarded by outputMutex; "" when none is shown

constexpr std::string_view kEraseLine = "\r\x1b[K";

// How long the last line waits for the output lock, which a redraw of the status line holds
// for microseconds and a write blocked on a full pipe holds for good.
constexpr auto kLastLinePatience = std::chrono::milliseconds(100);

// Writes `text` to `fd` with the status line erased first and drawn again after. False with
// errno set when writing `text` failed.
bool writeAround(int fd, std::string_view text) {
  std::lock_guard<std::mutex> lock(outputMutex);
  if (statusLine.empty()) return writeAll(fd, text);
  writeAll(STDERR_FILENO, kEraseLine);
  bool ok = writeAll(fd, text);
  int error = errno;
  writeAll(STDERR_FILENO, statusLine);
  errno = error;
  return ok;
}

}  // namespace

bool printLine(std::string_view line) {
  std::string text = hidePasswords(escapeControl(line));
  text.push_back('\n');
  if (writeAround(STDOUT_FILENO, text)) return true;
  int expected = 0;
  stdoutError.compare_exchange_strong(expected, errno);
  return false;
}

std::string outputError() {
  int error = stdoutError.load();
  if (error == 0) return {};
  return systemError("writing", "standard output", error);
}

void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: the streams below it are open.
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

void printRaw(std::string_view text) { writeAround(STDERR_FILENO, hidePasswords(text)); }

void setStatusLine(std::string line) {
  line = hidePasswords(escapeControl(line));
  std::lock_guard<std::mutex> lock(outputMutex);
  if (line == statusLine) return;
  std::string text(kEraseLine);
  text += line;
  writeAll(STDERR_FILENO, text);
  statusLine = std::move(line);
}

bool lastLine(std::string_view text) {
  // Tried again and again rather than waited for with a time limit, which ThreadSanitizer
  // cannot follow.
  auto deadline = std::chrono::steady_clock::now() + kLastLinePatience;
  std::unique_lock<std::mutex> lock(outputMutex, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  std::string out(statusLine.empty() ? "" : kEraseLine);
  out += hidePasswords(text);
  statusLine.clear();
  return writeAll(STDERR_FILENO, out);
}

std::string stampLine(std::string_view message, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(message);
  return line;
}

void printError(std::string_view message) {
  std::string line = stampLine(hidePasswords(escapeControl(message)), std::time(nullptr));
  line.push_back('\n');
  writeAround(STDERR_FILENO, line);
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint;
    std::size_t length = utf8Sequence(text, &codePoint);
    if (length == 0) {
      // A byte of no sequence: the ones a terminal may take for C1 controls are escaped.
      const auto byte = static_cast<unsigned char>(text[0]);
      if (byte <= 0x9f) {  // 0x80 to 0x9F: a byte below 0x80 is a sequence of its own
        appendByteEscape(&out, byte);
      } else {
        out.push_back(text[0]);
      }
      length = 1;
    } else if (codePoint < 0x80 ? isAsciiControl(static_cast<char>(codePoint))
                                : hiddenCodePoint(codePoint)) {
      appendCodePointEscape(&out, codePoint);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace tagcrawl

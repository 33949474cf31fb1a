#include "report/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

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
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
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

void printRaw(std::string_view text) { writeAround(STDERR_FILENO, text); }

void setStatusLine(std::string line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  if (line == statusLine) return;
  std::string text(kEraseLine);
  text += line;
  writeAll(STDERR_FILENO, text);
  statusLine = std::move(line);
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
  std::string line = stampLine(escapeControl(message), std::time(nullptr));
  line.push_back('\n');
  writeAround(STDERR_FILENO, line);
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isAsciiControl(c)) {
      out += "\\x";
      appendHex(&out, static_cast<unsigned char>(c), 2);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tagcrawl

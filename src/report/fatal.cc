/*
 * Ends the run on a failure no caller can take: the message is printed, then the stored way out is
 * called, and _exit follows only if none is set or it returns.
 */
#include "report/fatal.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>

#include "report/report.h"

namespace tagcrawl {
namespace {

std::atomic<void (*)(int)> wayOutOfRun{nullptr};

// The fatal line without a string of its own, for when even that cannot be had: the date and
// "out of memory".
void writeOutOfMemory() {
  // A stack buffer and a bare write(2) need no heap; the 20-byte stamp plus 14 bytes of cause fit
  // easily.
  char line[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  size_t n = 0;
  if (::localtime_r(&now, &local) != nullptr) {
    n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  }
  static constexpr char kCause[] = "out of memory\n";
  std::memcpy(line + n, kCause, sizeof kCause - 1);
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line, n + sizeof kCause - 1);
}

}  // namespace

void setWayOut(void (*wayOut)(int status)) { wayOutOfRun.store(wayOut); }

void endRunWith(const std::string& message) {
  try {
    // Building the line allocates, so this can itself throw.
    printError(message);
  } catch (...) {
    writeOutOfMemory();
  }
  if (void (*wayOut)(int) = wayOutOfRun.load()) wayOut(1);
  ::_exit(1);
}

std::string thrownMessage() {
  try {
    // Rethrows the exception in flight to sort it by type; with none, std::terminate is called.
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown error";
  }
}

std::string threadStartError(const std::system_error& error) {
  return "starting a thread: " + error.code().message();
}

}  // namespace tagcrawl

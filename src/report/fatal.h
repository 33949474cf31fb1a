// The run's end from any thread, for a failure that no caller can be handed: whatever a
// thread of ours throws (an allocation that fails, ...), met where nothing above the thread
// can take it. It ends the run as main ends it after a fatal error: the fatal line, the
// temporary files removed by main's way out, exit 1. Nothing thrown leaves a thread's body
// or passes through libcurl's callbacks (which catch it themselves). Starting a thread is
// done here too, so that a thread that cannot be started is a failure its caller is handed,
// never a throw. The threads themselves are listed in main.cc.
#pragma once

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tagcrawl {

// Sets the way out that endRunWith takes after the fatal line: main's, which removes the
// temporary files and ends the process with the status it is given. Set before any thread of
// ours starts.
void setWayOut(void (*wayOut)(int status));

// Writes the fatal line `message` and ends the run with status 1 through the way out (at once,
// removing nothing, when none is set). Any thread may call it.
[[noreturn]] void endRunWith(const std::string& message);

// The fatal line's message for the exception being handled (call it inside a catch block):
// "out of memory" for an allocation that failed, else what the exception says.
std::string thrownMessage();

// Why a thread could not be started: "starting a thread: REASON".
std::string threadStartError(const std::system_error& error);

// Runs `body`; whatever it throws ends the run (endRunWith).
template <typename Body>
void runGuarded(Body& body) noexcept {
  try {
    body();
  } catch (...) {
    endRunWith(thrownMessage());
  }
}

// Starts `body` on a detached thread of its own, which runs it guarded. Returns "" once the
// thread stands, else why it cannot: "starting a thread: Resource temporarily unavailable" (a
// limit on processes, no memory for its stack), "out of memory".
template <typename Body>
std::string startThread(Body body) {
  try {
    std::thread([body = std::move(body)]() mutable { runGuarded(body); }).detach();
    return {};
  } catch (const std::system_error& error) {
    return threadStartError(error);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

// Puts `item` at the back of `queue`, whose one thread runs `body`: started here the first
// time, `started` then set. Call it with the lock that guards `queue` and `started` held, so
// that the thread sees the item only once it is queued. Returns "" once it is queued, else why
// the thread cannot be started (startThread): then `item` stays as it was, not queued, for the
// caller to fail.
template <typename Queue, typename Body>
std::string queueStartingThread(Queue& queue, bool* started, typename Queue::value_type& item,
                                Body body) {
  if (!*started) {
    if (std::string cause = startThread(std::move(body)); !cause.empty()) return cause;
    *started = true;
  }
  queue.push_back(std::move(item));
  return {};
}

}  // namespace tagcrawl

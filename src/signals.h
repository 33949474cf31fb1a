// The signals that end a run: SIGHUP, SIGINT, SIGALRM, SIGTERM, SIGUSR1 and SIGUSR2. They are
// blocked in every thread and taken by one signal thread, which runs the way out that main
// gives it, so that the way out may lock, write and remove files like any other code. A signal
// that was ignored when the program started (nohup, a background job of a script) stays
// ignored.
#pragma once

#include <string>

namespace tagcrawl {

// Blocks the ending signals in this thread and every thread started after it, and starts the
// signal thread, which on the first of them runs `onSignal` with its number; `onSignal` must
// end the process. Call from main before any other thread starts. Returns "", or why the
// thread cannot be started (see startThread).
std::string handleEndingSignals(void (*onSignal)(int signal));

}  // namespace tagcrawl

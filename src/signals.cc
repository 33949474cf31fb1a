#include "signals.h"

#include <pthread.h>

#include <csignal>

#include "report/fatal.h"

namespace tagcrawl {

std::string handleEndingSignals(void (*onSignal)(int signal)) {
  static sigset_t signals;  // written before the signal thread starts, then only read
  sigemptyset(&signals);
  for (int sig : {SIGHUP, SIGINT, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2}) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, sig);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return startThread([onSignal] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    onSignal(sig);
  });
}

}  // namespace tagcrawl

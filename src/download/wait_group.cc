/*
 * Counts outstanding tasks under one mutex; add a task before it can finish, since a done at zero
 * is lost to the clamp.
 */
#include "download/wait_group.h"

namespace tagcrawl {

void wgAdd(WaitGroup& wg, int64_t delta) {
  std::lock_guard<std::mutex> lock(wg.mu);
  wg.count += delta;
  if (wg.count <= 0) {
    wg.count = 0;
    wg.cv.notify_all();
  }
}

void wgDone(WaitGroup& wg) { wgAdd(wg, -1); }

void wgWait(WaitGroup& wg) {
  std::unique_lock<std::mutex> lock(wg.mu);
  wg.cv.wait(lock, [&] { return wg.count == 0; });
}

}  // namespace tagcrawl

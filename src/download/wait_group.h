// A completion counter of outstanding tasks: add, done, wait. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tagcrawl {

struct WaitGroup {
  std::mutex mu;               // guards count
  std::condition_variable cv;  // signalled when count reaches zero
  int64_t count = 0;
};

// Adds `delta` (may be negative) to the count; the count never goes below zero.
void wgAdd(WaitGroup& wg, int64_t delta);

// Marks one task done.
void wgDone(WaitGroup& wg);

// Blocks until the count is zero.
void wgWait(WaitGroup& wg);

}  // namespace tagcrawl

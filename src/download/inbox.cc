/*
 * Hands events from posting threads to the page through a queue and a wait flag under one lock.
 */
#include "download/inbox.h"

#include <utility>

#include "http/turn.h"

namespace tagcrawl {

void Inbox::post(Event e) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
    wake = waiting;
    waiting = false;
  }
  if (wake) http::afterTurn([self = shared_from_this()] { self->cv.notify_one(); });
}

void Inbox::waitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu);
  while (events.empty()) {
    // Set again on each pass, since a late notify, its event already taken, can end a wait with
    // the queue empty.
    waiting = true;
    if (cv.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  waiting = false;
}

std::deque<Event> Inbox::take() {
  std::deque<Event> taken;
  std::lock_guard<std::mutex> lock(mu);
  taken.swap(events);
  return taken;
}

}  // namespace tagcrawl

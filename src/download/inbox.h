// A page's inbox: the queue into which the event loops, the store thread and the copy thread
// post what became of a picture's GET, store or copy, and on which the page waits for them. Any
// thread may post; only the page takes and waits (the threads are listed in main.cc).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "download/copier.h"
#include "download/store_thread.h"
#include "http/client.h"

namespace tagcrawl {

// How a GET of the page's picture `index` ended.
struct GetDone {
  size_t index = 0;
  http::Outcome outcome;
};
// What the store did with picture `index`.
struct StoreAnswer {
  size_t index = 0;
  StoreResult result = StoreResult::kStored;
  std::string error;  // kFailed: the file system's error
};
// What the copy thread found for picture `index` under the site's other queries.
struct CopyAnswer {
  size_t index = 0;
  CopyResult result = CopyResult::kNotFound;
  Finished picture;   // kCopied: the copy's file
  std::string error;  // kFailed: the file system's error
};
using Event = std::variant<GetDone, StoreAnswer, CopyAnswer>;

// Shared by the page and every callback that posts to it, so that a post may signal after it
// lets go of the lock (the page, woken, then finds the lock free) even when the page has seen
// its last event and ended meanwhile.
// A post from an event loop or the store thread wakes a waiting page when the poster's turn
// ends (http/turn.h): once for all the answers of that turn, the first post asking for it.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mu;               // guards events and waiting
  std::condition_variable cv;  // signalled when an event arrives for a waiting page
  std::deque<Event> events;
  bool waiting = false;  // the page waits and no post has asked to wake it yet

  // Adds `e`, and wakes the page if it waits. Any thread.
  void post(Event e);
  // Returns once an event is in or `until` has come. The page's thread.
  void waitUntil(std::chrono::steady_clock::time_point until);
  // Every event in, in the order posted; the inbox is empty after. The page's thread.
  std::deque<Event> take();
};

}  // namespace tagcrawl

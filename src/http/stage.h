// The staging buffer of an event loop: consecutive pieces of one transfer's body are gathered
// and handed to that transfer's sink in one write, so that a picture goes to its file in few
// large writes instead of one for each piece libcurl delivers. What it holds is written out
// when a piece of another transfer comes, when it has no room for the next piece, and whenever
// the loop calls flush: after every turn of libcurl, so that nothing stays in it while the
// loop waits or handles a transfer's end. A write that fails stops the transfer whose bytes it
// held, as a failed write from its own piece would. Used by one event loop's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace tagcrawl::http {

// One transfer's side of the stage: where its body goes, and whether a write of it failed.
struct StageUser {
  const std::function<bool(std::string_view)>* write = nullptr;
  bool failed = false;  // its sink refused bytes the stage held: its transfer is to stop
};

class Stage {
 public:
  // A stage of `capacity` bytes; the buffer is taken at the first piece that needs it.
  explicit Stage(size_t capacity) : capacity_(capacity) {}

  // Takes `piece` of `user`'s body, after everything of it taken before: first writes out what
  // another transfer left, then gathers it, or writes it at once when it is no smaller than the
  // stage. False, `user.failed` set, when `user`'s own bytes were refused.
  bool put(StageUser& user, std::string_view piece);

  // Writes out what the stage holds to its transfer's sink; a refusal marks that transfer as
  // failed.
  void flush();

  // How many writes of bytes the stage held were refused since the last call (when another
  // transfer's piece came, when a piece found no room, at a flush): when any, the loop stops
  // every transfer marked failed that libcurl has not ended by itself.
  size_t takeFailures() { return std::exchange(failures_, 0); }

 private:
  // Writes out what the stage holds: the transfer whose sink refused it, else nullptr.
  StageUser* writeOut();

  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  StageUser* owner_ = nullptr;
  size_t failures_ = 0;
};

}  // namespace tagcrawl::http

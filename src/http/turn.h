// Answers handed from one thread to another in batches. A thread that hands answers over in
// turns (each event loop, per turn of libcurl; the store thread, per group of pictures) runs
// each turn inside a Turn; a wake-up asked for with afterTurn inside one runs when that Turn
// ends, after every answer of the turn, so that a reader waiting for several answers is woken
// once for them all, not once for each. Outside a Turn, afterTurn runs it at once. A Turn
// belongs to the thread that made it; one made inside another runs its own wake-ups.
#pragma once

#include <functional>
#include <vector>

namespace tagcrawl::http {

class Turn {
 public:
  Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Runs the wake-ups asked for during the turn, in the order asked.
  ~Turn();

 private:
  friend void afterTurn(std::function<void()> wake);
  std::vector<std::function<void()>> wakes_;
  Turn* outer_;
};

// Runs `wake` when the calling thread's Turn ends, or at once when it is in none.
void afterTurn(std::function<void()> wake);

}  // namespace tagcrawl::http

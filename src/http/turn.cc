/*
 * Links nested turns through a thread-local pointer, so afterTurn needs no lock.
 */
#include "http/turn.h"

namespace tagcrawl::http {
namespace {

thread_local Turn* current = nullptr;

}  // namespace

Turn::Turn() : outer_(current) { current = this; }

Turn::~Turn() {
  // Restored first: a wake-up may call afterTurn without growing the list being walked.
  current = outer_;
  for (auto& wake : wakes_) wake();
}

void afterTurn(std::function<void()> wake) {
  if (current == nullptr) {
    wake();
    return;
  }
  current->wakes_.push_back(std::move(wake));
}

}  // namespace tagcrawl::http

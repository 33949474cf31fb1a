/*
 * Keeps one transfer's bytes at a time: put calls writeOut when the owner changes or room runs
 * out, then appends.
 */
#include "http/stage.h"

#include <cstring>
#include <utility>

namespace tagcrawl::http {

StageUser* Stage::writeOut() {
  // Both fields are cleared before the sink runs, so refused bytes are dropped, not offered again.
  StageUser* owner = std::exchange(owner_, nullptr);
  const size_t n = std::exchange(used_, 0);
  if (owner == nullptr || n == 0 || (*owner->write)(std::string_view(buffer_.get(), n))) {
    return nullptr;
  }
  owner->failed = true;
  ++failures_;
  return owner;
}

bool Stage::put(StageUser& user, std::string_view piece) {
  if (user.failed) return false;
  if (owner_ != &user || used_ + piece.size() > capacity_) {
    if (writeOut() == &user) return false;
  }
  // The stage is always empty here, so a direct write keeps the order.
  if (piece.size() >= capacity_) {
    if ((*user.write)(piece)) return true;
    user.failed = true;
    return false;
  }
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
  std::memcpy(buffer_.get() + used_, piece.data(), piece.size());
  used_ += piece.size();
  owner_ = &user;
  return true;
}

void Stage::flush() { writeOut(); }

}  // namespace tagcrawl::http

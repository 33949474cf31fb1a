#include "http/stage.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tagcrawl::http {

StageUser* Stage::writeOut() {
  StageUser* owner = std::exchange(owner_, nullptr);
  const size_t n = std::exchange(used_, 0);
  if (owner == nullptr || n == 0 || (*owner->write)(std::string_view(buffer_.get(), n))) {
    return nullptr;
  }
  owner->failed = true;
  return owner;
}

bool Stage::put(StageUser& user, std::string_view piece) {
  if (user.failed) return false;
  if (owner_ != &user || used_ + piece.size() > capacity_) {
    if (StageUser* refused = writeOut()) {
      if (refused == &user) return false;
      failed_.push_back(refused);
    }
  }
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

void Stage::flush() {
  if (StageUser* refused = writeOut()) failed_.push_back(refused);
}

std::vector<StageUser*> Stage::takeFailed() {
  std::vector<StageUser*> taken;
  taken.swap(failed_);
  return taken;
}

void Stage::forget(const StageUser& user) {
  if (owner_ == &user) {
    owner_ = nullptr;
    used_ = 0;
  }
  failed_.erase(std::remove(failed_.begin(), failed_.end(), &user), failed_.end());
}

}  // namespace tagcrawl::http

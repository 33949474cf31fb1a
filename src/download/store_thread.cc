#include "download/store_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "download/file_registry.h"
#include "download/run_dir.h"
#include "http/turn.h"
#include "report/fatal.h"
#include "report/report.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

struct Queued {
  Finished picture;
  std::function<void(StoreResult, std::string)> done;
};

// A group is stored once it holds this many pictures, every picture on its way, or has waited
// kGroupWait since its first came: groups of many pictures share their flushes, and a
// picture waits little.
constexpr size_t kGroupPictures = 100;
constexpr auto kGroupWait = std::chrono::milliseconds(10);

struct StoreQueue {
  std::mutex mu;  // guards queue, started, idle, gathering and coming
  // Signalled when a picture comes for an idle store thread, and when the group it gathers is
  // complete.
  std::condition_variable cv;
  std::deque<Queued> queue;
  bool started = false;
  bool idle = false;       // the store thread waits for a first picture
  bool gathering = false;  // it waits for its group to be complete, or for kGroupWait
  int64_t coming = 0;      // pictures on their way to the store or in it (comingToStore)

  bool complete() const {
    return queue.size() >= kGroupPictures || static_cast<int64_t>(queue.size()) >= coming;
  }

  // Whether the store thread is to be woken now: it waits for a first picture, or for a group
  // that is now complete. Called with `mu` held; clears the wait it ends, so that it costs one
  // wake-up.
  bool wakeNow() {
    if (queue.empty() || !(idle || (gathering && complete()))) return false;
    idle = false;
    gathering = false;
    return true;
  }
};

StoreQueue& storeQueue() {
  static StoreQueue& q = *new StoreQueue;
  return q;
}

void finish(Queued& q, StoreResult result, std::string message = {}) {
  if (result != StoreResult::kStored) removeFile(q.picture.fd, q.picture.tempPath);
  q.picture.fd = -1;
  q.done(result, std::move(message));
}

// Group commit: writeback of every file of the group starts at once, then each is waited for.
// The flushes of one group then share the disk's work instead of queueing one behind another.
// Each file is flushed on its own rather than the whole file system at once: that would also
// wait for every other program's unwritten data, a cost with no bound of ours.
void makeDurable(std::vector<Queued>& group) {
  for (Queued& q : group) ::sync_file_range(q.picture.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  for (Queued& q : group) {
    if (q.picture.fd < 0) continue;
    if (::fdatasync(q.picture.fd) != 0) {
      finish(q, StoreResult::kFailed,
             systemError("sync", shownPath(q.picture.tempPath, q.picture.finalPath), errno));
    }
  }
}

// Renames a durable picture onto its name, or links an unnamed file under it, and announces
// it. The file is closed only after the rename, so that its lock keeps another run from
// opening a partial file that is about to become the picture; a failed close still counts as
// a failed write. A link never replaces what stands under the name; when something has come
// there meanwhile (another run's picture, a dangling symbolic link), the unnamed file takes a
// temporary name and is renamed onto it, so that the outcome is the same as for a named file.
void place(Queued& q) {
  Finished& p = q.picture;
  const char* step = "rename";
  int error = 0;
  bool linked = false;
  if (p.tempPath.empty()) {
    step = "link";
    error = linkUnder(p.fd, p.finalPath);
    linked = error == 0;
    if (error == EEXIST) {
      const std::string dir = p.finalPath.substr(0, p.finalPath.rfind('/'));
      error = nameUnnamedFile(p.fd, dir, &p.tempPath) ? 0 : errno;
    }
  }
  if (error == 0 && !linked && (error = renameWithin(p.tempPath, p.finalPath)) != 0) {
    step = "rename";
  }
  if (error != 0) {
    finish(q, error == ENAMETOOLONG ? StoreResult::kNameTooLong : StoreResult::kFailed,
           systemError(step, p.finalPath, error));
    return;
  }
  if (!p.tempPath.empty()) markStored(p.tempPath);
  int fd = p.fd;
  p.fd = -1;
  if (::close(fd) != 0) {
    q.done(StoreResult::kFailed, systemError("close", p.finalPath, errno));
    return;
  }
  printLine("Downloading: " + p.name);
  q.done(StoreResult::kStored, {});
}

// Takes the next group of pictures, once it is complete or has waited long enough.
std::vector<Queued> nextGroup(StoreQueue& s) {
  std::unique_lock<std::mutex> lock(s.mu);
  s.idle = true;
  s.cv.wait(lock, [&] { return !s.queue.empty(); });
  s.idle = false;
  if (!s.complete()) {
    s.gathering = true;
    s.cv.wait_until(lock, std::chrono::steady_clock::now() + kGroupWait,
                    [&] { return s.complete(); });
    s.gathering = false;
  }
  std::vector<Queued> group;
  group.reserve(s.queue.size());
  for (Queued& q : s.queue) group.push_back(std::move(q));
  s.queue.clear();
  return group;
}

void storeLoop() {
  StoreQueue& s = storeQueue();
  for (;;) {
    std::vector<Queued> group = nextGroup(s);
    http::Turn turn;            // the answers of a group reach each page in one wake-up
    std::vector<Queued> going;  // the pictures of the group not abandoned
    for (Queued& q : group) {
      if (q.picture.abandon != nullptr && q.picture.abandon->load()) {
        finish(q, StoreResult::kAbandoned);
      } else {
        going.push_back(std::move(q));
      }
    }
    makeDurable(going);
    for (Queued& q : going) {
      if (q.picture.fd >= 0) place(q);
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.coming = std::max<int64_t>(0, s.coming - static_cast<int64_t>(group.size()));
  }
}

}  // namespace

void storePicture(Finished picture, std::function<void(StoreResult, std::string)> done) {
  StoreQueue& s = storeQueue();
  Queued q{std::move(picture), std::move(done)};
  bool wake = false;
  std::string cause;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    cause = queueStartingThread(s.queue, &s.started, q, storeLoop);
    wake = s.wakeNow();
  }
  if (wake) s.cv.notify_one();
  if (!cause.empty()) finish(q, StoreResult::kFailed, cause);
}

void comingToStore(int delta) {
  StoreQueue& s = storeQueue();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.coming += delta;
    wake = s.wakeNow();
  }
  if (wake) s.cv.notify_one();
}

}  // namespace tagcrawl

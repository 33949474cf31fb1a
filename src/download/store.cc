#include "download/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "report/report.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

// Temporary files of unfinished downloads. The mutex is held only around the bookkeeping, never
// across open() or rename(): a name is registered before its file is created, and the clean-up
// waits until no creation is under way before it removes the registered names.
struct TempFiles {
  std::mutex mu;               // guards paths, creating, closed
  std::condition_variable cv;  // signalled when creating drops to zero
  std::set<std::string> paths;
  int creating = 0;
  bool closed = false;
};

TempFiles& temps() {
  static TempFiles& t = *new TempFiles;  // never destroyed: used until the process exits
  return t;
}

void forget(const std::string& path) {
  TempFiles& t = temps();
  std::lock_guard<std::mutex> lock(t.mu);
  t.paths.erase(path);
}

struct Queued {
  Finished picture;
  std::function<void(StoreResult, std::string)> done;
};

struct StoreQueue {
  std::mutex mu;               // guards queue, started and idle
  std::condition_variable cv;  // signalled when a picture is queued for an idle store thread
  std::deque<Queued> queue;
  bool started = false;
  bool idle = false;  // the store thread waits for work: only then is a wake-up needed
};

StoreQueue& storeQueue() {
  static StoreQueue& q = *new StoreQueue;
  return q;
}

void finish(Queued& q, StoreResult result, std::string message = {}) {
  if (result != StoreResult::kStored) dropTempFile(q.picture.fd, q.picture.tempPath);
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
      finish(q, StoreResult::kFailed, systemError("sync", q.picture.tempPath, errno));
    }
  }
}

// Renames a durable picture onto its name and announces it. A failed close counts as a failed
// write: the data may not have reached the disk.
void place(Queued& q) {
  Finished& p = q.picture;
  int fd = p.fd;
  p.fd = -1;
  if (::close(fd) != 0) {
    finish(q, StoreResult::kFailed, systemError("close", p.tempPath, errno));
    return;
  }
  if (::rename(p.tempPath.c_str(), p.finalPath.c_str()) != 0) {
    int error = errno;
    finish(q, error == ENAMETOOLONG ? StoreResult::kNameTooLong : StoreResult::kFailed,
           systemError("rename", p.finalPath, error));
    return;
  }
  forget(p.tempPath);
  printLine("Downloading: " + p.name);
  q.done(StoreResult::kStored, {});
}

void storeLoop() {
  StoreQueue& s = storeQueue();
  for (;;) {
    std::vector<Queued> group;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.idle = true;
      s.cv.wait(lock, [&] { return !s.queue.empty(); });
      s.idle = false;
      for (Queued& q : s.queue) group.push_back(std::move(q));
      s.queue.clear();
    }
    std::vector<Queued> kept;
    for (Queued& q : group) {
      if (q.picture.abandon != nullptr && q.picture.abandon->load()) {
        finish(q, StoreResult::kRemoved);
      } else {
        kept.push_back(std::move(q));
      }
    }
    makeDurable(kept);
    for (Queued& q : kept) {
      if (q.picture.fd >= 0) place(q);
    }
  }
}

}  // namespace

int createTempFile(const std::string& dir, std::string* tempPath) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  TempFiles& t = temps();
  for (;;) {
    std::string suffix(8, ' ');
    for (char& c : suffix) c = kChars[pick(random)];
    *tempPath = dir + "/.tagcrawl-" + suffix + ".part";
    {
      std::lock_guard<std::mutex> lock(t.mu);
      if (t.closed) {
        errno = ECANCELED;
        return -1;
      }
      if (!t.paths.insert(*tempPath).second) continue;
      ++t.creating;
    }
    int fd = ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int error = errno;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      if (fd < 0) t.paths.erase(*tempPath);
      if (--t.creating == 0) t.cv.notify_all();
    }
    if (fd >= 0) return fd;
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
}

void dropTempFile(int fd, const std::string& tempPath) {
  if (fd >= 0) ::close(fd);
  ::unlink(tempPath.c_str());
  forget(tempPath);
}

void removeTempFiles() {
  TempFiles& t = temps();
  std::unique_lock<std::mutex> lock(t.mu);
  t.closed = true;
  t.cv.wait_for(lock, std::chrono::seconds(3), [&] { return t.creating == 0; });
  for (const std::string& path : t.paths) ::unlink(path.c_str());
  t.paths.clear();
}

void storePicture(Finished picture, std::function<void(StoreResult, std::string)> done) {
  StoreQueue& s = storeQueue();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.queue.push_back({std::move(picture), std::move(done)});
    if (!s.started) {
      s.started = true;
      std::thread(storeLoop).detach();
    }
    if (!s.idle) return;  // it takes the whole queue when it is done with its group
  }
  s.cv.notify_one();
}

}  // namespace tagcrawl

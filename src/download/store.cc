#include "download/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "report/report.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

// Temporary and partial files of unfinished downloads. The mutex is held only around the
// bookkeeping, never across open() or rename(): a name is registered before its file is
// opened, and the clean-up waits until no opening is under way before it removes the
// registered names.
struct TempFiles {
  std::mutex mu;                      // guards paths, creating, closed
  std::condition_variable cv;         // signalled when creating drops to zero
  std::map<std::string, bool> paths;  // each path, and whether it is a partial file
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

// Takes the lock of the file open as `fd`: 0 once this run holds it and `path` still names
// that file; EWOULDBLOCK when another holder has it; ESTALE when the file was renamed or
// removed while it was being opened (its holder stored or removed it).
int lockOwn(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EINTR ? EWOULDBLOCK : errno;
  struct stat mine, named;
  if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
    return ESTALE;
  }
  return 0;
}

// Opens `path` with `flags` and locks it, under the registry's bookkeeping. -1 with errno set
// when it cannot be opened, is already registered (EWOULDBLOCK), is locked by another holder
// (EWOULDBLOCK) or went away while it was opened (ESTALE), or once the clean-up has run
// (ECANCELED).
int openRegistered(const std::string& path, int flags, bool partial) {
  TempFiles& t = temps();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.closed) {
      errno = ECANCELED;
      return -1;
    }
    if (!t.paths.emplace(path, partial).second) {
      errno = EWOULDBLOCK;
      return -1;
    }
    ++t.creating;
  }
  int fd = ::open(path.c_str(), flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
  int error = errno;
  if (fd >= 0 && (error = lockOwn(fd, path)) != 0) {
    ::close(fd);
    fd = -1;
  }
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (fd < 0) t.paths.erase(path);
    if (--t.creating == 0) t.cv.notify_all();
  }
  if (fd < 0) errno = error;
  return fd;
}

}  // namespace

bool tempFileName(std::string_view name) {
  constexpr std::string_view kPrefix = ".tagcrawl-", kSuffix = ".part";
  if (name.size() != kPrefix.size() + 8 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  for (char c : name.substr(kPrefix.size(), 8)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

namespace {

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

// Renames a durable picture onto its name and announces it. The file is closed only after
// the rename, so that its lock keeps another run from opening a partial file that is about to
// become the picture; a failed close still counts as a failed write.
void place(Queued& q) {
  Finished& p = q.picture;
  if (::rename(p.tempPath.c_str(), p.finalPath.c_str()) != 0) {
    int error = errno;
    finish(q, error == ENAMETOOLONG ? StoreResult::kNameTooLong : StoreResult::kFailed,
           systemError("rename", p.finalPath, error));
    return;
  }
  forget(p.tempPath);
  int fd = p.fd;
  p.fd = -1;
  if (::close(fd) != 0) {
    q.done(StoreResult::kFailed, systemError("close", p.finalPath, errno));
    return;
  }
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
  for (;;) {
    std::string suffix(8, ' ');
    for (char& c : suffix) c = kChars[pick(random)];
    *tempPath = dir + "/.tagcrawl-" + suffix + ".part";
    int fd = openRegistered(*tempPath, O_CREAT | O_EXCL, false);
    if (fd >= 0) return fd;
    // Taken by a transfer or a run, or removed as a leftover by a run starting: another name.
    if (errno != EEXIST && errno != EWOULDBLOCK && errno != ESTALE) return -1;
  }
}

int openPartialFile(const std::string& dir, const std::string& name, bool create,
                    std::string* path) {
  *path = dir + "/." + name + ".part";
  for (int tries = 0;; ++tries) {
    int fd = openRegistered(*path, create ? O_CREAT : 0, true);
    // Stored or removed by its holder while it was opened: the name may be free now.
    if (fd >= 0 || errno != ESTALE || tries == 2) return fd;
  }
}

void dropTempFile(int fd, const std::string& tempPath) {
  // Removed while still locked: another run may not take up a name that is about to go.
  ::unlink(tempPath.c_str());
  if (fd >= 0) ::close(fd);
  forget(tempPath);
}

void releaseTempFile(int fd, const std::string& tempPath) {
  bool partial = false;
  {
    TempFiles& t = temps();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.paths.find(tempPath);
    partial = it != t.paths.end() && it->second;
  }
  struct stat st;
  if (partial && fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
    forget(tempPath);
    ::close(fd);
    return;
  }
  dropTempFile(fd, tempPath);
}

void removeTempFiles() {
  TempFiles& t = temps();
  std::unique_lock<std::mutex> lock(t.mu);
  t.closed = true;
  t.cv.wait_for(lock, std::chrono::seconds(3), [&] { return t.creating == 0; });
  for (const auto& [path, partial] : t.paths) {
    struct stat st;
    if (partial && ::lstat(path.c_str(), &st) == 0 && st.st_size > 0) continue;
    ::unlink(path.c_str());
  }
  t.paths.clear();
}

void removeStaleTempFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* entry = ::readdir(d)) {
    if (!tempFileName(entry->d_name)) continue;
    std::string path = dir + "/" + entry->d_name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // Held, the file belongs to a run under way; free, to a run that ended without removing it.
    if (lockOwn(fd, path) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(d);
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

#include "download/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "download/part_names.h"
#include "http/turn.h"
#include "report/fatal.h"
#include "report/report.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

// The download directory as openDownloadDir opened it for the run. Set before any other thread
// names a file in it, and never freed: a run opens one; a test that opens another leaves the
// last one to threads that may still read it.
struct RunDir {
  std::string path;
  int fd = -1;
  bool listed = false;             // `partials` holds every partial file it had at the start
  std::set<std::string> partials;  // their paths
};

std::atomic<const RunDir*> runDir{nullptr};

// Where a call finds the entry a path names: relative to the run's directory descriptor when
// the path is an entry of the run's directory, else the path as it is. `name` points into
// `path`, which must outlive it.
struct At {
  int dirFd = AT_FDCWD;
  const char* name = nullptr;
};

At at(const std::string& path) {
  const RunDir* d = runDir.load(std::memory_order_acquire);
  const size_t n = d == nullptr ? 0 : d->path.size();
  if (d != nullptr && path.size() > n + 1 && path[n] == '/' && path.compare(0, n, d->path) == 0 &&
      path.find('/', n + 1) == std::string::npos) {
    return {d->fd, path.c_str() + n + 1};
  }
  return {AT_FDCWD, path.c_str()};
}

// The directory `dir` itself, as at() finds an entry of it.
At atDir(const std::string& dir) {
  const RunDir* d = runDir.load(std::memory_order_acquire);
  if (d != nullptr && d->path == dir) return {d->fd, "."};
  return {AT_FDCWD, dir.c_str()};
}

// One registered file. A file set aside by closeRemembered is closed and remembered as it was
// then, so that reopenRemembered can tell whether anything wrote to it meanwhile.
struct TempFile {
  bool partial = false;  // a partial file ".NAME.part", not a temporary one
  bool setAside = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec ctime{};
};

// Which file a name held, and as it was then: its device and inode and, once nothing of the
// run writes it any more (`settled`), its size and when its status last changed (a write, a
// truncation), which with the size tells a new file of a reused inode. A file being written
// when the run ends is known by its inode alone: its transfer may still add to it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool settled = true;
  off_t size = 0;
  timespec ctime{};

  explicit FileId(const struct stat& st, bool settled = true)
      : dev(st.st_dev), ino(st.st_ino), settled(settled), size(st.st_size), ctime(st.st_ctim) {}
  explicit FileId(const TempFile& f) : dev(f.dev), ino(f.ino), size(f.size), ctime(f.ctime) {}

  bool sameAs(const struct stat& st) const {
    if (st.st_dev != dev || st.st_ino != ino) return false;
    return !settled || (st.st_size == size && st.st_ctim.tv_sec == ctime.tv_sec &&
                        st.st_ctim.tv_nsec == ctime.tv_nsec);
  }
};

// Temporary and partial files of unfinished downloads. The mutex is held only around the
// bookkeeping, never across open() or rename(): a name is registered before its file is
// opened, and the clean-up waits until no opening is under way before it removes the
// registered names.
struct TempFiles {
  std::mutex mu;                          // guards paths, left, leftAs, creating, closed
  std::condition_variable cv;             // signalled when creating drops to zero
  std::map<std::string, TempFile> paths;  // each path and what is known of its file
  std::set<std::string> left;             // partial files the run closed holding bytes
  // The partial files of pictures this run left holding bytes for a later run, and which
  // file each was then.
  std::map<std::string, FileId> leftAs;
  int creating = 0;
  bool closed = false;
};

TempFiles& temps() {
  static TempFiles& t = *new TempFiles;  // never destroyed: used until the process exits
  return t;
}

// The file at `path` is no longer the run's to remove: stored, removed, or `left` holding bytes
// for a later run; `leftAs` when the run leaves it as a picture's partial file, the file it is.
void unregister(const std::string& path, bool left = false,
                const std::optional<FileId>& leftAs = std::nullopt) {
  TempFiles& t = temps();
  std::lock_guard<std::mutex> lock(t.mu);
  t.paths.erase(path);
  if (left) t.left.insert(path);
  if (leftAs) t.leftAs.insert_or_assign(path, *leftAs);
}

// What is known of the registered file at `path`: as a file not registered when it is not.
TempFile registered(const std::string& path) {
  TempFiles& t = temps();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.paths.find(path);
  return it == t.paths.end() ? TempFile{} : it->second;
}

// Whether a partial file may stand at `path`: unless the run's directory had none there when
// the run began and the run has left none there since. One that another run leaves there
// meanwhile is not gone on from: the picture's own file, created at its first body, empties it.
bool mayBeThere(const std::string& path) {
  const RunDir* d = runDir.load(std::memory_order_acquire);
  if (d == nullptr || !d->listed || at(path).dirFd != d->fd || d->partials.count(path) > 0) {
    return true;
  }
  TempFiles& t = temps();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.paths.count(path) > 0 || t.left.count(path) > 0;
}

// Takes the lock of the file open as `fd`, found as `where`, and leaves the file's status in
// `st`: 0 once this run holds it and `where` still names that file; EWOULDBLOCK when another
// holder has it; ESTALE when the file was renamed or removed while it was being opened (its
// holder stored or removed it). For a file this call's caller has just created (`created`)
// its own status answers, without looking the name up again: it was made empty, and another
// run that took it up meanwhile has removed it (no link left) or written it before renaming
// it (bytes in it); only a picture of no byte at all could be renamed unseen, and writing it
// then writes nothing.
int lockOwn(int fd, At where, bool created, struct stat* st) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno == EINTR ? EWOULDBLOCK : errno;
  if (::fstat(fd, st) != 0) return errno;
  if (created) return st->st_nlink == 0 || st->st_size != 0 ? ESTALE : 0;
  struct stat named;
  if (::fstatat(where.dirFd, where.name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      st->st_dev != named.st_dev || st->st_ino != named.st_ino) {
    return ESTALE;
  }
  return 0;
}

// Whether the file of status `st` is one the run may write and empty: a regular file of this
// user, or the one the run set aside as `was`, with no other name. Anything else under a name
// of ours (a second name of a file elsewhere, a FIFO, another user's file) is not ours to
// change.
bool oursToWrite(const struct stat& st, const TempFile* was) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  return st.st_uid == ::geteuid() ||
         (was != nullptr && st.st_dev == was->dev && st.st_ino == was->ino);
}

// Opens `path` with `flags` and locks it, under the registry's bookkeeping: registers it, or
// when `setAside` tells how the run closed it, takes up its registration. -1 with errno set when it
// cannot be opened, is already registered (EWOULDBLOCK), is locked by another holder
// (EWOULDBLOCK), went away while it was opened (ESTALE), is a file that was there before and
// is not ours to write (EEXIST), or once the clean-up has run (ECANCELED); a file set aside is
// then no longer registered. `st` receives the status of the file opened.
int openRegistered(const std::string& path, int flags, bool partial, const TempFile* setAside,
                   struct stat* st) {
  const bool reopen = setAside != nullptr;
  TempFiles& t = temps();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (t.closed) {
      errno = ECANCELED;
      return -1;
    }
    auto it = t.paths.find(path);
    if (reopen ? it == t.paths.end() || !it->second.setAside : it != t.paths.end()) {
      errno = EWOULDBLOCK;
      return -1;
    }
    if (reopen) {
      it->second.setAside = false;
    } else {
      t.paths.emplace(path, TempFile{.partial = partial});
    }
    ++t.creating;
  }
  const At where = at(path);
  int fd = ::openat(where.dirFd, where.name, flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
  int error = errno;
  // A file this call created is ours, whatever owner the file system shows for it.
  const bool created = (flags & O_EXCL) != 0;
  if (fd >= 0 && (error = lockOwn(fd, where, created, st)) == 0 && !created &&
      !oursToWrite(*st, setAside)) {
    error = EEXIST;
  }
  if (fd >= 0 && error != 0) {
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

// A fresh path for a temporary file in `dir`.
std::string randomTempPath(const std::string& dir) { return dir + "/" + randomTempFileName(); }

// Links the unnamed file open as `fd` under `path`, which must be free. 0, or the errno.
// Straight from the descriptor first, one call that walks no path; where the kernel refuses
// that (older kernels grant it only to a privileged process), through /proc, which any user
// may do, and so for the rest of the run once the refusal is seen.
int linkUnder(int fd, const std::string& path) {
  static std::atomic<bool> refused{false};
  const At where = at(path);
  if (!refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", where.dirFd, where.name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
  }
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, where.dirFd, where.name, AT_SYMLINK_FOLLOW) != 0) return errno;
  // ENOENT from the descriptor but a link through /proc: the kernel refused the first way.
  refused.store(true, std::memory_order_relaxed);
  return 0;
}

// Renames `from` onto `to`, both entries of one directory. 0, or the errno.
int renameWithin(const std::string& from, const std::string& to) {
  const At a = at(from), b = at(to);
  return ::renameat(a.dirFd, a.name, b.dirFd, b.name) == 0 ? 0 : errno;
}

void removeEntry(const std::string& path) {
  const At where = at(path);
  ::unlinkat(where.dirFd, where.name, 0);
}

}  // namespace

std::string shownPath(const std::string& tempPath, const std::string& finalPath) {
  return tempPath.empty() ? finalPath : tempPath;
}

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
  if (!p.tempPath.empty()) unregister(p.tempPath);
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
        finish(q, StoreResult::kRemoved);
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

int createTempFile(const std::string& dir, std::string* tempPath) {
  for (;;) {
    *tempPath = randomTempPath(dir);
    struct stat st;
    int fd = openRegistered(*tempPath, O_CREAT | O_EXCL, false, nullptr, &st);
    if (fd >= 0) return fd;
    // Taken by a transfer or a run, or removed as a leftover by a run starting: another name.
    if (errno != EEXIST && errno != EWOULDBLOCK && errno != ESTALE) return -1;
  }
}

int createUnnamedFile(const std::string& dir) {
  // Once refused, the file system will refuse again: no failed call a picture.
  static std::atomic<bool> refused{false};
  if (refused.load(std::memory_order_relaxed)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const At where = atDir(dir);
  int fd = ::openat(where.dirFd, where.name, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  // Older kernels take the flag for a directory's; some file systems have no unnamed files.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    refused.store(true, std::memory_order_relaxed);
    errno = EOPNOTSUPP;
  }
  return -1;
}

bool nameUnnamedFile(int fd, const std::string& dir, std::string* tempPath) {
  // Locked before it has a name, so that no run starting meanwhile takes it for a leftover.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  TempFiles& t = temps();
  for (;;) {
    *tempPath = randomTempPath(dir);
    {
      std::lock_guard<std::mutex> lock(t.mu);
      if (t.closed) {
        tempPath->clear();
        errno = ECANCELED;
        return false;
      }
      if (!t.paths.emplace(*tempPath, TempFile{}).second) continue;
      ++t.creating;
    }
    const int error = linkUnder(fd, *tempPath);
    {
      std::lock_guard<std::mutex> lock(t.mu);
      if (error != 0) t.paths.erase(*tempPath);
      if (--t.creating == 0) t.cv.notify_all();
    }
    if (error == 0) return true;
    if (error != EEXIST) {
      tempPath->clear();
      errno = error;
      return false;
    }
  }
}

int openPartialFile(const std::string& dir, const std::string& name, bool create, std::string* path,
                    uint64_t* size) {
  *path = dir + "/" + partialFileNameOf(name);
  if (!create && !mayBeThere(*path)) {
    errno = ENOENT;
    return -1;
  }
  for (int tries = 0;; ++tries) {
    struct stat st;
    int fd = create ? openRegistered(*path, O_CREAT | O_EXCL, true, nullptr, &st) : -1;
    const bool found = !create || (fd < 0 && errno == EEXIST);
    if (found) fd = openRegistered(*path, 0, true, nullptr, &st);
    // Come since the picture looked for one, from a run that ended: not this picture's start.
    if (fd >= 0 && create && found && st.st_size > 0) {
      if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        unregister(*path, true);
        ::close(fd);
        errno = error;
        return -1;
      }
      st.st_size = 0;
    }
    if (fd >= 0 && size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    // Stored or removed by its holder while it was opened: the name may be free now.
    if (fd >= 0 || (errno != ESTALE && (!create || errno != ENOENT)) || tries == 2) return fd;
  }
}

void removeFile(int fd, const std::string& tempPath) {
  if (tempPath.empty()) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Removed while still locked: another run may not take up a name that is about to go.
  removeEntry(tempPath);
  if (fd >= 0) ::close(fd);
  unregister(tempPath);
}

void removePartialFile(const std::string& dir, const std::string& name) {
  std::string path;
  int fd = openPartialFile(dir, name, false, &path);
  if (fd >= 0) removeFile(fd, path);
}

void leaveOrRemove(int fd, const std::string& tempPath) {
  if (tempPath.empty()) return removeFile(fd, tempPath);
  const TempFile file = registered(tempPath);
  struct stat st;
  // A partial file set aside held bytes when it was closed, and may be another run's now.
  if (file.partial && (fd < 0 || (::fstat(fd, &st) == 0 && st.st_size > 0))) {
    unregister(tempPath, true, fd < 0 ? FileId(file) : FileId(st));
    if (fd >= 0) ::close(fd);
    return;
  }
  removeFile(fd, tempPath);
}

void closeRemembered(int fd, const std::string& path) {
  struct stat st;
  bool known = ::fstat(fd, &st) == 0;
  {
    TempFiles& t = temps();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.paths.find(path);
    if (it != t.paths.end()) {
      TempFile& f = it->second;
      f.setAside = true;
      f.dev = known ? st.st_dev : 0;
      f.ino = known ? st.st_ino : 0;
      f.size = known ? st.st_size : -1;
      f.ctime = known ? st.st_ctim : timespec{};
    }
  }
  ::close(fd);
}

int reopenRemembered(const std::string& path, bool* unchanged) {
  TempFile was = registered(path);
  struct stat st;
  int fd = openRegistered(path, 0, was.partial, &was, &st);
  // A write or a truncation since it was closed changes its status-change time.
  *unchanged = fd >= 0 && st.st_dev == was.dev && st.st_ino == was.ino && st.st_size == was.size &&
               st.st_ctim.tv_sec == was.ctime.tv_sec && st.st_ctim.tv_nsec == was.ctime.tv_nsec;
  return fd;
}

void removeTempFiles() {
  TempFiles& t = temps();
  std::unique_lock<std::mutex> lock(t.mu);
  t.closed = true;
  t.cv.wait_for(lock, std::chrono::seconds(3), [&] { return t.creating == 0; });
  for (const auto& [path, file] : t.paths) {
    struct stat st;
    // A partial file set aside held bytes, and another run may hold it now.
    const At where = at(path);
    if (file.partial && file.setAside) {
      t.leftAs.insert_or_assign(path, FileId(file));
      continue;
    }
    if (file.partial && ::fstatat(where.dirFd, where.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_size > 0) {
      t.leftAs.insert_or_assign(path, FileId(st, false));  // its transfer may still write
      continue;
    }
    ::unlinkat(where.dirFd, where.name, 0);
  }
  t.paths.clear();
}

std::vector<PartialFileOfRun> partialFilesKept() {
  std::map<std::string, FileId> left;
  {
    TempFiles& t = temps();
    std::lock_guard<std::mutex> lock(t.mu);
    left = t.leftAs;
  }
  std::vector<PartialFileOfRun> files;
  for (const auto& [path, id] : left) {
    const At where = at(path);
    struct stat st;
    if (::fstatat(where.dirFd, where.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || !id.sameAs(st)) {
      continue;
    }
    files.push_back({path.substr(path.rfind('/') + 1), static_cast<uint64_t>(st.st_size)});
  }
  return files;
}

namespace {

// The entries of the directory found as `where`, to read; nullptr when it cannot be opened.
DIR* entriesAt(At where) {
  int fd = ::openat(where.dirFd, where.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return d;
}

// Removes the stale temporary files among the entries of `dir` that `d` reads, and puts the
// paths of the partial files among them in `partials` when given. False when reading the
// entries failed before their end.
bool sweep(DIR* d, const std::string& dir, std::set<std::string>* partials) {
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) return errno == 0;
    if (partials != nullptr && isPartialFileName(entry->d_name)) {
      partials->insert(dir + "/" + entry->d_name);
    }
    if (!isTempFileName(entry->d_name)) continue;
    const At where{::dirfd(d), entry->d_name};
    int fd = ::openat(where.dirFd, where.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // Held, the file belongs to a run under way; free, to a run that ended without removing it.
    if (lockOwn(fd, where, false, &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(where.dirFd, where.name, 0);
    }
    ::close(fd);
  }
}

}  // namespace

void removeStaleTempFiles(const std::string& dir) {
  DIR* d = openEntries(dir);
  if (d == nullptr) return;
  sweep(d, dir, nullptr);
  ::closedir(d);
}

bool openDownloadDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* run = new RunDir;
  run->path = dir;
  run->fd = fd;
  if (DIR* d = entriesAt({fd, "."})) {
    run->listed = sweep(d, dir, &run->partials);
    ::closedir(d);
  }
  runDir.store(run, std::memory_order_release);
  return true;
}

int lookUp(const std::string& dir, const std::string& name) {
  struct stat st;
  const RunDir* d = runDir.load(std::memory_order_acquire);
  const int found = d != nullptr && d->path == dir ? ::fstatat(d->fd, name.c_str(), &st, 0)
                                                   : ::stat((dir + "/" + name).c_str(), &st);
  return found == 0 ? 0 : errno;
}

DIR* openEntries(const std::string& dir) { return entriesAt(atDir(dir)); }

void storePicture(Finished picture, std::function<void(StoreResult, std::string)> done) {
  StoreQueue& s = storeQueue();
  bool wake = false;
  Queued refused;  // the picture, when no store thread can be started for it
  std::string cause;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.queue.push_back({std::move(picture), std::move(done)});
    if (!s.started) {
      cause = startThread(storeLoop);
      s.started = cause.empty();
      if (!s.started) {
        refused = std::move(s.queue.back());
        s.queue.pop_back();
      }
    }
    wake = s.wakeNow();
  }
  if (wake) s.cv.notify_one();
  if (!cause.empty()) finish(refused, StoreResult::kFailed, cause);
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

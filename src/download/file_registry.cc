#include "download/file_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "download/part_names.h"
#include "download/run_dir.h"

namespace tagcrawl {
namespace {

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
  if (mayHaveHeldPartial(path)) return true;
  TempFiles& t = temps();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.paths.count(path) > 0 || t.left.count(path) > 0;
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
  const At where = entryAt(path);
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

}  // namespace

std::string shownPath(const std::string& tempPath, const std::string& finalPath) {
  return tempPath.empty() ? finalPath : tempPath;
}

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
  const At where = dirAt(dir);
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
    const At where = entryAt(path);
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

std::vector<PartialFileOfRun> partialFilesLeft() {
  std::map<std::string, FileId> left;
  {
    TempFiles& t = temps();
    std::lock_guard<std::mutex> lock(t.mu);
    left = t.leftAs;
  }
  std::vector<PartialFileOfRun> files;
  for (const auto& [path, id] : left) {
    const At where = entryAt(path);
    struct stat st;
    if (::fstatat(where.dirFd, where.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1 || !id.sameAs(st)) {
      continue;
    }
    files.push_back({path.substr(path.rfind('/') + 1), static_cast<uint64_t>(st.st_size)});
  }
  return files;
}

void markStored(const std::string& tempPath) { unregister(tempPath); }

void resetRegistryForTests() {
  TempFiles& t = temps();
  std::lock_guard<std::mutex> lock(t.mu);
  t.paths.clear();
  t.left.clear();
  t.leftAs.clear();
  t.closed = false;
}

}  // namespace tagcrawl

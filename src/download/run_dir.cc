#include "download/run_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "download/part_names.h"

namespace tagcrawl {
namespace {

// The download directory as openDownloadDir opened it for the run. Set before any other thread
// names a file in it, and never freed in a run, which opens one: only forgetRunDirForTests
// frees it.
struct RunDir {
  std::string path;
  int fd = -1;
  bool listed = false;             // `partials` holds every partial file it had at the start
  std::set<std::string> partials;  // their paths
};

std::atomic<const RunDir*> runDir{nullptr};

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

At entryAt(const std::string& path) {
  const RunDir* d = runDir.load(std::memory_order_acquire);
  const size_t n = d == nullptr ? 0 : d->path.size();
  if (d != nullptr && path.size() > n + 1 && path[n] == '/' && path.compare(0, n, d->path) == 0 &&
      path.find('/', n + 1) == std::string::npos) {
    return {d->fd, path.c_str() + n + 1};
  }
  return {AT_FDCWD, path.c_str()};
}

At dirAt(const std::string& dir) {
  const RunDir* d = runDir.load(std::memory_order_acquire);
  if (d != nullptr && d->path == dir) return {d->fd, "."};
  return {AT_FDCWD, dir.c_str()};
}

bool mayHaveHeldPartial(const std::string& path) {
  const RunDir* d = runDir.load(std::memory_order_acquire);
  return d == nullptr || !d->listed || entryAt(path).dirFd != d->fd || d->partials.count(path) > 0;
}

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

int linkUnder(int fd, const std::string& path) {
  static std::atomic<bool> refused{false};
  const At where = entryAt(path);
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

int renameWithin(const std::string& from, const std::string& to) {
  const At a = entryAt(from), b = entryAt(to);
  return ::renameat(a.dirFd, a.name, b.dirFd, b.name) == 0 ? 0 : errno;
}

void removeEntry(const std::string& path) {
  const At where = entryAt(path);
  ::unlinkat(where.dirFd, where.name, 0);
}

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

DIR* openEntries(const std::string& dir) { return entriesAt(dirAt(dir)); }

void forgetRunDirForTests() {
  const RunDir* d = runDir.exchange(nullptr, std::memory_order_acq_rel);
  if (d == nullptr) return;
  ::close(d->fd);
  delete d;
}

}  // namespace tagcrawl

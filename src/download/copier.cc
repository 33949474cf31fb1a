#include "download/copier.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "download/attempt.h"
#include "download/digest.h"
#include "download/file_registry.h"
#include "download/names.h"
#include "download/run_dir.h"
#include "download/sibling_copy.h"
#include "report/fatal.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

// The other query directories as findOtherQueries found them. Set before any copy thread
// reads it, and never freed: a run finds them once; a test that finds others leaves the last
// ones to a copy thread that may still read them.
struct OtherQueries {
  int siteFd = -1;                // the site's directory, open for the run
  std::vector<std::string> dirs;  // relative to it; "." for itself
  std::vector<DirId> ids;         // each one's, as it was at the start
};

std::atomic<const OtherQueries*> others{nullptr};

DirId idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::optional<DirId> dirIdAt(int dirFd, const char* path) {
  struct stat st;
  if (::fstatat(dirFd, path, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return idOf(st);
}

// The entries of the site's directory open as `siteFd`, each a directory or not without
// following a link.
std::vector<SiteEntry> siteEntries(int siteFd) {
  std::vector<SiteEntry> entries;
  int fd = ::openat(siteFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return entries;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    struct stat st;
    if (::fstatat(siteFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({std::string(name), S_ISDIR(st.st_mode), idOf(st)});
  }
  ::closedir(d);
  return entries;
}

// Whether the errno of a copy tells that the file written to failed, not the one read from.
bool writeSide(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

CopyOutcome readAndWrite(int from, int to, uint64_t at, uint64_t size) {
  thread_local std::string buffer(256 << 10, '\0');
  while (at < size) {
    ssize_t n = ::pread(from, buffer.data(), std::min<uint64_t>(buffer.size(), size - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CopyOutcome::kReadFailed;
    if (n == 0) return CopyOutcome::kSourceShort;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::pwrite(to, buffer.data() + put, n - put, at + put);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return CopyOutcome::kWriteFailed;
      put += w;
    }
    at += n;
  }
  return CopyOutcome::kDone;
}

// Whether the copy open as `fd` holds the picture: as many bytes as the record gives (at most
// kMaxPictureBytes without one), of its MD5. The bytes are read back from the copy itself.
// False with `readError` set when the copy cannot be read.
bool copyMatches(int fd, const CopyJob& job, int* readError) {
  thread_local std::string buffer(256 << 10, '\0');
  Md5Digest digest;
  if (!digest.start()) return false;
  uint64_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *readError = errno;
      return false;
    }
    if (n == 0) break;
    digest.add(std::string_view(buffer.data(), n));
    at += n;
    if (!bodyBeyondBound(at, job.fileSize).empty()) return false;
  }
  if (job.fileSize && at != static_cast<uint64_t>(*job.fileSize)) return false;
  return digest.hex() == job.md5;
}

struct Queued {
  CopyJob job;
  std::function<void(CopyResult, Finished, std::string)> done;
  std::vector<size_t> hits;  // the other queries' directories that hold a file of its name
};

// The directories of `q` that hold a regular file of its name and size, without opening it.
void lookUpNames(const OtherQueries& o, Queued& q) {
  for (size_t i = 0; i < o.dirs.size(); ++i) {
    const std::string path = o.dirs[i] == "." ? q.job.name : o.dirs[i] + "/" + q.job.name;
    struct stat st;
    if (::fstatat(o.siteFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const Candidate c{.regular = S_ISREG(st.st_mode), .size = st.st_size};
    if (judgeCandidate(c, q.job.fileSize, kMaxPictureBytes) == CandidateVerdict::kCopy) {
      q.hits.push_back(i);
    }
  }
}

// Opens the picture's file in the directory `i` of `o` for reading, without following a link,
// the directory being still the one found at the start. -1 when it does not count.
int openCandidate(const OtherQueries& o, size_t i, const CopyJob& job, uint64_t* size) {
  int dirFd = o.siteFd;
  if (o.dirs[i] != ".") {
    dirFd = ::openat(o.siteFd, o.dirs[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dirFd >= 0 && (::fstat(dirFd, &st) != 0 || idOf(st) != o.ids[i])) {
      ::close(dirFd);
      return -1;
    }
    if (dirFd < 0) return -1;
  }
  // Its access time stays as it was where the run may ask for that: on files of its own user.
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dirFd, job.name.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dirFd, job.name.c_str(), flags);
  Candidate c{.openError = fd < 0 ? errno : 0};
  if (dirFd != o.siteFd) ::close(dirFd);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    c.regular = S_ISREG(st.st_mode);
    c.size = st.st_size;
  }
  if (judgeCandidate(c, job.fileSize, kMaxPictureBytes) != CandidateVerdict::kCopy) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(c.size);
  return fd;
}

// Copies the picture from its first hit that comes out right, and answers for it.
void copyFromHits(const OtherQueries& o, Queued& q) {
  const CopyJob& job = q.job;
  for (size_t i : q.hits) {
    if (job.abandon != nullptr && job.abandon->load()) break;
    uint64_t size = 0;
    int from = openCandidate(o, i, job, &size);
    if (from < 0) continue;
    // Without the record's size nothing bounds the candidate but its MD5: check its own bytes
    // before any of them goes into the download directory, so that a large file of other bytes
    // costs no copy (nor, on a small disk, the run).
    int sourceError = 0;
    if (!job.fileSize && !copyMatches(from, job, &sourceError)) {
      ::close(from);
      continue;
    }
    Finished f;
    f.fd = createUnnamedFile(job.dir);
    if (f.fd < 0 && errno == EOPNOTSUPP) f.fd = createTempFile(job.dir, &f.tempPath);
    if (f.fd < 0) {
      const int error = errno;
      ::close(from);
      q.done(CopyResult::kFailed, {},
             systemError("open", f.tempPath.empty() ? job.dir : f.tempPath, error));
      return;
    }
    CopyWay used;
    const CopyOutcome out = copyBytes(from, f.fd, size, CopyWay::kClone, &used);
    int error = out == CopyOutcome::kWriteFailed ? errno : 0;
    ::close(from);
    if (out == CopyOutcome::kDone && copyMatches(f.fd, job, &error)) {
      q.done(CopyResult::kCopied, std::move(f), {});
      return;
    }
    removeFile(f.fd, f.tempPath);
    if (error != 0) {
      const std::string shown = f.tempPath.empty() ? job.dir + "/" + job.name : f.tempPath;
      q.done(CopyResult::kFailed, {},
             systemError(out == CopyOutcome::kWriteFailed ? "write" : "read", shown, error));
      return;
    }
  }
  q.done(CopyResult::kNotFound, {}, {});
}

struct CopyQueue {
  std::mutex mu;               // guards queue, started and idle
  std::condition_variable cv;  // signalled when a picture is queued for an idle copy thread
  std::deque<Queued> queue;
  bool started = false;
  bool idle = false;  // the copy thread waits for work: only then is a wake-up needed
};

CopyQueue& copyQueue() {
  static CopyQueue& q = *new CopyQueue;
  return q;
}

void copyLoop() {
  CopyQueue& s = copyQueue();
  for (;;) {
    std::deque<Queued> batch;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.idle = true;
      s.cv.wait(lock, [&] { return !s.queue.empty(); });
      s.idle = false;
      batch.swap(s.queue);
    }
    const OtherQueries* o = others.load(std::memory_order_acquire);
    std::vector<Queued*> found;
    for (Queued& q : batch) {
      const bool abandoned = q.job.abandon != nullptr && q.job.abandon->load();
      if (o != nullptr && !abandoned) lookUpNames(*o, q);
      if (q.hits.empty()) {
        q.done(CopyResult::kNotFound, {}, {});
      } else {
        found.push_back(&q);
      }
    }
    for (Queued* q : found) copyFromHits(*o, *q);
  }
}

}  // namespace

size_t findOtherQueries(const std::string& homedir, const std::string& site,
                        const std::string& filepath) {
  // A site that is no single name ("", "..", "a/b") has no directory of its own to look in.
  if (homedir.empty() || !usableName(site)) return 0;
  const std::string siteDir = homedir + "/pictures/" + site;
  int siteFd = ::open(siteDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (siteFd < 0) return 0;
  QueryLayout layout;
  layout.site = dirIdAt(siteFd, ".");
  if (auto d = dirIdAt(AT_FDCWD, filepath.c_str())) layout.download = *d;
  layout.downloadParent = dirIdAt(AT_FDCWD, (filepath + "/..").c_str());
  if (layout.site && (layout.download == *layout.site || layout.downloadParent == layout.site)) {
    layout.entries = siteEntries(siteFd);
  }
  auto* found = new OtherQueries;
  found->siteFd = siteFd;
  found->dirs = otherQueryDirs(layout);
  std::unordered_map<std::string_view, DirId> idOfName;
  idOfName.reserve(layout.entries.size());
  for (const SiteEntry& e : layout.entries) idOfName.emplace(e.name, e.id);
  for (const std::string& dir : found->dirs) {
    found->ids.push_back(dir == "." ? *layout.site : idOfName.at(dir));
  }
  if (found->dirs.empty()) {
    ::close(siteFd);
    delete found;
    return 0;
  }
  others.store(found, std::memory_order_release);
  return found->dirs.size();
}

bool otherQueriesFound() { return others.load(std::memory_order_acquire) != nullptr; }

void copyPicture(CopyJob job, std::function<void(CopyResult, Finished, std::string)> done) {
  CopyQueue& s = copyQueue();
  Queued q{std::move(job), std::move(done), {}};
  std::string cause;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    cause = queueStartingThread(s.queue, &s.started, q, copyLoop);
  }
  if (!cause.empty()) q.done(CopyResult::kFailed, {}, cause);
}

void wakeCopier() {
  CopyQueue& s = copyQueue();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.idle || s.queue.empty()) return;
    s.idle = false;
  }
  s.cv.notify_one();
}

CopyOutcome copyBytes(int from, int to, uint64_t size, CopyWay first, CopyWay* used) {
  if (first == CopyWay::kClone) {
    *used = CopyWay::kClone;
    if (::ioctl(to, FICLONE, from) == 0) return CopyOutcome::kDone;
    first = CopyWay::kRange;
  }
  loff_t in = 0, out = 0;
  if (first == CopyWay::kRange) {
    *used = CopyWay::kRange;
    while (static_cast<uint64_t>(out) < size) {
      ssize_t n = ::copy_file_range(from, &in, to, &out, size - out, 0);
      if (n > 0) continue;
      if (n == 0) return CopyOutcome::kSourceShort;
      if (errno == EINTR) continue;
      if (writeSide(errno)) return CopyOutcome::kWriteFailed;
      break;  // not between these two files: read and write the rest
    }
    if (static_cast<uint64_t>(out) == size) return CopyOutcome::kDone;
  }
  *used = CopyWay::kReadWrite;
  return readAndWrite(from, to, static_cast<uint64_t>(out), size);
}

}  // namespace tagcrawl

#include "download/download.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "http/client.h"
#include "http/retry.h"
#include "report/quote.h"
#include "report/report.h"

namespace tagcrawl {

WaitGroup wg;

namespace {

// A task needs about 20 KiB of stack; the sanitizers' instrumentation needs more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kTaskStackBytes = 4u << 20;
#else
constexpr size_t kTaskStackBytes = 256u << 10;
#endif

// A refusal body is only read to keep the connection reusable; past this it is dropped.
constexpr size_t kMaxRefusalBytes = 1u << 20;

std::atomic<int64_t> givenUp{0};

// Temporary files of unfinished downloads. The mutex is held across creating and renaming a
// file, so the exit clean-up sees every file we created and none that we did not.
std::mutex tempMutex;
std::set<std::string> tempFiles;

// Workers that ran a page's tasks wait for the next page's instead of exiting: a thread per
// picture that starts and ends costs more CPU than the picture's transfer (stack mapping and
// the TLB shootdowns of freeing it, across every core).
struct Task {
  std::string picURL, filepath;
};

struct Workers {
  std::mutex mu;               // guards queue and waiting
  std::condition_variable cv;  // signalled for each task a waiting worker is to take
  std::deque<Task> queue;
  size_t waiting = 0;  // workers blocked on cv
};

Workers workers;

void* workerLoop(void*) {
  std::unique_lock<std::mutex> lock(workers.mu);
  for (;;) {
    while (workers.queue.empty()) {
      ++workers.waiting;
      workers.cv.wait(lock);
      --workers.waiting;
    }
    Task task = std::move(workers.queue.front());
    workers.queue.pop_front();
    lock.unlock();
    downloadPic(std::move(task.picURL), std::move(task.filepath));
    lock.lock();
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string systemError(std::string_view op, std::string_view path, int error) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(error);
  return message;
}

// Creates a file that no other task or run uses, with the picture's permissions (0666 less
// the umask). The leading dot keeps it out of ordinary listings of the directory.
int createTempFile(const std::string& dir, std::string* tempPath) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  for (;;) {
    std::string suffix(8, ' ');
    for (char& c : suffix) c = kChars[pick(random)];
    *tempPath = dir + "/.tagcrawl-" + suffix + ".part";
    std::lock_guard<std::mutex> lock(tempMutex);
    int fd = ::open(tempPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tempFiles.insert(*tempPath);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One picture being fetched: where its body goes, and what went wrong with the file.
struct Transfer {
  std::string dir;
  std::string name;
  long status = 0;
  int fd = -1;
  std::string tempPath;
  std::string fileError;  // set when the file could not be created or written
  size_t discarded = 0;
};

void dropTempFile(Transfer& t) {
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  std::lock_guard<std::mutex> lock(tempMutex);
  ::unlink(t.tempPath.c_str());
  tempFiles.erase(t.tempPath);
}

bool beginBody(Transfer& t, const http::Response& response) {
  t.status = response.status;
  if (t.status != 200) return true;
  std::string finalPath = t.dir + "/" + t.name;
  if (t.name.find('\0') != std::string::npos) {
    t.fileError = systemError("open", finalPath, EINVAL);
    return false;
  }
  t.fd = createTempFile(t.dir, &t.tempPath);
  if (t.fd < 0) {
    t.fileError = systemError("open", t.tempPath, errno);
    return false;
  }
  return true;
}

bool writeBody(Transfer& t, std::string_view piece) {
  if (t.status != 200) {
    t.discarded += piece.size();
    return t.discarded <= kMaxRefusalBytes;
  }
  if (!writeAll(t.fd, piece)) {
    t.fileError = systemError("write", t.tempPath, errno);
    return false;
  }
  return true;
}

// Flushes, closes and renames the whole picture onto its name. A failed close counts as a
// failed write: the data may not have reached the disk.
void storePicture(Transfer& t) {
  const std::string finalPath = t.dir + "/" + t.name;
  if (::fsync(t.fd) != 0) fatal(systemError("sync", t.tempPath, errno));
  int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) fatal(systemError("close", t.tempPath, errno));
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(tempMutex);
    if (::rename(t.tempPath.c_str(), finalPath.c_str()) == 0) {
      tempFiles.erase(t.tempPath);
    } else {
      error = errno;
    }
  }
  if (error != 0) fatal(systemError("rename", finalPath, error));
}

}  // namespace

std::string lastSegment(std::string_view picURL) {
  size_t slash = picURL.rfind('/');
  return std::string(slash == std::string_view::npos ? picURL : picURL.substr(slash + 1));
}

bool decodeName(std::string_view raw, std::string* name, std::string* message) {
  name->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      name->push_back(raw[i]);
      continue;
    }
    int hi = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      *message = "invalid URL escape " + quoteText(raw.substr(i, 3));
      return false;
    }
    name->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool usableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

void downloadPic(std::string picURL, std::string filepath) {
  std::string name, message;
  if (!decodeName(lastSegment(picURL), &name, &message)) fatal(message);
  if (!usableName(name)) {
    wgDone(wg);
    return;
  }
  const std::string finalPath = filepath + "/" + name;
  long lastStatus = 0;
  for (int attempt = 1; attempt <= kMaxPictureAttempts; ++attempt) {
    // A failed lookup of any kind counts as absent; the creation then tells what is wrong.
    struct stat st;
    if (name.find('\0') == std::string::npos && ::stat(finalPath.c_str(), &st) == 0) {
      wgDone(wg);
      return;
    }
    Transfer t;
    t.dir = filepath;
    t.name = name;
    http::Sink sink{[&t](const http::Response& r) { return beginBody(t, r); },
                    [&t](std::string_view piece) { return writeBody(t, piece); }};
    http::Outcome outcome = http::get(picURL, sink);
    if (!t.fileError.empty()) {
      if (t.fd >= 0) dropTempFile(t);
      fatal(t.fileError);
    }
    if (!outcome.ok && !outcome.stoppedBySink) {
      if (t.fd >= 0) dropTempFile(t);
      fatal(outcome.error);
    }
    if (t.status == 200) {
      storePicture(t);
      printLine("Downloading: " + escapeControl(name));
      wgDone(wg);
      return;
    }
    lastStatus = t.status;
    if (attempt < kMaxPictureAttempts) {
      std::this_thread::sleep_for(
          retryPause(attempt, outcome.response.retryAfter, std::time(nullptr)));
    }
  }
  givenUp.fetch_add(1);
  printError("giving up on \"" + picURL + "\": status " + std::to_string(lastStatus) + " after " +
             std::to_string(kMaxPictureAttempts) + " attempts");
  wgDone(wg);
}

void startDownload(std::string picURL, std::string filepath) {
  std::lock_guard<std::mutex> lock(workers.mu);
  workers.queue.push_back({std::move(picURL), std::move(filepath)});
  // Every task runs at once: wake a waiting worker for it, or start one more.
  if (workers.queue.size() <= workers.waiting) {
    workers.cv.notify_one();
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, workerLoop, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("starting a download: ") + std::strerror(rc));
}

int64_t failedPictures() { return givenUp.load(); }

void removeTempFiles() {
  // Never unlocked: the process ends after the clean-up, and a download still running on
  // another thread must not create a temporary file that nobody would remove.
  tempMutex.lock();
  for (const std::string& path : tempFiles) ::unlink(path.c_str());
  tempFiles.clear();
}

void installSignalHandling() {
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    exitNow(128 + sig);
  }).detach();
}

}  // namespace tagcrawl

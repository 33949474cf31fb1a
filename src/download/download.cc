#include "download/download.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "download/attempt.h"
#include "download/names.h"
#include "download/retry.h"
#include "download/store.h"
#include "http/client.h"
#include "report/report.h"
#include "report/status.h"

namespace tagcrawl {
namespace {

using Clock = std::chrono::steady_clock;

// One picture's course through the page.
struct Pic {
  std::string url;
  std::string md5;
  std::optional<int64_t> fileSize;
  std::string name;
  std::string finalPath;
  Tries tries;
  std::unique_ptr<Attempt> attempt;
};

// What the event loops and the store thread tell the page.
struct Event {
  size_t index = 0;
  bool fromStore = false;
  http::Outcome outcome;  // a transfer's
  StoreResult stored = StoreResult::kStored;
  std::string message;  // the store's failure
};

struct Inbox {
  std::mutex mu;               // guards events
  std::condition_variable cv;  // signalled when an event arrives
  std::deque<Event> events;

  // Notifies under the lock: once the page has seen its last event it may end, and the
  // inbox with it.
  void post(Event e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
    cv.notify_one();
  }
};

// Gives up on the picture at `url` for `cause`: one line on standard error, and it is counted.
void giveUpOn(PageResult* result, const std::string& url, const std::string& cause) {
  printError("giving up on \"" + url + "\": " + cause);
  result->givenUp.push_back({url, cause});
  statusPictureGivenUp();
}

// Why an attempt failed that delivered no picture, and whether its status will not change by
// itself; `mismatch` is the cause when the whole body came with another digest.
struct Failed {
  std::string cause;
  bool final = false;
  std::string retryAfter;
};

Failed whyFailed(const http::Outcome& o, const Attempt& a, const std::string& mismatch) {
  if (!mismatch.empty()) return {mismatch, false, ""};
  if (o.ok && a.storing) return {"empty body", false, ""};
  if (!a.cause.empty()) return {a.cause, false, ""};
  if (!a.rangeError.empty()) return {a.rangeError, false, ""};
  if (o.ok || o.stoppedBySink) {
    bool final = finalStatus(a.status, a.ranged);
    return {"status " + std::to_string(a.status), final, o.response.retryAfter};
  }
  return {o.cause, false, ""};
}

// The walk of one page: which pictures wait for their turn or their pause, how many are in
// progress, and what became of the rest. Runs on the caller's thread.
class Page {
 public:
  Page(const std::string& filepath, const std::string& directoryError, PageResult* result)
      : filepath_(filepath),
        directoryError_(directoryError),
        result_(result),
        budget_(http::transferBudget()) {}

  void add(Pic pic) {
    ready_.push_back(pics_.size());
    pics_.push_back(std::move(pic));
  }

  void run() {
    outstanding_ = pics_.size();
    http::expectTransfers(pics_.size());
    while (outstanding_ > 0) {
      startReady();
      if (outstanding_ == 0) break;
      std::unique_lock<std::mutex> lock(inbox_.mu);
      auto wake = retries_.empty() ? Clock::now() + std::chrono::hours(1) : retries_.begin()->first;
      inbox_.cv.wait_until(lock, wake, [&] { return !inbox_.events.empty(); });
      std::deque<Event> events;
      events.swap(inbox_.events);
      lock.unlock();
      for (Event& e : events) handle(e);
      dueRetries();
      statusPicturesWaiting(static_cast<int64_t>(retries_.size()));
    }
  }

 private:
  void startReady() {
    while (fatal_.empty() && inProgress_ < budget_ && !ready_.empty()) {
      size_t i = ready_.front();
      ready_.pop_front();
      downloadPic(i);
    }
  }

  void dueRetries() {
    auto now = Clock::now();
    while (!retries_.empty() && retries_.begin()->first <= now) {
      ready_.push_back(retries_.begin()->second);
      retries_.erase(retries_.begin());
    }
  }

  // One step of a picture's course: the presence check, then one attempt to fetch it.
  void downloadPic(size_t i) {
    Pic& p = pics_[i];
    struct stat st;
    if (::stat(p.finalPath.c_str(), &st) == 0) {
      release(p);
      ++result_->present;
      statusPicturePresent();
      settle();
      return;
    }
    // Any other failure of the lookup counts as absent; creating the file then tells why.
    if (errno == ENAMETOOLONG) {
      giveUp(i, "file name too long");
      return;
    }
    if (!p.attempt) p.attempt = openAttempt(p);
    Attempt* a = p.attempt.get();
    const std::string* dir = &filepath_;
    http::Sink sink{[a, dir](const http::Response& r) { return beginBody(*a, *dir, r); },
                    [a](std::string_view piece) { return writeBody(*a, piece); }, nextGet(*a)};
    ++inProgress_;
    Inbox* inbox = &inbox_;
    http::startGet(p.url, std::move(sink), [inbox, i](http::Outcome o) {
      Event e;
      e.index = i;
      e.outcome = std::move(o);
      inbox->post(std::move(e));
    });
  }

  // The picture's first attempt: it goes on from its partial file when an earlier run left
  // one, and writes under a temporary name of its own when another run holds it.
  std::unique_ptr<Attempt> openAttempt(const Pic& p) {
    auto a = std::make_unique<Attempt>();
    a->md5 = &p.md5;
    a->name = &p.name;
    a->fileSize = p.fileSize;
    if (p.md5.empty()) return a;
    a->fd = openPartialFile(filepath_, p.name, false, &a->tempPath);
    struct stat st;
    if (a->fd >= 0 && ::fstat(a->fd, &st) == 0) {
      a->kept = static_cast<uint64_t>(st.st_size);
      a->plain = true;  // only bytes as they are were ever written there
    } else if (a->fd < 0) {
      a->partialBusy = errno == EWOULDBLOCK;
      a->tempPath.clear();
    }
    return a;
  }

  // The picture's course ends without storing it: its file goes, or stays as its partial file
  // for a later run when it holds bytes.
  void release(Pic& p) {
    if (p.attempt && p.attempt->fd >= 0) releaseTempFile(p.attempt->fd, p.attempt->tempPath);
    p.attempt.reset();
  }

  void handle(Event& e) {
    Pic& p = pics_[e.index];
    if (e.fromStore) {
      --inProgress_;
      if (e.stored == StoreResult::kStored) {
        ++result_->stored;
        statusPictureStored();
        // The picture is stored, but nobody may have heard of it.
        if (std::string error = outputError(); !error.empty()) fail(error);
        settle();
      } else if (e.stored == StoreResult::kNameTooLong) {
        giveUp(e.index, "file name too long");
      } else if (e.stored == StoreResult::kFailed) {
        fail(e.message);
        settle();
      } else {
        settle();
      }
      return;
    }
    Attempt* a = p.attempt.get();
    const http::Outcome& o = e.outcome;
    if (o.cancelled || !a->fileError.empty() ||
        (!o.ok && !o.stoppedBySink && o.failure == http::Failure::kFatal)) {
      std::string message = a->fileError.empty() ? o.error : a->fileError;
      // A file that cannot be created in the directory is often explained by what went wrong
      // when the directory was made.
      if (a->notCreated && !directoryError_.empty()) message += " (" + directoryError_ + ")";
      keepOrDrop(*a);
      release(p);
      --inProgress_;
      if (!o.cancelled) fail(message);
      settle();
      return;
    }
    const bool arrived = o.ok && a->storing && a->kept + a->bodyBytes > 0;
    const std::string received = arrived && !p.md5.empty() ? a->digest.hex() : std::string();
    if (arrived && received == p.md5) {
      Finished f;
      f.fd = a->fd;
      f.tempPath = a->tempPath;
      f.finalPath = p.finalPath;
      f.name = p.name;
      f.abandon = &abandon_;
      p.attempt.reset();
      Inbox* inbox = &inbox_;
      size_t i = e.index;
      storePicture(std::move(f), [inbox, i](StoreResult r, std::string message) {
        Event ev;
        ev.index = i;
        ev.fromStore = true;
        ev.stored = r;
        ev.message = std::move(message);
        inbox->post(std::move(ev));
      });
      return;
    }
    --inProgress_;
    // What the file holds is kept for the next attempt only when a cut body can go on. A file
    // that holds nothing is closed: a picture waiting for its turn then holds no descriptor.
    if (!(!o.ok && !o.stoppedBySink ? keepOrDrop(*a) : dropKept(*a))) {
      fail(a->fileError);
      release(p);
      settle();
      return;
    }
    if (!o.ok && !o.stoppedBySink && o.failure == http::Failure::kAddress) {
      giveUp(e.index, o.cause);  // the same address again would fail the same way
      return;
    }
    Failed why = whyFailed(o, *a, arrived ? "md5 " + received + ", expected " + p.md5 : "");
    if (a->kept == 0) release(p);
    failedAttempt(e.index, why.cause, why.final, why.retryAfter);
  }

  void failedAttempt(size_t i, const std::string& cause, bool final,
                     const std::string& retryAfter) {
    Pic& p = pics_[i];
    if (!fatal_.empty()) {
      release(p);
      settle();
      return;
    }
    if (pictureSpent(&p.tries, final)) {
      giveUp(i, cause + " after " + std::to_string(p.tries.failed) + " attempts");
      return;
    }
    auto pause = retryPause(p.tries.failed, retryAfter, std::time(nullptr));
    retries_.emplace(Clock::now() + pause, i);
  }

  // Once the page has failed, nothing more is said of single pictures.
  void giveUp(size_t i, const std::string& cause) {
    release(pics_[i]);
    if (fatal_.empty()) giveUpOn(result_, pics_[i].url, cause);
    settle();
  }

  // A picture's course has ended.
  void settle() { --outstanding_; }

  // The first error that ends the page: no picture starts any more, every transfer stops,
  // and pictures waiting for the store are removed.
  void fail(const std::string& message) {
    if (!fatal_.empty()) return;
    fatal_ = message;
    result_->fatal = message;
    abandon_.store(true);
    outstanding_ -= ready_.size() + retries_.size();
    for (size_t i : ready_) release(pics_[i]);
    for (const auto& [when, i] : retries_) release(pics_[i]);
    ready_.clear();
    retries_.clear();
    http::cancelAll();
  }

  const std::string& filepath_;
  const std::string& directoryError_;
  PageResult* result_;
  const size_t budget_;
  std::vector<Pic> pics_;
  std::deque<size_t> ready_;
  std::multimap<Clock::time_point, size_t> retries_;
  size_t inProgress_ = 0;
  size_t outstanding_ = 0;
  std::string fatal_;
  std::atomic<bool> abandon_{false};
  Inbox inbox_;
};

}  // namespace

PageResult downloadPage(const std::vector<Wanted>& pictures, const std::string& filepath,
                        const std::string& directoryError) {
  PageResult result;
  Page page(filepath, directoryError, &result);
  std::set<std::string> seen;  // a name is fetched once per page
  for (const Wanted& wanted : pictures) {
    const std::string& url = wanted.picURL;
    std::string name, cause;
    if (!decodeName(lastSegment(url), &name, &cause)) {
      giveUpOn(&result, url, cause);
      continue;
    }
    if (!usableName(name)) continue;
    if (cause = unwritableName(name); !cause.empty()) {
      giveUpOn(&result, url, cause);
      continue;
    }
    if (!seen.insert(name).second) {
      ++result.present;
      statusPicturePresent();
      continue;
    }
    page.add(Pic{url, wanted.md5, wanted.fileSize, name, filepath + "/" + name, {}, nullptr});
  }
  page.run();
  return result;
}

}  // namespace tagcrawl

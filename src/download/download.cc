#include "download/download.h"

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
#include "download/picture_verdict.h"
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

// Shared by the page and every callback that posts to it, so that a post may signal after it
// lets go of the lock (the page, woken, then finds the lock free) even when the page has seen
// its last event and ended meanwhile.
struct Inbox {
  std::mutex mu;               // guards events and waiting
  std::condition_variable cv;  // signalled when an event arrives for a waiting page
  std::deque<Event> events;
  bool waiting = false;  // the page waits and no post has signalled it yet

  void post(Event e) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(std::move(e));
      wake = waiting;
      waiting = false;
    }
    if (wake) cv.notify_one();
  }
};

// Gives up on the picture at `url` for `cause`: one line on standard error, and it is counted.
// `forNow` when the cause may pass by itself (see PictureVerdict).
void giveUpOn(PageResult* result, const std::string& url, const std::string& cause,
              bool forNow = false) {
  printError("giving up on \"" + url + "\": " + cause);
  result->givenUp.push_back({url, cause, forNow});
  statusPictureGivenUp(forNow);
}

// How the GET `o` of the picture whose file and state are `a` ended, as its verdict needs it.
AttemptEnd attemptEnd(const http::Outcome& o, const Attempt& a) {
  AttemptEnd e;
  e.cancelled = o.cancelled;
  e.whole = o.ok;
  e.cut = !o.ok && !o.stoppedBySink;
  e.failure = o.failure;
  e.error = o.error;
  e.cause = o.cause;
  e.retryAfter = o.response.retryAfter;
  e.status = a.status;
  e.ranged = a.ranged;
  e.storing = a.storing;
  e.held = a.kept + a.bodyBytes;
  e.fileError = a.fileError;
  e.tooLong = a.cause;
  e.rangeError = a.rangeError;
  e.md5 = *a.md5;
  return e;
}

// The walk of one page: which pictures wait for their turn or their pause, how many are in
// progress, and what became of the rest. Runs on the caller's thread.
class Page {
 public:
  Page(const std::string& filepath, PageResult* result)
      : filepath_(filepath), result_(result), budget_(http::transferBudget()) {}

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
      wakeStore();  // once for every picture handed to the store since the last wait
      std::unique_lock<std::mutex> lock(inbox_->mu);
      auto wake = retries_.empty() ? Clock::now() + std::chrono::hours(1) : retries_.begin()->first;
      while (inbox_->events.empty()) {
        inbox_->waiting = true;
        if (inbox_->cv.wait_until(lock, wake) == std::cv_status::timeout) break;
      }
      inbox_->waiting = false;
      std::deque<Event> events;
      events.swap(inbox_->events);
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
    const int looked = lookUp(filepath_, p.name);
    if (looked == 0) {
      release(p);
      // A partial file beside a present picture could only take up room.
      removePartialFile(filepath_, p.name);
      ++result_->present;
      statusPicturePresent();
      settle();
      return;
    }
    // Any other failure of the lookup counts as absent; creating the file then tells why.
    if (looked == ENAMETOOLONG) {
      giveUp(i, "file name too long");
      return;
    }
    if (!readyFile(i)) return;
    Attempt* a = p.attempt.get();
    const std::string* dir = &filepath_;
    http::Sink sink{[a, dir](const http::Response& r) { return beginBody(*a, *dir, r); },
                    [a](std::string_view piece) { return writeBody(*a, piece); }, nextGet(*a)};
    ++inProgress_;
    http::startGet(p.url, std::move(sink), [inbox = inbox_, i](http::Outcome o) {
      Event e;
      e.index = i;
      e.outcome = std::move(o);
      inbox->post(std::move(e));
    });
  }

  // Readies the file of picture `i` for its next GET: the file an earlier run left, or the one
  // its last attempt set aside. False when that settled the picture's step instead: the file
  // already held the whole picture (handed to the store) or could not be read or emptied (the
  // page fails).
  bool readyFile(size_t i) {
    Pic& p = pics_[i];
    bool whole = false, ok = true;
    if (!p.attempt) {
      p.attempt = openAttempt(p);
      ok = checkLeftover(*p.attempt, &whole);
    } else {
      ok = reopenKept(*p.attempt);
    }
    if (!ok) {
      follow(i, {PictureStep::kFatal, p.attempt->fileError, {}, true});
    } else if (whole) {
      ++inProgress_;  // until the store answers
      store(i);
    }
    return ok && !whole;
  }

  // The picture's first attempt: it goes on from its partial file when an earlier run left
  // one, and writes under a temporary name of its own when another run holds it or it is not
  // ours to write.
  std::unique_ptr<Attempt> openAttempt(const Pic& p) {
    auto a = std::make_unique<Attempt>();
    a->md5 = &p.md5;
    a->name = &p.name;
    a->fileSize = p.fileSize;
    if (p.md5.empty()) return a;
    a->fd = openPartialFile(filepath_, p.name, false, &a->tempPath, &a->kept);
    if (a->fd >= 0) {
      a->plain = true;  // only bytes as they are were ever written there
    } else {
      a->partialBusy = errno != ENOENT;
      a->tempPath.clear();
    }
    return a;
  }

  // The picture's course ends without storing it: its file goes, or stays as its partial file
  // for a later run when it holds bytes.
  void release(Pic& p) {
    if (p.attempt && (p.attempt->fd >= 0 || p.attempt->setAside)) {
      releaseTempFile(p.attempt->fd, p.attempt->tempPath);
    }
    p.attempt.reset();
  }

  void handle(Event& e) {
    if (e.fromStore) {
      --inProgress_;
      follow(e.index, judgeStored(e.stored, e.message, outputError()));
      return;
    }
    Pic& p = pics_[e.index];
    Attempt* a = p.attempt.get();
    if (e.outcome.ok) endBody(*a);
    AttemptEnd end = attemptEnd(e.outcome, *a);
    a->digest.settle();  // the hashing thread is done with this transfer's pieces
    if (!p.md5.empty() && bodyArrived(end.whole, end.storing, end.held)) {
      end.received = a->digest.hex();
    }
    end.pageFailed = !fatal_.empty();
    PictureVerdict v = judgeAttempt(end, &p.tries, std::time(nullptr));
    if (v.step != PictureStep::kStore) {
      --inProgress_;  // a picture in the store stays in progress until the store answers
      // A file that holds nothing is closed: a picture waiting for its turn then holds no
      // descriptor.
      const bool fileDone = v.keep ? keepOrDrop(*a) : dropKept(*a);
      if (!fileDone && (v.step == PictureStep::kAgain || v.step == PictureStep::kGiveUp)) {
        v = {PictureStep::kFatal, a->fileError, {}, true};
      }
    }
    follow(e.index, v);
  }

  // Hands the whole picture `i` to the store thread, which tells the page how it went.
  void store(size_t i) {
    Pic& p = pics_[i];
    Finished f;
    f.fd = p.attempt->fd;
    f.tempPath = p.attempt->tempPath;
    f.finalPath = p.finalPath;
    f.name = p.name;
    f.abandon = &abandon_;
    p.attempt.reset();
    storePicture(std::move(f), [inbox = inbox_, i](StoreResult r, std::string message) {
      Event ev;
      ev.index = i;
      ev.fromStore = true;
      ev.stored = r;
      ev.message = std::move(message);
      inbox->post(std::move(ev));
    });
  }

  // Carries out the verdict `v` on picture `i`.
  void follow(size_t i, const PictureVerdict& v) {
    Pic& p = pics_[i];
    switch (v.step) {
      case PictureStep::kStore:
        store(i);
        return;
      case PictureStep::kStored:
        ++result_->stored;
        statusPictureStored();
        if (!v.message.empty()) fail(v.message);
        settle();
        return;
      case PictureStep::kAgain:
        // A waiting picture holds no descriptor: its file, when it keeps bytes, is closed.
        if (p.attempt && p.attempt->kept == 0) release(p);
        if (p.attempt) closeKept(*p.attempt);
        retries_.emplace(Clock::now() + v.pause, i);
        return;
      case PictureStep::kGiveUp:
        giveUp(i, v.message, v.forNow);
        return;
      case PictureStep::kFatal:
        release(p);
        fail(v.message);
        settle();
        return;
      case PictureStep::kEnd:
        release(p);
        settle();
        return;
    }
  }

  // Once the page has failed, nothing more is said of single pictures.
  void giveUp(size_t i, const std::string& cause, bool forNow = false) {
    release(pics_[i]);
    if (fatal_.empty()) giveUpOn(result_, pics_[i].url, cause, forNow);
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
  PageResult* result_;
  const size_t budget_;
  std::vector<Pic> pics_;
  std::deque<size_t> ready_;
  std::multimap<Clock::time_point, size_t> retries_;
  size_t inProgress_ = 0;
  size_t outstanding_ = 0;
  std::string fatal_;
  std::atomic<bool> abandon_{false};
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

}  // namespace

PageResult downloadPage(const std::vector<Wanted>& pictures, const std::string& filepath) {
  PageResult result;
  Page page(filepath, &result);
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

#include "download/download.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "download/attempt.h"
#include "download/file_registry.h"
#include "download/inbox.h"
#include "download/names.h"
#include "download/picture_verdict.h"
#include "download/run_dir.h"
#include "download/sibling_copy.h"
#include "download/store_thread.h"
#include "http/client.h"
#include "retry/rules.h"

namespace tagcrawl {

using Clock = std::chrono::steady_clock;

namespace {

// One picture's course through the page.
struct Pic {
  std::string url;
  std::string md5;
  std::optional<int64_t> fileSize;
  std::string name;
  std::string finalPath;
  Tries tries;
  std::unique_ptr<Attempt> attempt;
  bool lookedElsewhere = false;       // handed to the copy thread once
  std::optional<Finished> copy = {};  // the copy of the picture from another query's directory
  bool copied = false;                // what goes to the store is that copy
};

// Gives up on the picture at `url` for `cause`: one line on standard error, and it is counted.
// `forNow` when the cause may pass by itself (see PictureVerdict).
void giveUpOn(const PageWalk& walk, PageResult* result, const std::string& url,
              const std::string& cause, bool forNow = false) {
  walk.printError("giving up on \"" + url + "\": " + cause);
  result->givenUp.push_back({url, cause, forNow});
  walk.report(forNow ? PictureNews::kGivenUpForNow : PictureNews::kGivenUpForGood, 1);
}

// The file step after the GET `o` of the picture whose file and state are `a`, before its
// verdict: the body's digest when it arrived, then what the file holds is kept, dropped, or
// left for the store (afterGetStep). The GET's own file error stays in `a`; the step's goes
// in the result.
FileAfterGet afterGet(const http::Outcome& o, Attempt& a) {
  a.digest.settle();  // the hashing thread is done with this transfer's pieces
  FileAfterGet file;
  if (a.get.arrived && !a.md5->empty()) file.received = a.digest.hex();
  const FileStep step = afterGetStep(o, a, file.received);
  if (step == FileStep::kLeave) return file;
  std::string getError = std::exchange(a.get.fileError, {});
  if (!(step == FileStep::kKeepOrDrop ? keepOrDrop(a) : dropKept(a))) {
    file.stepError = a.get.fileError;
  }
  a.get.fileError = std::move(getError);
  return file;
}

// The file that `a` holds, as the store takes it: `a` no longer holds it.
Finished fileOf(Attempt& a) {
  Finished f;
  f.fd = std::exchange(a.fd, -1);
  f.tempPath = a.tempPath;
  return f;
}

// The walk of one page: which pictures wait for their turn or their pause, how many are in
// progress, and what became of the rest. Runs on the caller's thread; what it calls outside
// itself goes through `walk`.
class Page {
 public:
  Page(const std::string& filepath, const PageWalk& walk, PageResult* result)
      : filepath_(filepath), walk_(walk), result_(result) {}

  void add(Pic pic) {
    ready_.push_back(pics_.size());
    pics_.push_back(std::move(pic));
  }

  void run() {
    outstanding_ = pics_.size();
    walk_.expectTransfers(pics_.size());
    while (outstanding_ > 0) {
      startReady();
      if (outstanding_ == 0) break;
      if (walk_.wakeCopier) walk_.wakeCopier();
      std::deque<Event> events = inbox_->take();
      if (events.empty()) {
        walk_.wait(*inbox_, retries_.empty() ? walk_.now() + std::chrono::hours(1)
                                             : retries_.begin()->first);
        events = inbox_->take();
      }
      for (Event& e : events) std::visit([this](auto& event) { handle(event); }, e);
      dueRetries();
      walk_.report(PictureNews::kWaiting, static_cast<int64_t>(retries_.size()));
    }
  }

 private:
  void startReady() {
    while (fatal_.empty() && inProgress_ < walk_.budget && !ready_.empty()) {
      size_t i = ready_.front();
      ready_.pop_front();
      downloadPic(i);
    }
  }

  void dueRetries() {
    auto now = walk_.now();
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
      releaseFiles(p);
      // A partial file beside a present picture could only take up room.
      removePartialFile(filepath_, p.name);
      ++result_->present;
      walk_.report(PictureNews::kPresent, 1);
      settle();
      return;
    }
    // Any other failure of the lookup counts as absent; creating the file then tells why.
    if (looked == ENAMETOOLONG) {
      giveUp(i, "file name too long");
      return;
    }
    if (lookElsewhere(i) || !readyFile(i)) return;
    Attempt* a = p.attempt.get();
    const std::string* dir = &filepath_;
    http::Sink sink{[a, dir](const http::Response& r) { return beginBody(*a, *dir, r); },
                    [a](std::string_view piece) { return writeBody(*a, piece); }, nextGet(*a)};
    ++inProgress_;
    walk_.comingToStore(1);
    // On the event loop: a whole picture without an MD5 goes to the store from there.
    walk_.startGet(p.url, std::move(sink), [this, i, a](http::Outcome o) {
      endGet(o, *a);
      if (straightToStore(o, *a)) {
        handOver(i, fileOf(*a));
      } else {
        inbox_->post(GetDone{i, std::move(o)});
      }
    });
  }

  // Hands picture `i`, absent, to the copy thread before its first GET, when it may have been
  // stored under another query; it stays in progress until the copy thread answers.
  bool lookElsewhere(size_t i) {
    Pic& p = pics_[i];
    if (p.lookedElsewhere || !walk_.copyPicture || !mayBeCopied(p.name, p.md5)) return false;
    p.lookedElsewhere = true;
    ++inProgress_;
    walk_.copyPicture(CopyJob{p.name, p.md5, p.fileSize, filepath_, &abandon_},
                      [inbox = inbox_, i](CopyResult r, Finished f, std::string error) {
                        inbox->post(CopyAnswer{i, r, std::move(f), std::move(error)});
                      });
    return true;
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
      ok = reopenSetAside(*p.attempt);
    }
    if (!ok) {
      follow(i, endsPage(p.attempt->get.fileError));
    } else if (whole) {
      ++inProgress_;  // until the store answers
      walk_.comingToStore(1);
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
    a->finalPath = &p.finalPath;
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
  // for a later run when it holds bytes; a copy goes.
  void releaseFiles(Pic& p) {
    if (p.copy) removeFile(p.copy->fd, p.copy->tempPath);
    p.copy.reset();
    if (p.attempt && (p.attempt->fd >= 0 || p.attempt->setAside)) {
      leaveOrRemove(p.attempt->fd, p.attempt->tempPath);
    }
    p.attempt.reset();
  }

  // A GET has ended: the file step, then the verdict.
  void handle(GetDone& got) {
    Pic& p = pics_[got.index];
    FileAfterGet file = afterGet(got.outcome, *p.attempt);
    PictureVerdict v =
        judgeAttempt(got.outcome, *p.attempt, file, !fatal_.empty(), &p.tries, walk_.time());
    // A picture handed to the store stays in progress until the store answers.
    if (v.step != PictureStep::kHandToStore) {
      --inProgress_;
      walk_.comingToStore(-1);
    }
    follow(got.index, v);
  }

  void handle(StoreAnswer& answer) {
    --inProgress_;
    pics_[answer.index].attempt.reset();  // handed over straight from its GET, if not before
    follow(answer.index, judgeStored(answer.result, answer.error, walk_.outputError()));
  }

  // The copy thread's answer: a copy goes to the store as a fetched picture does; a picture
  // with nothing to copy goes on to its first GET.
  void handle(CopyAnswer& answer) {
    const size_t i = answer.index;
    --inProgress_;
    switch (answer.result) {
      case CopyResult::kCopied:
        pics_[i].copy = std::move(answer.picture);
        pics_[i].copied = true;
        if (!fatal_.empty()) {
          follow(i, PictureVerdict{});  // the page stopped: the copy goes
          return;
        }
        ++inProgress_;  // until the store answers
        walk_.comingToStore(1);
        store(i);
        return;
      case CopyResult::kNotFound:
        if (fatal_.empty()) {
          ready_.push_front(i);
        } else {
          settle();
        }
        return;
      case CopyResult::kFailed:
        follow(i, endsPage(answer.error));
        return;
    }
  }

  // Hands the whole picture `i` to the store thread, which tells the page how it went: its copy,
  // or the file its attempt holds.
  void store(size_t i) {
    Pic& p = pics_[i];
    Finished f;
    if (p.copy) {
      f = std::move(*p.copy);
      p.copy.reset();
    } else {
      f = fileOf(*p.attempt);
    }
    p.attempt.reset();
    handOver(i, std::move(f));
  }

  // Gives the file `f` of picture `i` to the store thread, which tells the page how it went.
  // Runs on the page's thread, or on an event loop at the end of the picture's GET: there it
  // reads of the page only what add() wrote and stays fixed, and the page touches the picture
  // again only once the store has answered.
  void handOver(size_t i, Finished f) {
    const Pic& p = pics_[i];
    f.finalPath = p.finalPath;
    f.name = p.name;
    f.abandon = &abandon_;
    walk_.storePicture(std::move(f), [inbox = inbox_, i](StoreResult r, std::string error) {
      inbox->post(StoreAnswer{i, r, std::move(error)});
    });
  }

  // Carries out the verdict `v` on picture `i`, as given.
  void follow(size_t i, const PictureVerdict& v) {
    Pic& p = pics_[i];
    switch (v.step) {
      case PictureStep::kHandToStore:
        store(i);
        return;
      case PictureStep::kStored:
        ++result_->stored;
        walk_.report(PictureNews::kStored, 1);
        if (p.copied) {
          ++result_->copied;
          walk_.report(PictureNews::kCopied, 1);
          removePartialFile(filepath_, p.name);
        }
        if (!v.error.empty()) fail(v.error);
        settle();
        return;
      case PictureStep::kAgain:
        // A waiting picture holds no descriptor: its file, when it keeps bytes, is closed.
        if (p.attempt && p.attempt->kept == 0) releaseFiles(p);
        if (p.attempt) setAsideWhileWaiting(*p.attempt, filepath_);
        retries_.emplace(walk_.now() + v.pause, i);
        return;
      case PictureStep::kGiveUp:
        giveUp(i, v.cause, v.forNow);
        return;
      case PictureStep::kFatal:
        releaseFiles(p);
        fail(v.error);
        settle();
        return;
      case PictureStep::kPageStopped:
        releaseFiles(p);
        settle();
        return;
    }
  }

  // Once the page has failed, nothing more is said of single pictures.
  void giveUp(size_t i, const std::string& cause, bool forNow = false) {
    releaseFiles(pics_[i]);
    if (fatal_.empty()) giveUpOn(walk_, result_, pics_[i].url, cause, forNow);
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
    for (size_t i : ready_) releaseFiles(pics_[i]);
    for (const auto& [when, i] : retries_) releaseFiles(pics_[i]);
    ready_.clear();
    retries_.clear();
    walk_.cancelAll();
  }

  const std::string& filepath_;
  const PageWalk& walk_;
  PageResult* result_;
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

PageResult downloadPage(const std::vector<Wanted>& pictures, const std::string& filepath,
                        const PageWalk& walk) {
  PageResult result;
  Page page(filepath, walk, &result);
  std::set<std::string> seen;  // a name is fetched once per page
  for (const Wanted& wanted : pictures) {
    const std::string& url = wanted.picURL;
    std::string name, cause;
    if (!decodeName(lastSegment(url), &name, &cause)) {
      giveUpOn(walk, &result, url, cause);
      continue;
    }
    if (!usableName(name)) continue;
    if (cause = unwritableName(name); !cause.empty()) {
      giveUpOn(walk, &result, url, cause);
      continue;
    }
    if (!seen.insert(name).second) {
      ++result.present;
      walk.report(PictureNews::kPresent, 1);
      continue;
    }
    page.add(Pic{url, wanted.md5, wanted.fileSize, name, filepath + "/" + name, {}, nullptr});
  }
  page.run();
  return result;
}

}  // namespace tagcrawl

/*
 * Runs downloadPage through scripted pages and checks what it asked for, what it counted and told,
 * and which files it left on disk. World::walk builds a PageWalk whose callbacks log each request
 * and keep the callback that is to receive its outcome. When the page then calls wait, one Step is
 * taken from the script; it looks up a kept request by picture name and completes it, or moves the
 * clock. The order of the script is therefore the order of events, and a step can answer only what
 * the page has already asked for. Most behaviour is covered by one table of rows, each run in a
 * directory and World of its own.
 */
#include "download/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "testing/files.h"

namespace tagcrawl {
namespace {

using Clock = std::chrono::steady_clock;
using F = http::Failure;

// The MD5 of "ABCDEFGH".
const std::string kMd5 = "4783e784b4fa2fba9e4d6502dbc64f8f";

// A GET the page started, and where its outcome goes.
struct FakeGet {
  std::string name;  // the last segment of its address
  http::Sink sink;
  std::function<void(http::Outcome)> done;
  // Set before `done` is called, so a cancelAll that the page makes from inside that callback does
  // not give the same GET a second outcome.
  bool over = false;
};

// A picture the page handed to the store.
struct FakeStore {
  // Carries the open descriptor and, if the file has one, its temporary path; storeAnswers takes
  // over both and closes the descriptor.
  Finished picture;
  std::function<void(StoreResult, std::string)> done;
  bool over = false;
};

// A picture the page handed to the copy thread.
struct FakeCopy {
  CopyJob job;
  std::function<void(CopyResult, Finished, std::string)> done;
  bool over = false;
};

// The world around one scripted page: the client, the store and the clock are fakes that log
// what the page asks of them; the files are real. Each time the page waits for an answer, the
// next step of the script runs: it answers a GET, answers for the store, or lets the time the
// page waits for pass. A page that waits with no step left throws.
struct World;
using Step = std::function<void(World&, Clock::time_point until)>;

struct World {
  // copyAnswers and openFiles build paths from it, so it must be set before a script with those
  // steps runs. A script without them can leave it empty.
  std::string dir;  // the page's
  std::vector<std::string> log;
  std::vector<std::string> errors;          // the lines for standard error
  std::map<PictureNews, int64_t> reported;  // how often each news of a picture was told
  int64_t waiting = 0;                      // the count of pictures waiting told last
  int64_t mostWaiting = 0;                  // and the largest told
  // Finished GETs stay in the list, so a picture asked for again has several entries under one
  // name and `over` tells them apart.
  std::vector<FakeGet> gets;
  std::vector<FakeStore> stores;
  std::vector<FakeCopy> copies;
  // Moves only when timePasses runs, so the pauses in the log are exact and the tests never sleep.
  Clock::time_point now{};
  std::deque<Step> script;
  std::string outputError;
  // Lets storePicture tell a picture handed over inside the GET's callback from one handed over
  // after the callback returned.
  bool answering = false;  // a GET's `done` runs
  // Raised and lowered by the page through comingToStore, and lowered by storeAnswers for each
  // picture it answers for. The two sides must balance to zero once the page has ended.
  int coming = 0;          // pictures on their way to the store, as the page counts them

  // With `otherQueries`, the page may hand pictures to the copy thread.
  PageWalk walk(size_t budget, bool otherQueries = false) {
    // The callbacks capture `this`, so the World has to stay in place and outlive the PageWalk
    // made from it.
    PageWalk w;
    if (otherQueries) {
      w.copyPicture = [this](CopyJob job,
                             std::function<void(CopyResult, Finished, std::string)> d) {
        // The name is logged before the job is moved into the list; after the move it could no
        // longer be relied on.
        log.push_back("copy " + job.name);
        copies.push_back({std::move(job), std::move(d)});
      };
      // Nothing to wake: the copy thread's answers come from the script.
      w.wakeCopier = [] {};
    }
    w.budget = budget;
    w.expectTransfers = [](size_t) {};
    w.startGet = [this](std::string url, http::Sink sink, std::function<void(http::Outcome)> done) {
      // The log shows the last segment of the address and then the headers in brackets. A plain
      // GET gives "get a.jpg", a resumed one "get a.jpg [Range: bytes=4-, If-Range: "e1"]", so a
      // row checks the resume headers by comparing the log alone.
      std::string line = "get " + url.substr(url.rfind('/') + 1);
      for (size_t i = 0; i < sink.headers.size(); ++i) {
        line += (i == 0 ? " [" : ", ") + sink.headers[i];
      }
      log.push_back(sink.headers.empty() ? line : line + "]");
      gets.push_back({url.substr(url.rfind('/') + 1), std::move(sink), std::move(done)});
    };
    w.cancelAll = [this] {
      log.push_back("cancel");
      http::Outcome cancelled;
      cancelled.cancelled = true;
      cancelled.failure = F::kTransient;
      cancelled.cause = "cancelled";
      // The cancelled outcomes are delivered before cancelAll returns. Each GET still open is
      // marked over first and then gets exactly one outcome; those already answered are skipped.
      for (FakeGet& g : gets) {
        if (!std::exchange(g.over, true)) g.done(cancelled);
      }
    };
    w.storePicture = [this](Finished f, std::function<void(StoreResult, std::string)> done) {
      // The suffix makes the route visible in the log. A picture without an MD5 is expected as
      // "store a.jpg from its GET", while one with an MD5 is expected as "store a.jpg", handed
      // over once the GET's callback has returned.
      log.push_back("store " + f.name + (answering ? " from its GET" : ""));
      stores.push_back({std::move(f), std::move(done)});
    };
    w.comingToStore = [this](int delta) { coming += delta; };
    w.now = [this] { return now; };
    w.time = [] { return std::time_t{0}; };
    w.wait = [this](Inbox&, Clock::time_point until) {
      if (script.empty()) throw std::logic_error("the page waits with nothing scripted");
      // The step is taken off the script before it runs, so each call of wait uses up exactly one
      // step, including those such as openFiles that answer nothing.
      Step step = std::move(script.front());
      script.pop_front();
      step(*this, until);
    };
    w.outputError = [this] { return outputError; };
    w.printError = [this](std::string_view line) { errors.emplace_back(line); };
    w.report = [this](PictureNews news, int64_t count) {
      // News of waiting pictures carries the present count and replaces the last one; the other
      // news carries an increment and is added up. Adding both alike would make `waiting` wrong as
      // soon as a picture left the queue.
      if (news == PictureNews::kWaiting) {
        waiting = count;
        // The peak is kept because the present count is back at zero by the end, which would hide
        // that a picture had waited at all.
        mostWaiting = std::max(mostWaiting, count);
      } else {
        reported[news] += count;
      }
    };
    return w;
  }

  FakeGet& get(const std::string& name) {
    // Searched from the newest, passing over finished GETs, so after a retry the step answers the
    // attempt now in flight.
    for (auto g = gets.rbegin(); g != gets.rend(); ++g) {
      if (g->name == name && !g->over) return *g;
    }
    throw std::logic_error("no GET of " + name + " in flight");
  }
};

// `retryAfter` is the header's text. In the first row "7" makes the second pause 7000ms, where
// doubling the first pause of 1000ms would have given 2000ms.
http::Response status(long code, std::string retryAfter = "") {
  http::Response r;
  r.status = code;
  r.retryAfter = std::move(retryAfter);
  return r;
}

// A 200 of `length` bytes with the ETag `etag`.
http::Response whole(long long length, std::string etag = "") {
  // The length is what the answer promises, not what is sent: a cut transfer pairs whole(8) with
  // the four bytes "ABCD".
  http::Response r = status(200);
  r.contentLength = length;
  r.etag = std::move(etag);
  return r;
}

// A 206 with the bytes from `first` to `last` of `total`.
http::Response rest(int first, int last, int total, std::string etag = "") {
  http::Response r = status(206);
  r.contentRange =
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
  // `last` is inclusive, hence the one added: rest(4, 7, 8) says "bytes 4-7/8" and has a length of
  // 4.
  r.contentLength = last - first + 1;
  r.etag = std::move(etag);
  return r;
}

// The GET of `name` gets `response` and `body`; then it ends whole or, when `failure` is set,
// fails with `cause` (before any answer when `response` has no status).
Step answer(std::string name, http::Response response, std::string body = "", F failure = F::kNone,
            std::string cause = "") {
  // Captured by value, because the step runs long after the arguments of this call are gone, and
  // the table's steps are copied into each World's script.
  return [=](World& w, Clock::time_point) {
    FakeGet& g = w.get(name);
    g.over = true;
    http::Outcome o;
    o.response = response;
    if (response.status != 0) {
      // The sink sees the status and headers before the body, and no body if it refuses them. A
      // false from either call means that the sink stopped the transfer.
      o.stoppedBySink = !g.sink.begin(response) || (!body.empty() && !g.sink.write(body));
    }
    // A transfer the sink stopped is not ok, yet gets no failure, cause or error text here:
    // `stoppedBySink` alone tells the page what happened.
    o.ok = !o.stoppedBySink && failure == F::kNone;
    if (!o.ok && !o.stoppedBySink) {
      o.failure = failure;
      o.cause = cause;
      o.error = "Get \"https://h/" + name + "\": " + cause;
    }
    w.answering = true;
    g.done(std::move(o));
    w.answering = false;
  };
}

Step cut(std::string name, F failure, std::string cause, http::Response response = {},
         std::string body = "") {
  // With whole(8) and "ABCD" the sink receives four of the eight promised bytes before the
  // failure, which leaves a partial file for the next GET to go on from at byte 4.
  return answer(std::move(name), std::move(response), std::move(body), failure, std::move(cause));
}

// The store answers for `name` as the real one does: `result`, unless the page abandoned the
// picture; a stored file is put under its name, any other removed.
Step storeAnswers(std::string name, StoreResult result, std::string error = "") {
  return [=](World& w, Clock::time_point) {
    for (FakeStore& s : w.stores) {
      if (s.picture.name != name || s.over) continue;
      s.over = true;
      Finished& f = s.picture;
      // The flag is read when the store answers, not when the picture was handed over. A row can
      // thus script kStored for a picture and still expect it not stored, because the page failed
      // in between and abandoned it.
      StoreResult r = f.abandon->load() ? StoreResult::kAbandoned : result;
      if (r == StoreResult::kStored && f.tempPath.empty()) {
        // An empty temporary path means that the file has no name yet. It gets one through its
        // descriptor's entry under /proc, so the descriptor must stay open until the link is made.
        std::string unnamed = "/proc/self/fd/" + std::to_string(f.fd);
        ::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, f.finalPath.c_str(), AT_SYMLINK_FOLLOW);
      } else if (r == StoreResult::kStored) {
        std::filesystem::rename(f.tempPath, f.finalPath);
      } else if (!f.tempPath.empty()) {
        std::filesystem::remove(f.tempPath);
      }
      ::close(f.fd);
      --w.coming;  // as the store counts off each picture it is done with
      s.done(r, r == StoreResult::kFailed ? error : "");
      return;
    }
    throw std::logic_error("no picture " + name + " in the store");
  };
}

// The copy thread answers for `name`: kCopied with a file of its own holding `bytes`.
Step copyAnswers(std::string name, CopyResult result, std::string bytes = "",
                 std::string error = "") {
  return [=](World& w, Clock::time_point) {
    for (FakeCopy& c : w.copies) {
      if (c.job.name != name || c.over) continue;
      c.over = true;
      Finished f;
      // For the other results the page gets a default Finished, with no file behind it.
      if (result == CopyResult::kCopied) {
        // The copy gets a name in the page's own directory, so one that the page fails to store or
        // remove shows up when the row compares the files left.
        f.tempPath = w.dir + "/.copy-" + name;
        f.fd = ::open(f.tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ::write(f.fd, bytes.data(), bytes.size());
      }
      c.done(result, std::move(f), error);
      return;
    }
    throw std::logic_error("no picture " + name + " with the copy thread");
  };
}

// The time the page waits for passes.
Step timePasses() {
  return [](World& w, Clock::time_point until) {
    // Measured before the clock moves, as the difference would be zero afterwards. The clock then
    // lands exactly on `until`, the moment the page asked to be woken.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - w.now).count();
    w.log.push_back("wait " + std::to_string(ms) + "ms");
    w.now = until;
  };
}

// Logs how many of the process's descriptors are open on files in the page's directory; the
// page waits on.
Step openFiles() {
  return [](World& w, Clock::time_point) {
    int open = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // The error code keeps a descriptor that closes during the listing from throwing; it is just
      // not counted.
      auto target = std::filesystem::read_symlink(fd.path(), error).string();
      // The slash at the end keeps directory "1" from matching files in "10" and leaves out
      // descriptors on the directory itself. Files without a name still count, since Linux shows
      // them under the directory they were made in.
      if (!error && target.rfind(w.dir + "/", 0) == 0) ++open;
    }
    w.log.push_back("open files " + std::to_string(open));
  };
}

// The MD5 decides the route. With one, the rows expect the picture to be looked for in other
// queries, where there are any, and its digest to be checked; without one, it is fetched at once.
Wanted picture(const std::string& name, std::string md5 = "",
               std::optional<int64_t> fileSize = std::nullopt) {
  return {"https://h/" + name, std::move(md5), fileSize};
}

// Every file in `dir`, with what it holds.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The listing includes names that begin with a dot, so a forgotten ".a.jpg.part" fails the
    // comparison.
    files[entry.path().filename().string()] = readFile(entry.path().string());
  }
  return files;
}

class PageWalkTest : public TempDirTest {};

// Long for its table of scripted pages alone.
TEST_F(PageWalkTest, ScriptedPages) {
  const struct {
    const char* name;
    std::vector<Wanted> pictures;
    // A picture in the store still takes up a place, but one waiting for a retry does not. With a
    // budget of 1, b.jpg is asked for after a.jpg is stored, and c.jpg as soon as b.jpg is
    // refused.
    size_t budget = 4;
    bool otherQueries = false;  // the site has other query directories to copy from
    std::map<std::string, std::string> before = {};  // files in the directory at the start
    std::vector<Step> script;
    // Compared whole and in order, so an extra request fails the row just as a missing one does.
    std::vector<std::string> log;
    int64_t stored = 0;
    // Copied pictures are counted in `stored` too: the row with one copy and one download expects
    // 2 stored and 1 copied.
    int64_t copied = 0;
    int64_t present = 0;
    std::vector<std::string> givenUp = {};  // causes
    std::vector<std::string> errors = {};   // the lines for standard error
    int64_t mostWaiting = 0;  // the most pictures told waiting for another attempt at once
    std::string fatal = "";
    // A row that leaves this out expects an empty directory, with no partial or temporary file
    // remaining.
    std::map<std::string, std::string> after = {};  // files in the directory at the end
  } cases[] = {
      {.name = "refusals are asked for again, the pause doubling, Retry-After lengthening it",
       .pictures = {picture("a.jpg")},
       .script = {answer("a.jpg", status(503)), timePasses(), answer("a.jpg", status(503, "7")),
                  timePasses(), answer("a.jpg", whole(4), "AAAA"),
                  storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"get a.jpg", "wait 1000ms", "get a.jpg", "wait 7000ms", "get a.jpg",
               "store a.jpg from its GET"},
       .stored = 1,
       .mostWaiting = 1,
       .after = {{"a.jpg", "AAAA"}}},
      {.name = "a final refusal twice gives the picture up and the page goes on",
       .pictures = {picture("a.jpg"), picture("b.jpg")},
       .script = {answer("a.jpg", status(404)), answer("b.jpg", whole(2), "BB"),
                  storeAnswers("b.jpg", StoreResult::kStored), timePasses(),
                  answer("a.jpg", status(404))},
       .log = {"get a.jpg", "get b.jpg", "store b.jpg from its GET", "wait 1000ms", "get a.jpg"},
       .stored = 1,
       .givenUp = {"status 404 after 2 attempts"},
       .errors = {"giving up on \"https://h/a.jpg\": status 404 after 2 attempts"},
       .mostWaiting = 1,
       .after = {{"b.jpg", "BB"}}},
      {.name = "a fatal failure cancels every other transfer and drops the waiting pictures",
       .pictures = {picture("a.jpg"), picture("b.jpg"), picture("c.jpg"), picture("d.jpg")},
       .budget = 3,
       .script = {answer("b.jpg", status(503)), cut("a.jpg", F::kFatal, "SSL certificate problem")},
       .log = {"get a.jpg", "get b.jpg", "get c.jpg", "get d.jpg", "cancel"},
       .mostWaiting = 1,
       .fatal = "Get \"https://h/a.jpg\": SSL certificate problem"},
      {.name = "a picture in the store when the page fails is abandoned",
       .pictures = {picture("a.jpg", kMd5, 8), picture("b.jpg")},
       .script = {answer("a.jpg", whole(8), "ABCDEFGH"), cut("b.jpg", F::kFatal, "out of memory"),
                  storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"get a.jpg", "get b.jpg", "store a.jpg", "cancel"},
       .fatal = "Get \"https://h/b.jpg\": out of memory"},
      {.name = "a name the store finds too long is given up",
       .pictures = {picture("a.jpg")},
       .script = {answer("a.jpg", whole(4), "AAAA"),
                  storeAnswers("a.jpg", StoreResult::kNameTooLong)},
       .log = {"get a.jpg", "store a.jpg from its GET"},
       .givenUp = {"file name too long"},
       .errors = {"giving up on \"https://h/a.jpg\": file name too long"}},
      {.name = "a store that fails ends the page",
       .pictures = {picture("a.jpg"), picture("b.jpg")},
       .script = {answer("a.jpg", whole(4), "AAAA"),
                  storeAnswers("a.jpg", StoreResult::kFailed, "sync a.jpg: Input/output error")},
       .log = {"get a.jpg", "get b.jpg", "store a.jpg from its GET", "cancel"},
       .fatal = "sync a.jpg: Input/output error"},
      {.name = "a wrong digest drops the body and asks again",
       .pictures = {picture("a.jpg", kMd5, 8)},
       .script = {answer("a.jpg", whole(8, "\"e1\""), "ABCDEFGX"), timePasses(),
                  answer("a.jpg", whole(8), "ABCDEFGH"),
                  storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"get a.jpg", "wait 1000ms", "get a.jpg", "store a.jpg"},
       .stored = 1,
       .mostWaiting = 1,
       .after = {{"a.jpg", "ABCDEFGH"}}},
      {.name = "a cut body is kept, and the next GET asks for the rest",
       .pictures = {picture("a.jpg", kMd5, 8)},
       .script = {cut("a.jpg", F::kTransient, "reset", whole(8, "\"e1\""), "ABCD"), openFiles(),
                  timePasses(), openFiles(), answer("a.jpg", rest(4, 7, 8, "\"e1\""), "EFGH"),
                  storeAnswers("a.jpg", StoreResult::kStored)},
       // While it waits, the picture holds no descriptor.
       .log = {"get a.jpg", "open files 0", "wait 1000ms",
               "get a.jpg [Range: bytes=4-, If-Range: \"e1\"]", "open files 1", "store a.jpg"},
       .stored = 1,
       .mostWaiting = 1,
       .after = {{"a.jpg", "ABCDEFGH"}}},
      {.name = "a picture without an MD5 goes from its GET to the store, after a cut and a resume",
       .pictures = {picture("a.jpg")},
       .script = {cut("a.jpg", F::kTransient, "reset", whole(8, "\"e1\""), "ABCD"), timePasses(),
                  answer("a.jpg", rest(4, 7, 8, "\"e1\""), "EFGH"),
                  storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"get a.jpg", "wait 1000ms", "get a.jpg [Range: bytes=4-, If-Range: \"e1\"]",
               "store a.jpg from its GET"},
       .stored = 1,
       .mostWaiting = 1,
       .after = {{"a.jpg", "ABCDEFGH"}}},
      {.name = "a rest shorter than its range goes to the page, which asks for the whole again",
       .pictures = {picture("a.jpg")},
       .script = {cut("a.jpg", F::kTransient, "reset", whole(8, "\"e1\""), "ABCD"), timePasses(),
                  answer("a.jpg", rest(4, 7, 8, "\"e1\""), "EF"), timePasses(),
                  answer("a.jpg", whole(8, "\"e1\""), "ABCDEFGH"),
                  storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"get a.jpg", "wait 1000ms", "get a.jpg [Range: bytes=4-, If-Range: \"e1\"]",
               "wait 2000ms", "get a.jpg", "store a.jpg from its GET"},
       .stored = 1,
       .mostWaiting = 1,
       .after = {{"a.jpg", "ABCDEFGH"}}},
      {.name = "a partial file an earlier run left is gone on from",
       .pictures = {picture("a.jpg", kMd5, 8)},
       .before = {{".a.jpg.part", "ABCD"}},
       .script = {answer("a.jpg", rest(4, 7, 8), "EFGH"),
                  storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"get a.jpg [Range: bytes=4-]", "store a.jpg"},
       .stored = 1,
       .after = {{"a.jpg", "ABCDEFGH"}}},
      {.name = "a picture present is not asked for, and its partial file goes",
       .pictures = {picture("a.jpg", kMd5, 8), picture("b.jpg")},
       .before = {{"a.jpg", ""}, {".a.jpg.part", "ABCD"}},
       .script = {answer("b.jpg", whole(1), "B"), storeAnswers("b.jpg", StoreResult::kStored)},
       .log = {"get b.jpg", "store b.jpg from its GET"},
       .stored = 1,
       .present = 1,
       .after = {{"a.jpg", ""}, {"b.jpg", "B"}}},
      {.name = "a partial file that holds the whole picture is stored without a GET",
       .pictures = {picture("a.jpg", kMd5, 8)},
       .before = {{".a.jpg.part", "ABCDEFGH"}},
       .script = {storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"store a.jpg"},
       .stored = 1,
       .after = {{"a.jpg", "ABCDEFGH"}}},
      {.name = "a partial file stays for a later run when the page fails",
       .pictures = {picture("a.jpg", kMd5, 8), picture("b.jpg")},
       .script = {cut("a.jpg", F::kTransient, "reset", whole(8, "\"e1\""), "ABCD"),
                  cut("b.jpg", F::kFatal, "out of memory")},
       .log = {"get a.jpg", "get b.jpg", "cancel"},
       .mostWaiting = 1,
       .fatal = "Get \"https://h/b.jpg\": out of memory",
       .after = {{".a.jpg.part", "ABCD"}}},
      {.name = "the budget holds a picture back while another is in the store",
       .pictures = {picture("a.jpg"), picture("b.jpg"), picture("c.jpg")},
       .budget = 1,
       .script = {answer("a.jpg", whole(1), "A"), storeAnswers("a.jpg", StoreResult::kStored),
                  answer("b.jpg", status(503)), answer("c.jpg", whole(1), "C"),
                  storeAnswers("c.jpg", StoreResult::kStored), timePasses(),
                  answer("b.jpg", whole(1), "B"), storeAnswers("b.jpg", StoreResult::kStored)},
       .log = {"get a.jpg", "store a.jpg from its GET", "get b.jpg", "get c.jpg",
               "store c.jpg from its GET", "wait 1000ms", "get b.jpg", "store b.jpg from its GET"},
       .stored = 3,
       .mostWaiting = 1,
       .after = {{"a.jpg", "A"}, {"b.jpg", "B"}, {"c.jpg", "C"}}},
      {.name = "a picture another query holds is copied and stored, its partial file removed",
       .pictures = {picture("a.jpg", kMd5, 8), picture("b.jpg", kMd5, 8)},
       .otherQueries = true,
       .before = {{".a.jpg.part", "ABCD"}},
       .script = {copyAnswers("a.jpg", CopyResult::kCopied, "ABCDEFGH"),
                  copyAnswers("b.jpg", CopyResult::kNotFound),
                  storeAnswers("a.jpg", StoreResult::kStored),
                  answer("b.jpg", whole(8), "ABCDEFGH"),
                  storeAnswers("b.jpg", StoreResult::kStored)},
       .log = {"copy a.jpg", "copy b.jpg", "store a.jpg", "get b.jpg", "store b.jpg"},
       .stored = 2,
       .copied = 1,
       .after = {{"a.jpg", "ABCDEFGH"}, {"b.jpg", "ABCDEFGH"}}},
      {.name = "a picture without an MD5 is fetched, not looked for",
       .pictures = {picture("a.jpg")},
       .otherQueries = true,
       .script = {answer("a.jpg", whole(1), "A"), storeAnswers("a.jpg", StoreResult::kStored)},
       .log = {"get a.jpg", "store a.jpg from its GET"},
       .stored = 1,
       .after = {{"a.jpg", "A"}}},
      {.name = "a copy that cannot be written ends the page; a copy made meanwhile goes",
       .pictures = {picture("a.jpg", kMd5, 8), picture("b.jpg", kMd5, 8), picture("c.jpg")},
       .otherQueries = true,
       .script = {copyAnswers("a.jpg", CopyResult::kFailed, "",
                              "write a.jpg: No space left on device"),
                  copyAnswers("b.jpg", CopyResult::kCopied, "ABCDEFGH")},
       .log = {"copy a.jpg", "copy b.jpg", "get c.jpg", "cancel"},
       .fatal = "write a.jpg: No space left on device"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory for each row keeps the files of one from being taken for present or partial
    // pictures by the next.
    const std::string dir = dir_ + "/" + std::to_string(n++);
    std::filesystem::create_directory(dir);
    for (const auto& [name, bytes] : c.before) {
      // The stream is a temporary, closed at the end of the statement, so the bytes are in the
      // file before the page looks.
      std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    }
    World world;
    world.dir = dir;
    world.script.assign(c.script.begin(), c.script.end());
    PageResult result;
    const PageWalk walk = world.walk(c.budget, c.otherQueries);
    try {
      result = downloadPage(c.pictures, dir, walk);
    } catch (const std::logic_error& e) {
      // The script ran out or named a request that was not there. The row's other checks are
      // skipped, as there is no result to compare, and the next row still runs.
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(world.log, c.log) << c.name;
    // Steps left over mean that the page ended before the script did.
    EXPECT_TRUE(world.script.empty()) << c.name;
    EXPECT_EQ(result.stored, c.stored) << c.name;
    EXPECT_EQ(result.copied, c.copied) << c.name;
    EXPECT_EQ(result.present, c.present) << c.name;
    std::vector<std::string> givenUp;
    for (const GivenUp& g : result.givenUp) givenUp.push_back(g.cause);
    EXPECT_EQ(givenUp, c.givenUp) << c.name;
    EXPECT_EQ(world.errors, c.errors) << c.name;
    // Each picture's end is told once, as it is counted; none waits at the end.
    int64_t forNow = 0;
    // `forNow` counts as 0 or 1, so the sum splits the pictures given up into those for now and,
    // by subtraction below, those for good.
    for (const GivenUp& g : result.givenUp) forNow += g.forNow;
    const std::map<PictureNews, int64_t> told = {
        {PictureNews::kStored, result.stored},
        {PictureNews::kCopied, result.copied},
        {PictureNews::kPresent, result.present},
        {PictureNews::kGivenUpForNow, forNow},
        {PictureNews::kGivenUpForGood, static_cast<int64_t>(result.givenUp.size()) - forNow}};
    for (const auto& [news, count] : told) {
      // Looking up news that was never told yields zero, so this also catches a count in the
      // result that the page failed to report.
      EXPECT_EQ(world.reported[news], count) << c.name << ": news " << static_cast<int>(news);
    }
    EXPECT_EQ(world.waiting, 0) << c.name;
    EXPECT_EQ(world.mostWaiting, c.mostWaiting) << c.name;
    EXPECT_EQ(result.fatal, c.fatal) << c.name;
    EXPECT_EQ(filesIn(dir), c.after) << c.name;
    // Else the store would wait for pictures that never come.
    EXPECT_EQ(world.coming, 0) << c.name;
  }
}

// A picture stored while standard output cannot be written is counted, and the page ends.
TEST_F(PageWalkTest, AnAnnouncementThatCannotBeWrittenEndsThePage) {
  World world;
  world.outputError = "writing standard output: Broken pipe";
  world.script = {answer("a.jpg", whole(1), "A"), storeAnswers("a.jpg", StoreResult::kStored)};
  // A budget of 1 holds b.jpg back until a.jpg is stored; its absence from the log then shows that
  // the page stopped instead of going on.
  const PageWalk walk = world.walk(1);
  PageResult result = downloadPage({picture("a.jpg"), picture("b.jpg")}, dir_, walk);
  EXPECT_EQ(world.log,
            (std::vector<std::string>{"get a.jpg", "store a.jpg from its GET", "cancel"}));
  // The store had already put the file under its name when the output error came to light, so the
  // picture counts although the page fails.
  EXPECT_EQ(result.stored, 1);
  EXPECT_EQ(result.fatal, world.outputError);
}

}  // namespace
}  // namespace tagcrawl

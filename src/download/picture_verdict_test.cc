/*
 * Checks, without network or disk, what becomes of a picture after a GET and after the store's
 * answer. Small builders make the result of a GET, and stopped and with alter it, so that a case
 * reads as one expression. The judge helper turns such a result into an Attempt and asks for the
 * file step first and the verdict second, as the page does. The first table sets both answers and
 * the count of failures, the second whether a give-up may pass by itself, and the third how the
 * store's results are read.
 */
#include "download/picture_verdict.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

using std::chrono::seconds;
using Step = PictureStep;

// Got and Attempt hold only a pointer to the digest wanted, so these strings live at namespace
// scope and outlast the cases. This one stands for a picture without a digest to check.
const std::string kNone;
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// A GET as the verdict reads it: its transfer, the fields of its Attempt that it reads, and
// what the page found out of the file.
struct Got {
  http::Outcome o;
  // The status as the attempt recorded it, which is what the cause and its finality are taken
  // from; it stays 0 when no answer began.
  long status = 0;
  // Goes to finalStatus along with the status: a 416 to a ranged request is not final.
  bool ranged = false;
  bool storing = false;
  uint64_t bytes = 0;  // of the body, written to the file
  // This one ends the page, while the next three are only causes of a failed attempt. whyFailed
  // looks at cutShort first, then rangeError, then tooLong, and names the first that is set.
  std::string fileError;
  std::string tooLong;
  std::string rangeError;
  std::string cutShort;
  const std::string* md5 = &kNone;
  // Has an effect only when the body arrived; judge passes on no digest otherwise.
  std::string received;   // the body's digest
  std::string stepError;  // the file step's failure
  bool pageFailed = false;
};

void fill(const Got& g, Attempt* a) {
  a->md5 = g.md5;
  a->get.status = g.status;
  a->get.ranged = g.ranged;
  a->get.storing = g.storing;
  a->get.bodyBytes = g.bytes;
  a->get.fileError = g.fileError;
  a->get.tooLong = g.tooLong;
  a->get.rangeError = g.rangeError;
  a->get.cutShort = g.cutShort;
  // Comes last because bodyArrived is handed the Attempt and the fields above must be in place by
  // then.
  a->get.arrived = bodyArrived(g.o, *a);  // as endGet decides it at the GET's end
}

// An answer that came whole with `status`, its body dropped.
Got refused(long status, bool ranged = false, std::string retryAfter = "") {
  Got g;
  // A refusal is still a transfer that worked. With ok set, cut() is false, so the cause is the
  // status and not the transfer's own.
  g.o.ok = true;
  g.o.response.status = status;
  g.o.response.retryAfter = std::move(retryAfter);
  g.status = status;
  g.ranged = ranged;
  return g;
}

// A 200 whose body of `bytes` bytes went whole to the file, with the digest it had.
Got stored(uint64_t bytes, const std::string& md5 = kNone, std::string received = "") {
  Got g = refused(200);
  g.storing = true;
  // With 0 bytes the body does not count as arrived, and storing together with ok then leads to
  // the cause "empty body".
  g.bytes = bytes;
  // Keeps the address of the argument, so a caller must pass a string that outlives the Got, such
  // as the constants above, and never a temporary.
  g.md5 = &md5;
  g.received = std::move(received);
  return g;
}

// A transfer that failed on its own.
Got cutOff(http::Failure failure) {
  // Leaves ok and stoppedBySink at their defaults, which have to be false for cut() to hold.
  Got g;
  g.o.failure = failure;
  // The two texts differ so that a case shows which was used: error is the whole message that ends
  // a page, cause the short form for a retry or a give-up.
  g.o.error = "Get \"https://h/a.jpg\": boom";
  g.o.cause = "boom";
  return g;
}

// The file's side stopped the transfer.
Got stopped(Got g) {
  g.o.ok = false;
  // Keeps cut() false although ok is false. The cause is then the reason the file's side gave, or
  // the status, and o.cause is not consulted.
  g.o.stoppedBySink = true;
  return g;
}

template <typename Change>
Got with(Got g, Change change) {
  // The Got came by value, so the change touches this copy alone and builders can be nested.
  change(g);
  return g;
}

// The verdict on `g`, with the file step's findings as the page makes them; `step` gets the
// file step.
PictureVerdict judge(const Got& g, Tries* tries, FileStep* step) {
  Attempt a;
  fill(g, &a);
  FileAfterGet file;
  if (a.get.arrived) file.received = g.received;
  *step = afterGetStep(g.o, a, file.received);
  // Set only after the file step is chosen, since a step's failure is known after the step and
  // cannot influence the choice.
  file.stepError = g.stepError;
  // The clock stands at 0; the Retry-After used in the table is a number of seconds, so its pause
  // does not depend on the time.
  return judgeAttempt(g.o, a, file, g.pageFailed, tries, 0);
}

// Long for its table of cases alone.
TEST(PictureVerdictTest, WhatAnAttemptMeansForItsPicture) {
  using F = http::Failure;
  using File = FileStep;
  // The pauses follow the failures counted, this one included: 1 s after the first, 2 s after the
  // second, 4 s after the third, unless Retry-After asks for longer. A final status gives up at
  // its second failure, others at the fifth.
  const struct {
    const char* name;
    Got got;
    // What earlier attempts left behind; finalInAll counts those among them that ended in a final
    // status.
    Tries before = {};
    Step step;
    std::string cause = "";  // kAgain, kGiveUp
    std::string error = "";  // kFatal
    int pause = 0;           // seconds, for kAgain
    File file;               // the file step before the verdict
    // Equals before.failed where judgeAttempt returns ahead of spent: a picture handed over, an
    // error that ends the page, an unusable address or a stopped page costs no attempt.
    int failedAfter;         // tries.failed after the verdict
  } cases[] = {
      {.name = "a whole body with the digest wanted is stored",
       .got = stored(10, kMd5, kMd5),
       .step = Step::kHandToStore,
       .file = File::kLeave,
       .failedAfter = 0},
      {.name = "a whole body without a digest to check is stored",
       .got = stored(10),
       .step = Step::kHandToStore,
       .file = File::kLeave,
       .failedAfter = 0},
      {.name = "a whole body is stored even after the page failed: the store removes it",
       .got = with(stored(10), [](Got& g) { g.pageFailed = true; }),
       .step = Step::kHandToStore,
       .file = File::kLeave,
       .failedAfter = 0},
      {.name = "a wrong digest is asked for again",
       .got = stored(10, kMd5, kOther),
       .step = Step::kAgain,
       .cause = "md5 " + kOther + ", expected " + kMd5,
       .pause = 1,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "an empty body is asked for again",
       .got = stored(0),
       .step = Step::kAgain,
       .cause = "empty body",
       .pause = 1,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "a first 404 is asked for again",
       .got = refused(404),
       .step = Step::kAgain,
       .cause = "status 404",
       .pause = 1,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "a second 404 gives up",
       .got = refused(404),
       .before = {.failed = 1, .finalInAll = 1},
       .step = Step::kGiveUp,
       .cause = "status 404 after 2 attempts",
       .file = File::kDrop,
       .failedAfter = 2},
      {.name = "a 416 to a ranged request is not final",
       .got = refused(416, true),
       .before = {.failed = 1, .finalInAll = 1},
       .step = Step::kAgain,
       .cause = "status 416",
       .pause = 2,
       .file = File::kDrop,
       .failedAfter = 2},
      {.name = "Retry-After lengthens the pause",
       .got = refused(503, false, "7"),
       .step = Step::kAgain,
       .cause = "status 503",
       .pause = 7,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "a browser check gives up with what it is, not its page",
       .got = with(refused(403), [](Got& g) { g.o.response.browserCheck = true; }),
       .before = {.failed = 1, .finalInAll = 1},
       .step = Step::kGiveUp,
       .cause = "status 403: the site asks for a browser check (cf-mitigated: challenge) after 2 "
                "attempts",
       .file = File::kDrop,
       .failedAfter = 2},
      {.name = "the fifth failure gives up",
       .got = refused(503),
       .before = {.failed = 4, .finalInAll = 0},
       .step = Step::kGiveUp,
       .cause = "status 503 after 5 attempts",
       .file = File::kDrop,
       .failedAfter = 5},
      {.name = "a refusal whose body was too long to drop",
       .got = stopped(refused(404)),
       .step = Step::kAgain,
       .cause = "status 404",
       .pause = 1,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "a body beyond the picture's bound",
       .got = with(stopped(stored(0)),
                   [](Got& g) { g.tooLong = "body longer than the 5 bytes the listing gives"; }),
       .step = Step::kAgain,
       .cause = "body longer than the 5 bytes the listing gives",
       .pause = 1,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "a 206 that does not go on",
       .got = with(stopped(refused(206, true)),
                   [](Got& g) { g.rangeError = "range 5-9 asked from 10"; }),
       .step = Step::kAgain,
       .cause = "range 5-9 asked from 10",
       .pause = 1,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "a 206 whose whole body does not fit its Content-Range is not the picture",
       .got = with(stored(10, kMd5, kMd5),
                   [](Got& g) { g.rangeError = "206 body of 10 bytes for a range of 12"; }),
       .step = Step::kAgain,
       .cause = "206 body of 10 bytes for a range of 12",
       .pause = 1,
       .file = File::kDrop,
       .failedAfter = 1},
      {.name = "a body short of its length, though libcurl took it for whole, is cut",
       .got = with(stored(3, kMd5, kOther),
                   [](Got& g) { g.cutShort = "body of 3 bytes, the listing gives 6"; }),
       .step = Step::kAgain,
       .cause = "body of 3 bytes, the listing gives 6",
       .pause = 1,
       .file = File::kKeepOrDrop,
       .failedAfter = 1},
      {.name = "a body short of the listing's size whose MD5 matches is the picture",
       .got = with(stored(3, kMd5, kMd5),
                   [](Got& g) { g.cutShort = "body of 3 bytes, the listing gives 6"; }),
       .step = Step::kHandToStore,
       .file = File::kLeave,
       .failedAfter = 0},
      {.name = "a fifth body short of its length gives up",
       .got = with(stored(3),
                   [](Got& g) { g.cutShort = "body of 3 bytes, the Content-Length gives 6"; }),
       .before = {.failed = 4, .finalInAll = 0},
       .step = Step::kGiveUp,
       .cause = "body of 3 bytes, the Content-Length gives 6 after 5 attempts",
       .file = File::kKeepOrDrop,
       .failedAfter = 5},
      {.name = "a cut transfer keeps what the file holds",
       .got = cutOff(F::kTransient),
       .step = Step::kAgain,
       .cause = "boom",
       .pause = 1,
       .file = File::kKeepOrDrop,
       .failedAfter = 1},
      {.name = "a cut transfer after the body began",
       .got = with(cutOff(F::kTransient),
                   [](Got& g) {
                     // The answer had begun with a good status, yet the transfer failed on its
                     // own, so the cause is "boom" and not the status. Two failures before make
                     // this the third, hence the 4 s.
                     g.status = 200;
                     g.storing = true;
                     g.bytes = 10;
                   }),
       .before = {.failed = 2, .finalInAll = 0},
       .step = Step::kAgain,
       .cause = "boom",
       .pause = 4,
       .file = File::kKeepOrDrop,
       .failedAfter = 3},
      {.name = "an address that cannot be asked for gives up at once",
       .got = cutOff(F::kAddress),
       .step = Step::kGiveUp,
       .cause = "boom",
       .file = File::kKeepOrDrop,
       .failedAfter = 0},
      {.name = "a fatal failure ends the page",
       .got = cutOff(F::kFatal),
       .step = Step::kFatal,
       .error = "Get \"https://h/a.jpg\": boom",
       .file = File::kKeepOrDrop,
       .failedAfter = 0},
      {.name = "a file that cannot be written ends the page",
       .got = with(stopped(stored(10)),
                   [](Got& g) { g.fileError = "write /d/x: No space left on device"; }),
       .step = Step::kFatal,
       .error = "write /d/x: No space left on device",
       .file = File::kKeepOrDrop,
       .failedAfter = 0},
      {.name = "a file step that fails ends the page",
       .got = with(refused(404), [](Got& g) { g.stepError = "truncate /d/x: Input/output error"; }),
       .step = Step::kFatal,
       .error = "truncate /d/x: Input/output error",
       .file = File::kDrop,
       .failedAfter = 0},
      {.name = "a file step that fails after the file failed: the file's error ends the page",
       .got = with(stopped(stored(10)),
                   [](Got& g) {
                     // Both errors are set to show the order: judgeAttempt looks at the file's
                     // error before the step's, so the first thing that went wrong is the one
                     // told. The same error also makes the step keep or drop instead of drop.
                     g.fileError = "write /d/x: No space left on device";
                     g.stepError = "truncate /d/x: Input/output error";
                   }),
       .step = Step::kFatal,
       .error = "write /d/x: No space left on device",
       .file = File::kKeepOrDrop,
       .failedAfter = 0},
      {.name = "a cancelled transfer ends quietly",
       .got = with(cutOff(F::kFatal), [](Got& g) { g.o.cancelled = true; }),
       .step = Step::kPageStopped,
       .file = File::kKeepOrDrop,
       .failedAfter = 0},
      {.name = "after the page failed a refusal ends quietly",
       .got = with(refused(404), [](Got& g) { g.pageFailed = true; }),
       .step = Step::kPageStopped,
       .file = File::kDrop,
       .failedAfter = 0},
      {.name = "after the page failed a file step that fails ends quietly",
       .got = with(refused(404),
                   [](Got& g) {
                     // A page that has failed already has its error, and judgeAttempt returns
                     // before it looks at the step's, so the truncate error does not replace it
                     // and no attempt is counted.
                     g.pageFailed = true;
                     g.stepError = "truncate /d/x: Input/output error";
                   }),
       .step = Step::kPageStopped,
       .file = File::kDrop,
       .failedAfter = 0},
      {.name = "after the page failed an address failure ends quietly",
       .got = with(cutOff(F::kAddress), [](Got& g) { g.pageFailed = true; }),
       .step = Step::kPageStopped,
       .file = File::kKeepOrDrop,
       .failedAfter = 0},
  };
  for (const auto& c : cases) {
    // A copy, because judge counts the failed attempt in it and the table is const.
    Tries tries = c.before;
    FileStep file;
    PictureVerdict v = judge(c.got, &tries, &file);
    EXPECT_EQ(v.step, c.step) << c.name;
    EXPECT_EQ(v.cause, c.cause) << c.name;
    EXPECT_EQ(v.error, c.error) << c.name;
    // A pause has a meaning for kAgain alone, so the other cases leave it out of the table.
    if (c.step == Step::kAgain) {
      EXPECT_EQ(v.pause, seconds(c.pause)) << c.name;
    }
    EXPECT_EQ(file, c.file) << c.name;
    EXPECT_EQ(tries.failed, c.failedAfter) << c.name;
    // The event loop hands over exactly the pictures without an MD5 that the page would.
    Attempt a;
    // Filled afresh because judge keeps its own Attempt to itself.
    fill(c.got, &a);
    // The digest condition matters for a whole body whose MD5 matches: its verdict is
    // kHandToStore, yet the event loop must leave it to the page, which does the check. A whole
    // body without a digest goes straight over even when the page has failed, as straightToStore
    // knows nothing of that.
    EXPECT_EQ(straightToStore(c.got.o, a), c.step == Step::kHandToStore && c.got.md5->empty())
        << c.name;
  }
}

// A give-up says whether a later run may fare better: the rerun hint follows only those.
TEST(PictureVerdictTest, AGiveUpSaysWhetherItMayPassByItself) {
  using F = http::Failure;
  const struct {
    const char* name;
    Got got;
    // Each case starts one failure short of giving up, except the address, which needs no earlier
    // failure.
    Tries before = {};
    // Follows the last failure alone. After four 503s a 404 is the fifth failure and uses up the
    // budget, but as a final status it makes this false, although the four before it might have
    // passed.
    bool forNow;
  } cases[] = {
      {.name = "a fifth 503",
       .got = refused(503),
       .before = {.failed = 4, .finalInAll = 0},
       .forNow = true},
      {.name = "a fifth 429",
       .got = refused(429),
       .before = {.failed = 4, .finalInAll = 0},
       .forNow = true},
      {.name = "a fifth 408",
       .got = refused(408),
       .before = {.failed = 4, .finalInAll = 0},
       .forNow = true},
      {.name = "a fifth cut transfer",
       .got = cutOff(F::kTransient),
       .before = {.failed = 4, .finalInAll = 0},
       .forNow = true},
      {.name = "a fifth wrong digest",
       .got = stored(10, kMd5, kOther),
       .before = {.failed = 4, .finalInAll = 0},
       .forNow = true},
      {.name = "a fifth body beyond its bound",
       .got = with(stopped(stored(0)), [](Got& g) { g.tooLong = "body longer than 2 GiB"; }),
       .before = {.failed = 4, .finalInAll = 0},
       .forNow = true},
      {.name = "a second 404",
       .got = refused(404),
       .before = {.failed = 1, .finalInAll = 1},
       .forNow = false},
      {.name = "a second 410",
       .got = refused(410),
       .before = {.failed = 1, .finalInAll = 1},
       .forNow = false},
      {.name = "a 404 after four 503s",
       .got = refused(404),
       .before = {.failed = 4, .finalInAll = 0},
       .forNow = false},
      {.name = "an address that cannot be asked for", .got = cutOff(F::kAddress), .forNow = false},
  };
  for (const auto& c : cases) {
    Tries tries = c.before;
    // Needed for the call only; the first table checks the file steps.
    FileStep file;
    PictureVerdict v = judge(c.got, &tries, &file);
    // Stops the test here because forNow is false by default: a verdict of another kind would meet
    // the cases that expect false without having decided anything.
    ASSERT_EQ(v.step, Step::kGiveUp) << c.name;
    EXPECT_EQ(v.forNow, c.forNow) << c.name;
  }
  // Stands outside the table because this give-up comes from the store's answer and not from a
  // GET.
  EXPECT_FALSE(judgeStored(StoreResult::kNameTooLong, "", "").forNow) << "a name too long";
}

TEST(PictureVerdictTest, WhatTheStoreSaysMeansForThePicture) {
  const struct {
    const char* name;
    StoreResult result;
    // Matters to kStored alone: the picture keeps its step, and the text travels in error for the
    // page to end with.
    std::string outputError = "";
    Step step;
    std::string cause = "";
    std::string error = "";
  } cases[] = {
      {.name = "stored", .result = StoreResult::kStored, .step = Step::kStored},
      {.name = "stored but not announced",
       .result = StoreResult::kStored,
       .outputError = "writing standard output: Broken pipe",
       .step = Step::kStored,
       .error = "writing standard output: Broken pipe"},
      {.name = "a name too long is given up",
       .result = StoreResult::kNameTooLong,
       .step = Step::kGiveUp,
       .cause = "file name too long"},
      {.name = "a failure ends the page",
       .result = StoreResult::kFailed,
       .step = Step::kFatal,
       .error = "rename /d/x: Input/output error"},
      {.name = "removed with its page",
       .result = StoreResult::kAbandoned,
       .step = Step::kPageStopped},
  };
  for (const auto& c : cases) {
    // Every case gets the same store error, so the ones other than kFailed also show that it is
    // ignored: a plain kStored must come back with an empty error.
    PictureVerdict v = judgeStored(c.result, "rename /d/x: Input/output error", c.outputError);
    EXPECT_EQ(v.step, c.step) << c.name;
    EXPECT_EQ(v.cause, c.cause) << c.name;
    EXPECT_EQ(v.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace tagcrawl

#include "download/picture_verdict.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

using std::chrono::seconds;
using Step = PictureStep;

const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// An answer that came whole with `status`, its body dropped.
AttemptEnd refused(long status, bool ranged = false, std::string retryAfter = "") {
  AttemptEnd e;
  e.whole = true;
  e.status = status;
  e.ranged = ranged;
  e.retryAfter = std::move(retryAfter);
  return e;
}

// A 200 whose body of `held` bytes went whole to the file, with the digest it had.
AttemptEnd stored(uint64_t held, std::string md5 = "", std::string received = "") {
  AttemptEnd e = refused(200);
  e.storing = true;
  e.held = held;
  e.md5 = std::move(md5);
  e.received = std::move(received);
  return e;
}

// A transfer that failed on its own.
AttemptEnd cutOff(http::Failure failure) {
  AttemptEnd e;
  e.cut = true;
  e.failure = failure;
  e.error = "Get \"https://h/a.jpg\": boom";
  e.cause = "boom";
  return e;
}

template <typename Change>
AttemptEnd with(AttemptEnd e, Change change) {
  change(e);
  return e;
}

TEST(PictureVerdictTest, WhatAnAttemptMeansForItsPicture) {
  using F = http::Failure;
  const struct {
    const char* name;
    AttemptEnd end;
    Tries before;
    Step step;
    std::string message;
    int pause;  // seconds, for kAgain
    bool keep;
    int failedAfter;  // tries.failed after the verdict
  } cases[] = {
      {"a whole body with the digest wanted is stored",
       stored(10, kMd5, kMd5),
       {},
       Step::kStore,
       "",
       0,
       true,
       0},
      {"a whole body without a digest to check is stored",
       stored(10),
       {},
       Step::kStore,
       "",
       0,
       true,
       0},
      {"a whole body is stored even after the page failed: the store removes it",
       with(stored(10), [](AttemptEnd& e) { e.pageFailed = true; }),
       {},
       Step::kStore,
       "",
       0,
       true,
       0},
      {"a wrong digest is asked for again",
       stored(10, kMd5, kOther),
       {},
       Step::kAgain,
       "md5 " + kOther + ", expected " + kMd5,
       1,
       false,
       1},
      {"an empty body is asked for again", stored(0), {}, Step::kAgain, "empty body", 1, false, 1},
      {"a first 404 is asked for again", refused(404), {}, Step::kAgain, "status 404", 1, false, 1},
      {"a second 404 gives up",
       refused(404),
       {1, 1},
       Step::kGiveUp,
       "status 404 after 2 attempts",
       0,
       false,
       2},
      {"a 416 to a ranged request is not final",
       refused(416, true),
       {1, 1},
       Step::kAgain,
       "status 416",
       2,
       false,
       2},
      {"Retry-After lengthens the pause",
       refused(503, false, "7"),
       {},
       Step::kAgain,
       "status 503",
       7,
       false,
       1},
      {"the fifth failure gives up",
       refused(503),
       {4, 0},
       Step::kGiveUp,
       "status 503 after 5 attempts",
       0,
       false,
       5},
      {"a refusal whose body was too long to drop",
       with(refused(404), [](AttemptEnd& e) { e.whole = false; }),
       {},
       Step::kAgain,
       "status 404",
       1,
       false,
       1},
      {"a body beyond the picture's bound",
       with(stored(0),
            [](AttemptEnd& e) {
              e.whole = false;
              e.tooLong = "body longer than the 5 bytes the listing gives";
            }),
       {},
       Step::kAgain,
       "body longer than the 5 bytes the listing gives",
       1,
       false,
       1},
      {"a 206 that does not go on",
       with(refused(206, true),
            [](AttemptEnd& e) {
              e.whole = false;
              e.rangeError = "range 5-9 asked from 10";
            }),
       {},
       Step::kAgain,
       "range 5-9 asked from 10",
       1,
       false,
       1},
      {"a cut transfer keeps what the file holds",
       cutOff(F::kTransient),
       {},
       Step::kAgain,
       "boom",
       1,
       true,
       1},
      {"a cut transfer after the body began",
       with(cutOff(F::kTransient),
            [](AttemptEnd& e) {
              e.status = 200;
              e.storing = true;
              e.held = 10;
            }),
       {2, 0},
       Step::kAgain,
       "boom",
       4,
       true,
       3},
      {"an address that cannot be asked for gives up at once",
       cutOff(F::kAddress),
       {},
       Step::kGiveUp,
       "boom",
       0,
       true,
       0},
      {"a fatal failure ends the page",
       cutOff(F::kFatal),
       {},
       Step::kFatal,
       "Get \"https://h/a.jpg\": boom",
       0,
       true,
       0},
      {"a file that cannot be written ends the page",
       with(stored(10), [](AttemptEnd& e) { e.fileError = "write /d/x: No space left on device"; }),
       {},
       Step::kFatal,
       "write /d/x: No space left on device",
       0,
       true,
       0},
      {"a cancelled transfer ends quietly",
       with(cutOff(F::kFatal), [](AttemptEnd& e) { e.cancelled = true; }),
       {},
       Step::kEnd,
       "",
       0,
       true,
       0},
      {"after the page failed a refusal ends quietly",
       with(refused(404), [](AttemptEnd& e) { e.pageFailed = true; }),
       {},
       Step::kEnd,
       "",
       0,
       false,
       0},
      {"after the page failed an address failure ends quietly",
       with(cutOff(F::kAddress), [](AttemptEnd& e) { e.pageFailed = true; }),
       {},
       Step::kEnd,
       "",
       0,
       true,
       0},
  };
  for (const auto& c : cases) {
    Tries tries = c.before;
    PictureVerdict v = judgeAttempt(c.end, &tries, 0);
    EXPECT_EQ(v.step, c.step) << c.name;
    EXPECT_EQ(v.message, c.message) << c.name;
    if (c.step == Step::kAgain) {
      EXPECT_EQ(v.pause, seconds(c.pause)) << c.name;
    }
    if (c.step != Step::kStore) {
      EXPECT_EQ(v.keep, c.keep) << c.name;
    }
    EXPECT_EQ(tries.failed, c.failedAfter) << c.name;
  }
}

// A give-up says whether a later run may fare better: the rerun hint follows only those.
TEST(PictureVerdictTest, AGiveUpSaysWhetherItMayPassByItself) {
  using F = http::Failure;
  const struct {
    const char* name;
    AttemptEnd end;
    Tries before;
    bool forNow;
  } cases[] = {
      {"a fifth 503", refused(503), {4, 0}, true},
      {"a fifth 429", refused(429), {4, 0}, true},
      {"a fifth 408", refused(408), {4, 0}, true},
      {"a fifth cut transfer", cutOff(F::kTransient), {4, 0}, true},
      {"a fifth wrong digest", stored(10, kMd5, kOther), {4, 0}, true},
      {"a fifth body beyond its bound",
       with(stored(0),
            [](AttemptEnd& e) {
              e.whole = false;
              e.tooLong = "body longer than 2 GiB";
            }),
       {4, 0},
       true},
      {"a second 404", refused(404), {1, 1}, false},
      {"a second 410", refused(410), {1, 1}, false},
      {"a 404 after four 503s", refused(404), {4, 0}, false},
      {"an address that cannot be asked for", cutOff(F::kAddress), {}, false},
  };
  for (const auto& c : cases) {
    Tries tries = c.before;
    PictureVerdict v = judgeAttempt(c.end, &tries, 0);
    ASSERT_EQ(v.step, Step::kGiveUp) << c.name;
    EXPECT_EQ(v.forNow, c.forNow) << c.name;
  }
  EXPECT_FALSE(judgeStored(StoreResult::kNameTooLong, "", "").forNow) << "a name too long";
}

TEST(PictureVerdictTest, WhatTheStoreSaysMeansForThePicture) {
  const struct {
    const char* name;
    StoreResult result;
    std::string outputError;
    Step step;
    std::string message;
  } cases[] = {
      {"stored", StoreResult::kStored, "", Step::kStored, ""},
      {"stored but not announced", StoreResult::kStored, "writing standard output: Broken pipe",
       Step::kStored, "writing standard output: Broken pipe"},
      {"a name too long is given up", StoreResult::kNameTooLong, "", Step::kGiveUp,
       "file name too long"},
      {"a failure ends the page", StoreResult::kFailed, "", Step::kFatal,
       "rename /d/x: Input/output error"},
      {"removed with its page", StoreResult::kRemoved, "", Step::kEnd, ""},
  };
  for (const auto& c : cases) {
    PictureVerdict v = judgeStored(c.result, "rename /d/x: Input/output error", c.outputError);
    EXPECT_EQ(v.step, c.step) << c.name;
    EXPECT_EQ(v.message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace tagcrawl

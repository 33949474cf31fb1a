#include "retry/rules.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryTest, BackoffDoublesFromOneSecondUpToThirty) {
  const int refusals[] = {1, 2, 3, 4, 5, 6, 7, 50};
  // The sixth pause would be 32 s and is cut to 30 s; 50 refusals show that the doubling stops at
  // the cap.
  const int want[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < std::size(refusals); ++i) {
    EXPECT_EQ(retryPause(refusals[i], "", 0), seconds(want[i])) << refusals[i];
  }
}

TEST(RetryTest, RetryAfterOnlyLengthensThePause) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // At the third refusal our own pause is 4 s.
  struct {
    // The 20-digit value is capped by its length, before std::stoll could throw on it; 301 is
    // converted and then cut to 300.
    const char* header;
    milliseconds want;
  } cases[] = {
      {.header = "0", .want = seconds(4)},
      {.header = " 2 ", .want = seconds(4)},
      {.header = " 7 ", .want = seconds(7)},
      {.header = "120", .want = seconds(120)},
      {.header = "301", .want = seconds(300)},
      {.header = "99999999999999999999", .want = seconds(300)},
      {.header = "Sun, 06 Nov 1994 08:49:47 GMT", .want = seconds(10)},
      {.header = "Sunday, 06-Nov-94 08:50:37 GMT", .want = seconds(60)},
      {.header = "Sun Nov  6 08:49:40 1994", .want = seconds(4)},       // 3 s is shorter than ours
      {.header = "Sun, 06 Nov 1994 08:00:00 GMT", .want = seconds(4)},  // already past
      {.header = "Mon, 01 Jan 2001 00:00:00 GMT", .want = seconds(300)},
      {.header = "Sun, 06 Nov 1995 08:49:37 GMT", .want = seconds(300)},
      {.header = "-5", .want = seconds(4)},
      {.header = "soon", .want = seconds(4)},
      {.header = "1.5", .want = seconds(4)},
  };
  for (const auto& c : cases) EXPECT_EQ(retryPause(3, c.header, now), c.want) << c.header;
  // At the first refusal the floor is 1 s, and neither a past date nor 0 gets below it.
  EXPECT_EQ(retryPause(1, "Sun, 06 Nov 1994 08:00:00 GMT", now), seconds(1));
  EXPECT_EQ(retryPause(1, "0", now), seconds(1));
}

TEST(RetryTest, FinalStatusesAreTheClientErrorsThatStay) {
  for (long status : {400L, 401L, 403L, 404L, 410L, 418L, 451L, 499L}) {
    EXPECT_TRUE(finalStatus(status)) << status;
  }
  for (long status : {0L, 200L, 304L, 399L, 408L, 421L, 425L, 429L, 500L, 503L}) {
    EXPECT_FALSE(finalStatus(status)) << status;
  }
  // A 416 is about the range asked for, not the picture.
  EXPECT_TRUE(finalStatus(416, false));
  EXPECT_FALSE(finalStatus(416, true));
  EXPECT_TRUE(finalStatus(404, true));
}

TEST(RetryTest, TriesAreSpentByTheirBudget) {
  // Each row is a run of failed attempts, 'f' for a final refusal and '.' for any other, counted
  // against `budget`; the tries are spent at the attempt `spentAt` (from 1), 0 for not at all.
  struct {
    Budget budget;
    const char* run;
    int spentAt;
  } cases[] = {
      // A listing page: 8 in a row, or 2 final refusals in a row.
      {.budget = kPageBudget, .run = "....", .spentAt = 0},
      {.budget = kPageBudget, .run = ".....", .spentAt = 0},
      {.budget = kPageBudget, .run = "........", .spentAt = 8},
      {.budget = kPageBudget, .run = "ff", .spentAt = 2},
      {.budget = kPageBudget, .run = "f.f", .spentAt = 0},
      {.budget = kPageBudget, .run = "f.ff", .spentAt = 4},
      {.budget = kPageBudget, .run = ".......f", .spentAt = 8},
      // A picture: 5 in all, or 2 final refusals in all, not only in a row.
      {.budget = kPictureBudget, .run = "....", .spentAt = 0},
      {.budget = kPictureBudget, .run = ".....", .spentAt = 5},
      {.budget = kPictureBudget, .run = "........", .spentAt = 5},
      {.budget = kPictureBudget, .run = "ff", .spentAt = 2},
      {.budget = kPictureBudget, .run = "f.f", .spentAt = 3},
      {.budget = kPictureBudget, .run = "f.ff", .spentAt = 3},
      {.budget = kPictureBudget, .run = ".......f", .spentAt = 5},
  };
  for (const auto& c : cases) {
    Tries tries;
    int spentAt = 0;
    for (int i = 0; c.run[i] != '\0'; ++i) {
      if (spent(&tries, c.run[i] == 'f', c.budget) && spentAt == 0) spentAt = i + 1;
    }
    EXPECT_EQ(spentAt, c.spentAt) << c.run << " against " << c.budget.failed << " attempts";
  }
}

}  // namespace
}  // namespace tagcrawl

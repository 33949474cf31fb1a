#include "retry/rules.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryTest, BackoffDoublesFromOneSecondUpToThirty) {
  const int refusals[] = {1, 2, 3, 4, 5, 6, 7, 50};
  const int want[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < std::size(refusals); ++i) {
    EXPECT_EQ(retryPause(refusals[i], "", 0), seconds(want[i])) << refusals[i];
  }
}

TEST(RetryTest, RetryAfterOnlyLengthensThePause) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // At the third refusal our own pause is 4 s.
  struct {
    const char* header;
    milliseconds want;
  } cases[] = {
      {"0", seconds(4)},
      {" 2 ", seconds(4)},
      {" 7 ", seconds(7)},
      {"120", seconds(120)},
      {"301", seconds(300)},
      {"99999999999999999999", seconds(300)},
      {"Sun, 06 Nov 1994 08:49:47 GMT", seconds(10)},
      {"Sunday, 06-Nov-94 08:50:37 GMT", seconds(60)},
      {"Sun Nov  6 08:49:40 1994", seconds(4)},       // 3 s is shorter than ours
      {"Sun, 06 Nov 1994 08:00:00 GMT", seconds(4)},  // already past
      {"Mon, 01 Jan 2001 00:00:00 GMT", seconds(300)},
      {"Sun, 06 Nov 1995 08:49:37 GMT", seconds(300)},
      {"-5", seconds(4)},
      {"soon", seconds(4)},
      {"1.5", seconds(4)},
  };
  for (const auto& c : cases) EXPECT_EQ(retryPause(3, c.header, now), c.want) << c.header;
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

}  // namespace
}  // namespace tagcrawl

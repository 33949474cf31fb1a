#include "download/retry.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

TEST(PictureRetryTest, APictureIsSpentByItsAttemptsOrFinalRefusalsInAll) {
  // Each row is a run of failed attempts, 'f' for a final refusal and '.' for any other; the
  // picture is spent at the attempt `spentAt` (from 1), 0 for not at all.
  struct {
    const char* run;
    int spentAt;
  } cases[] = {
      {.run = "....", .spentAt = 0},
      {.run = ".....", .spentAt = 5},
      {.run = "........", .spentAt = 5},
      {.run = "ff", .spentAt = 2},
      // Final refusals count in all, not only in a row.
      {.run = "f.f", .spentAt = 3},
      {.run = "f.ff", .spentAt = 3},
      {.run = ".......f", .spentAt = 5},
  };
  for (const auto& c : cases) {
    Tries tries;
    int spentAt = 0;
    for (int i = 0; c.run[i] != '\0'; ++i) {
      if (pictureSpent(&tries, c.run[i] == 'f') && spentAt == 0) spentAt = i + 1;
    }
    EXPECT_EQ(spentAt, c.spentAt) << c.run;
  }
}

}  // namespace
}  // namespace tagcrawl

#include "http/stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tagcrawl::http {
namespace {

// A transfer's sink that records each write it gets, and refuses them once `refuse` is set.
struct Writer {
  std::vector<std::string> writes;
  bool refuse = false;
  std::function<bool(std::string_view)> write = [this](std::string_view piece) {
    if (refuse) return false;
    writes.emplace_back(piece);
    return true;
  };
  StageUser user{&write};
};

using Writes = std::vector<std::string>;

// Consecutive pieces of one transfer reach its sink in one write, when a piece of another
// transfer comes, when the next would not fit, or at a flush; a piece as large as the stage
// goes at once, after what was held before it.
TEST(StageTest, PiecesOfOneTransferGoOutTogether) {
  Stage stage(8);
  Writer a, b;
  EXPECT_TRUE(stage.put(a.user, "aa"));
  EXPECT_TRUE(stage.put(a.user, "bbb"));
  EXPECT_EQ(a.writes, Writes{});
  EXPECT_TRUE(stage.put(b.user, "x"));
  EXPECT_EQ(a.writes, Writes{"aabbb"});
  EXPECT_TRUE(stage.put(b.user, "yyyy"));
  EXPECT_TRUE(stage.put(b.user, "zzzz"));  // no room: the first five go out
  EXPECT_EQ(b.writes, Writes{"xyyyy"});
  EXPECT_TRUE(stage.put(b.user, "0123456789"));
  EXPECT_EQ(b.writes, (Writes{"xyyyy", "zzzz", "0123456789"}));
  EXPECT_TRUE(stage.put(a.user, "c"));
  stage.flush();
  stage.flush();  // nothing held: nothing written
  EXPECT_EQ(a.writes, (Writes{"aabbb", "c"}));
  EXPECT_EQ(stage.takeFailures(), 0u);
}

// A write refused while another transfer's piece comes fails the transfer whose bytes the
// stage held, not the one whose piece came; a refusal of its own bytes, at a flush or when a
// piece of its own finds no room, fails the transfer, and nothing more of it is taken.
TEST(StageTest, ARefusedWriteFailsTheTransferWhoseBytesItHeld) {
  Stage stage(8);
  Writer a, b;
  EXPECT_TRUE(stage.put(a.user, "aaa"));
  a.refuse = true;
  EXPECT_TRUE(stage.put(b.user, "bb"));
  EXPECT_TRUE(a.user.failed);
  EXPECT_FALSE(b.user.failed);
  EXPECT_EQ(stage.takeFailures(), 1u);
  EXPECT_EQ(stage.takeFailures(), 0u);
  EXPECT_FALSE(stage.put(a.user, "a"));
  EXPECT_TRUE(stage.put(b.user, "cc"));
  stage.flush();
  EXPECT_EQ(b.writes, Writes{"bbcc"});

  EXPECT_TRUE(stage.put(b.user, "dddd"));
  b.refuse = true;
  stage.flush();
  EXPECT_TRUE(b.user.failed);
  EXPECT_EQ(stage.takeFailures(), 1u);

  Writer c;
  EXPECT_TRUE(stage.put(c.user, "eeeee"));
  c.refuse = true;
  EXPECT_FALSE(stage.put(c.user, "ffff"));  // no room: its own bytes go out, and are refused
  EXPECT_TRUE(c.user.failed);
}

}  // namespace
}  // namespace tagcrawl::http

/*
 * Tests the tally against a real temporary directory and the hint as pure text. The first test
 * starts with a directory where the pattern takes just the run's own files, then adds one foreign
 * entry at a time. The second sets the exact wording for one and several files, for directories
 * that need quoting, and for a command that must be left out.
 */
#include "download/left_partials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/files.h"

namespace tagcrawl {
namespace {

using TallyLeftPartialsTest = TempDirTest;

// The files this run left are counted; `rm DIR/.*.part` is for them only when nothing else in
// the directory has a name that the pattern takes.
TEST_F(TallyLeftPartialsTest, CountsTheRunsFilesAndTellsWhetherThePatternTakesOthers) {
  const std::vector<PartialFileOfRun> ours = {{.name = ".a.jpg.part", .bytes = 5},
                                              {.name = ".b.jpg.part", .bytes = 0}};
  // The bytes expected below come from the list, not from the disk: 5 + 0 = 5, and the empty file
  // still counts as one.
  std::ofstream(dir_ + "/.a.jpg.part") << "12345";
  std::ofstream(dir_ + "/.b.jpg.part");
  std::ofstream(dir_ + "/c.jpg") << "a picture";
  std::ofstream(dir_ + "/c.jpg.part") << "not hidden: the pattern does not take it";
  LeftPartials left = tallyLeftPartials(dir_, ours);
  EXPECT_EQ(left.count, 2);
  EXPECT_EQ(left.bytes, 5u);
  EXPECT_TRUE(left.onlyThese);
  // Each name begins with a dot and ends in ".part", so the shell would take it, even "..part",
  // which is no picture's partial file. The last is a directory: the tally goes by names and not
  // by types.
  for (const char* other : {".notes.part", ".tagcrawl-abcdEF12.part", "..part", ".d.part"}) {
    const std::string path = dir_ + "/" + other;
    if (std::string(other) == ".d.part") {
      std::filesystem::create_directory(path);
    } else {
      std::ofstream(path) << "someone else's";
    }
    EXPECT_FALSE(tallyLeftPartials(dir_, ours).onlyThese) << other;
    EXPECT_EQ(tallyLeftPartials(dir_, ours).count, 2) << other;
    // Removed before the next round, so that each name has to clear onlyThese by itself.
    std::filesystem::remove(path);
  }
  // Nothing is listed and nothing can be read, and unreadable must not pass for empty.
  EXPECT_FALSE(tallyLeftPartials(dir_ + "/missing", {}).onlyThese);
}

TEST(LeftPartialsTest, FreeingHintNamesWhatTheyHoldAndHowToRemoveThem) {
  const struct {
    LeftPartials left;
    std::string dir;
    std::string want;
  } cases[] = {
      {.left = {.count = 12, .bytes = 43201331, .onlyThese = true},
       .dir = "/home/a/pictures/konachan/blue_sky",
       .want =
           " (12 partial files hold 41.2 MiB: rm /home/a/pictures/konachan/blue_sky/.*.part frees "
           "them)"},
      {.left = {.count = 1, .bytes = 700, .onlyThese = true},
       .dir = "/d",
       .want = " (1 partial file holds 700 B: rm /d/.*.part frees it)"},
      {.left = {.count = 2, .bytes = 2048, .onlyThese = true},
       .dir = "/my pictures/it's",
       .want = " (2 partial files hold 2.0 KiB: rm \"/my pictures/it's\"/.*.part frees them)"},
      {.left = {.count = 3, .bytes = 1, .onlyThese = true},
       .dir = "/a$b*",
       .want = " (3 partial files hold 1 B: rm '/a$b*'/.*.part frees them)"},
      {.left = {.count = 1, .bytes = 1, .onlyThese = true},
       .dir = "/it's $5",
       .want = " (1 partial file holds 1 B: rm '/it'\\''s $5'/.*.part frees it)"},
      // Other files that the pattern takes: what this run's hold, and no command.
      {.left = {.count = 2, .bytes = 2048, .onlyThese = false},
       .dir = "/d",
       .want = " (2 partial files this run kept hold 2.0 KiB)"},
      {.left = {.count = 1, .bytes = 700, .onlyThese = false},
       .dir = "/d",
       .want = " (1 partial file this run kept holds 700 B)"},
      {.left = {.count = 0, .bytes = 0, .onlyThese = true}, .dir = "/d", .want = ""},
  };
  // The first amount shows the rounding: 43201331 / 1048576 is 41.2 MiB.
  for (const auto& c : cases) EXPECT_EQ(freeingHint(c.left, c.dir), c.want) << c.dir;
}

}  // namespace
}  // namespace tagcrawl

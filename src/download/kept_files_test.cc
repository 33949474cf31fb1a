/*
 * Checks the rule for partial file names on plain strings, the counting on real entries in a
 * temporary directory, and the hint's exact text. The counting test gives entries of several kinds
 * fitting names, so that the name alone cannot decide what counts.
 */
#include "download/kept_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/files.h"

namespace tagcrawl {
namespace {

// The cases sit on the rule's edges: nothing or a single dot between the leading dot and the
// suffix, a missing leading dot, and text after the suffix.
TEST(KeptFilesTest, PartialFileNames) {
  const struct {
    const char* name;
    bool partial;
  } cases[] = {
      {.name = ".a.jpg.part", .partial = true},
      {.name = ".x.part", .partial = true},
      {.name = "..hidden.jpg.part", .partial = true},
      {.name = ".tagcrawl-abcdEF12.jpg.part",
       .partial = true},                                      // a picture's, not a temporary file's
      {.name = ".tagcrawl-abcdEF12.part", .partial = false},  // a run's temporary file
      {.name = ".part", .partial = false},
      {.name = "..part", .partial = false},
      {.name = "a.jpg.part", .partial = false},
      {.name = ".a.jpg", .partial = false},
      {.name = ".a.jpg.part~", .partial = false},
  };
  for (const auto& c : cases) EXPECT_EQ(partialFileName(c.name), c.partial) << c.name;
}

using KeptPartialFilesTest = TempDirTest;

// Only regular files of a single link count: what a run may go on from, and what removing
// frees.
TEST_F(KeptPartialFilesTest, CountsThePartialFilesARunMayGoOnFrom) {
  std::ofstream(dir_ + "/.a.jpg.part") << "12345";
  std::ofstream(dir_ + "/.b.jpg.part");  // empty: still kept
  std::ofstream(dir_ + "/.tagcrawl-abcdEF12.part") << "temporary";
  std::ofstream(dir_ + "/c.jpg") << "a picture";
  std::ofstream(dir_ + "/outside") << "someone else's";
  // This directory and the symbolic link below have fitting names and are turned down only by
  // their file type.
  std::filesystem::create_directory(dir_ + "/.d.jpg.part");
  std::filesystem::create_symlink("c.jpg", dir_ + "/.e.jpg.part");
  // Asserted, because without the link the count would still be 2 and the test would pass without
  // trying a file of two links.
  ASSERT_EQ(::link((dir_ + "/outside").c_str(), (dir_ + "/.f.jpg.part").c_str()), 0);
  KeptFiles kept = keptPartialFiles(dir_);
  // Only .a.jpg.part (5 bytes) and the empty .b.jpg.part are left.
  EXPECT_EQ(kept.count, 2);
  EXPECT_EQ(kept.bytes, 5u);
  KeptFiles none = keptPartialFiles(dir_ + "/missing");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.bytes, 0u);
}

// The amounts are rounded to one decimal from KiB up: 43201331 / 1048576 gives 41.2 MiB. The
// directories with a space, a quote, "$" or "*" must come out quoted, the plain ones bare.
TEST(KeptFilesTest, FreeingHintNamesWhatTheyHoldAndHowToRemoveThem) {
  const struct {
    KeptFiles kept;
    std::string dir;
    std::string want;
  } cases[] = {
      {.kept = {12, 43201331},
       .dir = "/home/a/pictures/konachan/blue_sky",
       .want =
           " (12 partial files hold 41.2 MiB: rm /home/a/pictures/konachan/blue_sky/.*.part frees "
           "them)"},
      {.kept = {1, 700},
       .dir = "/d",
       .want = " (1 partial file holds 700 B: rm /d/.*.part frees it)"},
      {.kept = {2, 2048},
       .dir = "/my pictures/it's",
       .want = " (2 partial files hold 2.0 KiB: rm '/my pictures/it'\\''s'/.*.part frees them)"},
      {.kept = {3, 1},
       .dir = "/a$b*",
       .want = " (3 partial files hold 1 B: rm '/a$b*'/.*.part frees them)"},
      {.kept = {0, 0}, .dir = "/d", .want = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(freeingHint(c.kept, c.dir), c.want) << c.dir;
}

}  // namespace
}  // namespace tagcrawl

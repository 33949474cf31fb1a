#include "download/kept_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/files.h"

namespace tagcrawl {
namespace {

TEST(KeptFilesTest, PartialFileNames) {
  const struct {
    const char* name;
    bool partial;
  } cases[] = {
      {".a.jpg.part", true},
      {".x.part", true},
      {"..hidden.jpg.part", true},
      {".tagcrawl-abcdEF12.jpg.part", true},  // a picture's, not a temporary file's
      {".tagcrawl-abcdEF12.part", false},     // a run's temporary file
      {".part", false},
      {"..part", false},
      {"a.jpg.part", false},
      {".a.jpg", false},
      {".a.jpg.part~", false},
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
  std::filesystem::create_directory(dir_ + "/.d.jpg.part");
  std::filesystem::create_symlink("c.jpg", dir_ + "/.e.jpg.part");
  ASSERT_EQ(::link((dir_ + "/outside").c_str(), (dir_ + "/.f.jpg.part").c_str()), 0);
  KeptFiles kept = keptPartialFiles(dir_);
  EXPECT_EQ(kept.count, 2);
  EXPECT_EQ(kept.bytes, 5u);
  KeptFiles none = keptPartialFiles(dir_ + "/missing");
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.bytes, 0u);
}

TEST(KeptFilesTest, FreeingHintNamesWhatTheyHoldAndHowToRemoveThem) {
  const struct {
    KeptFiles kept;
    std::string dir;
    std::string want;
  } cases[] = {
      {{12, 43201331},
       "/home/a/pictures/konachan/blue_sky",
       " (12 partial files hold 41.2 MiB: rm /home/a/pictures/konachan/blue_sky/.*.part frees "
       "them)"},
      {{1, 700}, "/d", " (1 partial file holds 700 B: rm /d/.*.part frees it)"},
      {{2, 2048},
       "/my pictures/it's",
       " (2 partial files hold 2.0 KiB: rm '/my pictures/it'\\''s'/.*.part frees them)"},
      {{3, 1}, "/a$b*", " (3 partial files hold 1 B: rm '/a$b*'/.*.part frees them)"},
      {{0, 0}, "/d", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(freeingHint(c.kept, c.dir), c.want) << c.dir;
}

}  // namespace
}  // namespace tagcrawl

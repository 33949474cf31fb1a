#include "download/run_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/file_registry.h"
#include "download/left_partials.h"
#include "download/store_thread.h"
#include "testing/run_files.h"

namespace tagcrawl {
namespace {

using RunDirTest = RunFilesTest;

TEST_F(RunDirTest, LeftoverTemporaryFilesGoAtStartHeldOnesStay) {
  std::string held;
  int fd = createTempFile(dir_, &held);
  ASSERT_GE(fd, 0);
  for (const char* name : {".tagcrawl-abcdEF12.part", ".tagcrawl-abc.part", "keep.jpg",
                           ".keep.jpg.part", ".tagcrawl-abcdEF12.part.jpg"}) {
    std::ofstream(dir_ + "/" + name) << "x";
  }
  removeStaleTempFiles(dir_);
  EXPECT_FALSE(exists(".tagcrawl-abcdEF12.part"));
  EXPECT_TRUE(std::filesystem::exists(held));
  for (const char* name :
       {".tagcrawl-abc.part", "keep.jpg", ".keep.jpg.part", ".tagcrawl-abcdEF12.part.jpg"}) {
    EXPECT_TRUE(exists(name)) << name;
  }
  removeFile(fd, held);
  EXPECT_FALSE(std::filesystem::exists(held));
}

// Once opened for the run, the download directory is reached through its descriptor: every
// step of a picture's file works in the directory the run began with, also when its path
// names another one meanwhile, and the paths given back still name files by the run's path.
// Opening it removes the stale temporary files and notes the partial files there: one that
// comes later is not gone on from, and the picture's own file empties it.
TEST_F(RunDirTest, TheRunsDirectoryIsReachedThroughItsDescriptor) {
  for (const char* name : {"present.jpg", ".tagcrawl-abcdEF12.part", ".old.jpg.part"}) {
    std::ofstream(dir_ + "/" + name) << "x";
  }
  ASSERT_TRUE(openDownloadDir(dir_));
  const std::string moved = dir_ + ".moved";
  ASSERT_EQ(::rename(dir_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  EXPECT_FALSE(std::filesystem::exists(moved + "/.tagcrawl-abcdEF12.part"));
  EXPECT_EQ(lookUp(dir_, "present.jpg"), 0);
  EXPECT_EQ(lookUp(dir_, "absent.jpg"), ENOENT);
  EXPECT_FALSE(tallyLeftPartials(dir_, {}).onlyThese);  // the run's directory holds .old.jpg.part
  std::ofstream(moved + "/.late.jpg.part") << "late";

  std::string part, temp;
  uint64_t size = 0;
  int fd = openPartialFile(dir_, "old.jpg", false, &part, &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(part, dir_ + "/.old.jpg.part");
  EXPECT_EQ(size, 1u);
  removeFile(fd, part);
  EXPECT_EQ(openPartialFile(dir_, "late.jpg", false, &part), -1);
  EXPECT_EQ(errno, ENOENT);
  fd = openPartialFile(dir_, "late.jpg", true, &part, &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(readFile(moved + "/.late.jpg.part"), "");
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  leaveOrRemove(fd, part);  // holds bytes: stays, and the run looks for it from now on
  fd = openPartialFile(dir_, "late.jpg", false, &part, &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 3u);
  removeFile(fd, part);
  fd = openPartialFile(dir_, "p.jpg", true, &part);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_EQ(storeAndWait(fd, part, dir_ + "/p.jpg"), StoreResult::kStored);
  fd = createTempFile(dir_, &temp);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(temp.rfind(dir_ + "/.tagcrawl-", 0), 0u) << temp;
  EXPECT_EQ(storeAndWait(fd, temp, dir_ + "/t.jpg"), StoreResult::kStored);
  fd = createUnnamedFile(dir_);
  const bool unnamed = fd >= 0;  // where the file system has unnamed files
  if (unnamed) {
    EXPECT_EQ(storeAndWait(fd, "", dir_ + "/u.jpg"), StoreResult::kStored);
  }

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(moved)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"p.jpg", "present.jpg", "t.jpg"};
  if (unnamed) want.push_back("u.jpg");
  EXPECT_EQ(names, want);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  std::filesystem::remove_all(moved);
}

}  // namespace
}  // namespace tagcrawl

#include "download/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/files.h"

namespace tagcrawl {
namespace {

using StoreTest = TempDirTest;

// The lock is taken per open file, so a second opening in this process stands for another run.
TEST_F(StoreTest, APartialFileIsHeldByOneAtATime) {
  std::string path, again;
  int fd = openPartialFile(dir_, "p.jpg", false, &path);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT);
  fd = openPartialFile(dir_, "p.jpg", true, &path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(path, dir_ + "/.p.jpg.part");
  int other = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  removeStaleTempFiles(dir_);  // not a temporary name: never touched
  EXPECT_EQ(openPartialFile(dir_, "p.jpg", true, &again), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(openPartialFile(dir_, std::string(251, 'n'), true, &again), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  releaseTempFile(fd, path);  // empty: removed
  EXPECT_FALSE(exists(".p.jpg.part"));
  ::close(other);

  fd = openPartialFile(dir_, "q.jpg", true, &path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  releaseTempFile(fd, path);  // holds bytes: stays, and is free for the next run
  EXPECT_TRUE(exists(".q.jpg.part"));
  fd = openPartialFile(dir_, "q.jpg", false, &path);
  EXPECT_GE(fd, 0);
  dropTempFile(fd, path);
  EXPECT_FALSE(exists(".q.jpg.part"));
}

TEST_F(StoreTest, LeftoverTemporaryFilesGoAtStartHeldOnesStay) {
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
  dropTempFile(fd, held);
  EXPECT_FALSE(std::filesystem::exists(held));
}

}  // namespace
}  // namespace tagcrawl

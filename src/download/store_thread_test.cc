#include "download/store_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "download/file_registry.h"
#include "testing/run_files.h"

namespace tagcrawl {
namespace {

using StoreThreadTest = RunFilesTest;

// An unnamed file is under no name until the store links it under the picture's; a name
// taken meanwhile is replaced as a rename would, and nothing else is left of it.
TEST_F(StoreThreadTest, AnUnnamedFileGetsOnlyThePicturesName) {
  const std::string path = dir_ + "/u.jpg";
  int fd = createUnnamedFile(dir_);
  if (fd < 0 && errno == EOPNOTSUPP) GTEST_SKIP() << "no unnamed files here";
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_EQ(storeAndWait(fd, "", path), StoreResult::kStored);
  EXPECT_EQ(readFile(path), "abc");
  EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);

  fd = createUnnamedFile(dir_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xyz", 3), 3);
  EXPECT_EQ(storeAndWait(fd, "", path), StoreResult::kStored);
  EXPECT_EQ(readFile(path), "xyz");
  EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);

  fd = createUnnamedFile(dir_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/d.jpg"));
  EXPECT_EQ(storeAndWait(fd, "", dir_ + "/d.jpg"), StoreResult::kFailed);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

}  // namespace
}  // namespace tagcrawl

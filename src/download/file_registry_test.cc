#include "download/file_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/run_dir.h"
#include "testing/run_files.h"

namespace tagcrawl {
namespace {

using FileRegistryTest = RunFilesTest;

// The lock is taken per open file, so a second opening in this process stands for another run.
TEST_F(FileRegistryTest, APartialFileIsHeldByOneAtATime) {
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
  leaveOrRemove(fd, path);  // empty: removed
  EXPECT_FALSE(exists(".p.jpg.part"));
  ::close(other);

  fd = openPartialFile(dir_, "q.jpg", true, &path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  leaveOrRemove(fd, path);  // holds bytes: stays, and is free for the next run
  EXPECT_TRUE(exists(".q.jpg.part"));
  fd = openPartialFile(dir_, "q.jpg", false, &path);
  EXPECT_GE(fd, 0);
  removeFile(fd, path);
  EXPECT_FALSE(exists(".q.jpg.part"));
}

// The partial files the run left are those it left holding bytes, while each is still the file
// it left; a file that was there before, or came under one of their names since, is another's.
TEST_F(FileRegistryTest, ThePartialFilesLeftAreTheRunsOwn) {
  const auto names = [] {
    std::vector<std::string> left;
    for (const PartialFileOfRun& f : partialFilesLeft()) {
      left.push_back(f.name + ":" + std::to_string(f.bytes));
    }
    return left;
  };
  std::ofstream(dir_ + "/.notes.part") << "a user's";
  std::string path;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) {
    int fd = openPartialFile(dir_, name, true, &path);
    ASSERT_GE(fd, 0) << name;
    if (std::string(name) != "b.jpg") {  // b.jpg stays empty
      ASSERT_EQ(::write(fd, "abc", 3), 3);
    }
    if (std::string(name) == "d.jpg") {
      closeRemembered(fd, path);  // waits with its bytes when the run ends
    } else {
      leaveOrRemove(fd, path);
    }
  }
  const int writing = openPartialFile(dir_, "e.jpg", true, &path);  // still written at the end
  ASSERT_GE(writing, 0);
  ASSERT_EQ(::write(writing, "abc", 3), 3);
  EXPECT_EQ(names(), (std::vector<std::string>{".a.jpg.part:3", ".c.jpg.part:3"}));
  ::unlink((dir_ + "/.c.jpg.part").c_str());
  std::ofstream(dir_ + "/.c.jpg.part") << "another run's";
  removeTempFiles();
  ASSERT_EQ(::write(writing, "de", 2), 2);  // its transfer goes on until the process ends
  EXPECT_EQ(names(), (std::vector<std::string>{".a.jpg.part:3", ".d.jpg.part:3", ".e.jpg.part:5"}));
  ::close(writing);
}

// What stands under a partial file's name but is not a file of ours alone is never opened for
// writing, emptied or removed: the picture takes a temporary file instead.
TEST_F(FileRegistryTest, APartialFileIsUsedOnlyWhenItIsOurs) {
  const std::string outside = dir_ + "/outside.jpg", part = dir_ + "/.p.jpg.part";
  static const struct {
    const char* label;
    int error;
  } cases[] = {
      {.label = "a second name of a file elsewhere", .error = EEXIST},
      {.label = "a FIFO", .error = EEXIST},
      {.label = "a directory", .error = EISDIR},
      {.label = "another user's file", .error = EEXIST},
  };
  for (const auto& c : cases) {
    std::string label = c.label;
    std::ofstream(outside) << "outside bytes";
    if (label == "a FIFO") {
      ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    } else if (label == "a directory") {
      ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
    } else if (label == "another user's file") {
      if (::geteuid() != 0) continue;  // only root can give a file away
      std::ofstream(part) << "theirs";
      ASSERT_EQ(::chown(part.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::link(outside.c_str(), part.c_str()), 0);
    }
    std::string path;
    for (bool create : {false, true}) {
      EXPECT_EQ(openPartialFile(dir_, "p.jpg", create, &path), -1) << label;
      EXPECT_EQ(errno, c.error) << label;
    }
    removePartialFile(dir_, "p.jpg");
    EXPECT_TRUE(exists(".p.jpg.part")) << label;
    EXPECT_EQ(readFile(outside), "outside bytes") << label;
    std::filesystem::remove_all(part);
  }
}

TEST_F(FileRegistryTest, APartialFileBesideAPresentPictureGoesUnlessHeld) {
  std::ofstream(dir_ + "/.p.jpg.part") << "abc";
  int other = ::open((dir_ + "/.p.jpg.part").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);  // another run's
  removePartialFile(dir_, "p.jpg");
  EXPECT_TRUE(exists(".p.jpg.part"));
  ::close(other);
  removePartialFile(dir_, "p.jpg");
  EXPECT_FALSE(exists(".p.jpg.part"));
  removePartialFile(dir_, std::string(300, 'n'));  // errors are ignored
}

// A file set aside is closed and stays the run's; opened again, it says whether anything
// changed it meanwhile, and one gone or taken by another run is the run's no more.
TEST_F(FileRegistryTest, AKeptFileIsClosedWhileItWaits) {
  std::string temp, part, again;
  int fd = createTempFile(dir_, &temp);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  closeRemembered(fd, temp);
  bool unchanged = false;
  fd = reopenRemembered(temp, &unchanged);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(reopenRemembered(temp, &unchanged), -1);  // open already: not set aside
  closeRemembered(fd, temp);
  std::ofstream(temp, std::ios::app) << "d";  // written meanwhile
  fd = reopenRemembered(temp, &unchanged);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(unchanged);
  closeRemembered(fd, temp);
  leaveOrRemove(-1, temp);  // a temporary file set aside goes
  EXPECT_FALSE(std::filesystem::exists(temp));

  fd = openPartialFile(dir_, "p.jpg", true, &part);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  closeRemembered(fd, part);
  EXPECT_EQ(openPartialFile(dir_, "p.jpg", false, &again), -1);  // still this run's
  EXPECT_EQ(errno, EWOULDBLOCK);
  int other = ::open(part.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);  // taken up by another run
  EXPECT_EQ(reopenRemembered(part, &unchanged), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(other);
  fd = openPartialFile(dir_, "p.jpg", false, &again);  // the run's no more: free to open
  ASSERT_GE(fd, 0);
  closeRemembered(fd, part);
  leaveOrRemove(-1, part);  // a partial file set aside stays
  EXPECT_EQ(readFile(part), "abc");
  ::unlink(part.c_str());
  fd = openPartialFile(dir_, "p.jpg", true, &part);
  ASSERT_GE(fd, 0);
  closeRemembered(fd, part);
  ::unlink(part.c_str());
  EXPECT_EQ(reopenRemembered(part, &unchanged), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tagcrawl

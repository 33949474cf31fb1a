#include "download/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "download/kept_files.h"
#include "testing/files.h"

namespace tagcrawl {
namespace {

using StoreTest = TempDirTest;

// Stores the file open as `fd` under `name` through the store thread and waits for it.
StoreResult storeAndWait(int fd, const std::string& tempPath, const std::string& finalPath) {
  std::promise<StoreResult> result;
  Finished f;
  f.fd = fd;
  f.tempPath = tempPath;
  f.finalPath = finalPath;
  f.name = "u.jpg";
  storePicture(std::move(f), [&](StoreResult r, std::string) { result.set_value(r); });
  return result.get_future().get();
}

// An unnamed file is under no name until the store links it under the picture's; a name
// taken meanwhile is replaced as a rename would, and nothing else is left of it.
TEST_F(StoreTest, AnUnnamedFileGetsOnlyThePicturesName) {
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
  keepOrRemove(fd, path);  // empty: removed
  EXPECT_FALSE(exists(".p.jpg.part"));
  ::close(other);

  fd = openPartialFile(dir_, "q.jpg", true, &path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  keepOrRemove(fd, path);  // holds bytes: stays, and is free for the next run
  EXPECT_TRUE(exists(".q.jpg.part"));
  fd = openPartialFile(dir_, "q.jpg", false, &path);
  EXPECT_GE(fd, 0);
  removeFile(fd, path);
  EXPECT_FALSE(exists(".q.jpg.part"));
}

// The partial files the run kept are those it left holding bytes, while each is still the file
// it left; a file that was there before, or came under one of their names since, is another's.
TEST_F(StoreTest, ThePartialFilesKeptAreTheRunsOwn) {
  const auto names = [] {
    std::vector<std::string> kept;
    for (const PartialFileOfRun& f : partialFilesKept()) {
      kept.push_back(f.name + ":" + std::to_string(f.bytes));
    }
    return kept;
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
      closeKeptFile(fd, path);  // waits with its bytes when the run ends
    } else {
      keepOrRemove(fd, path);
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
TEST_F(StoreTest, APartialFileIsUsedOnlyWhenItIsOurs) {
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

TEST_F(StoreTest, APartialFileBesideAPresentPictureGoesUnlessHeld) {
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
TEST_F(StoreTest, AKeptFileIsClosedWhileItWaits) {
  std::string temp, part, again;
  int fd = createTempFile(dir_, &temp);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  closeKeptFile(fd, temp);
  bool unchanged = false;
  fd = reopenKeptFile(temp, &unchanged);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(reopenKeptFile(temp, &unchanged), -1);  // open already: not set aside
  closeKeptFile(fd, temp);
  std::ofstream(temp, std::ios::app) << "d";  // written meanwhile
  fd = reopenKeptFile(temp, &unchanged);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(unchanged);
  closeKeptFile(fd, temp);
  keepOrRemove(-1, temp);  // a temporary file set aside goes
  EXPECT_FALSE(std::filesystem::exists(temp));

  fd = openPartialFile(dir_, "p.jpg", true, &part);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  closeKeptFile(fd, part);
  EXPECT_EQ(openPartialFile(dir_, "p.jpg", false, &again), -1);  // still this run's
  EXPECT_EQ(errno, EWOULDBLOCK);
  int other = ::open(part.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);  // taken up by another run
  EXPECT_EQ(reopenKeptFile(part, &unchanged), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(other);
  fd = openPartialFile(dir_, "p.jpg", false, &again);  // the run's no more: free to open
  ASSERT_GE(fd, 0);
  closeKeptFile(fd, part);
  keepOrRemove(-1, part);  // a partial file set aside stays
  EXPECT_EQ(readFile(part), "abc");
  ::unlink(part.c_str());
  fd = openPartialFile(dir_, "p.jpg", true, &part);
  ASSERT_GE(fd, 0);
  closeKeptFile(fd, part);
  ::unlink(part.c_str());
  EXPECT_EQ(reopenKeptFile(part, &unchanged), -1);
  EXPECT_EQ(errno, ENOENT);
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
  removeFile(fd, held);
  EXPECT_FALSE(std::filesystem::exists(held));
}

// Once opened for the run, the download directory is reached through its descriptor: every
// step of a picture's file works in the directory the run began with, also when its path
// names another one meanwhile, and the paths given back still name files by the run's path.
// Opening it removes the stale temporary files and notes the partial files there: one that
// comes later is not gone on from, and the picture's own file empties it.
TEST_F(StoreTest, TheRunsDirectoryIsReachedThroughItsDescriptor) {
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
  EXPECT_FALSE(keptPartialFiles(dir_, {}).onlyThese);  // the run's directory holds .old.jpg.part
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
  keepOrRemove(fd, part);  // holds bytes: stays, and the run looks for it from now on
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

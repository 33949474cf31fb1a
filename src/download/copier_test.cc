/*
 * Exercises, on real files in a temporary directory, the byte copy between two open descriptors
 * and the search for a picture in the sibling directories of a site. The byte copy is called
 * directly, once for each starting way and failure. The picture copy is asynchronous: a helper
 * queues one job, wakes the copier and blocks until the callback has delivered the result. The
 * other query directories are gathered by findOtherQueries before the first such job.
 */
#include "download/copier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include "download/file_registry.h"
#include "testing/files.h"

namespace tagcrawl {
namespace {

// The MD5 of "ABCDEFGH".
const std::string kMd5 = "4783e784b4fa2fba9e4d6502dbc64f8f";

// The stream is a temporary, closed at the end of its statement, so the bytes can be read back as
// soon as this returns.
void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What the file open as `fd` holds, from its start.
std::string bytesOf(int fd) {
  std::string out(1 << 16, '\0');
  // Reading at offset 0 works wherever the copy left the descriptor's position; anything past
  // 65536 bytes would be cut off.
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : n);
  return out;
}

class CopyBytesTest : public TempDirTest {};

TEST_F(CopyBytesTest, EachWayCopiesTheBytesAndGivesWayToTheNext) {
  const std::string bytes(300000, 'x');
  const struct {
    const char* name;
    CopyWay first;
    // The source holds 300000 bytes, so asking for 300001 runs out one byte early.
    uint64_t size;  // asked for
    // When false the target is opened read-only, so writing to it fails whatever the file's
    // permissions are.
    bool writable = true;
    CopyOutcome want;
  } cases[] = {
      {.name = "clone first", .first = CopyWay::kClone, .size = 300000, .want = CopyOutcome::kDone},
      {.name = "copy_file_range first",
       .first = CopyWay::kRange,
       .size = 300000,
       .want = CopyOutcome::kDone},
      {.name = "read and write",
       .first = CopyWay::kReadWrite,
       .size = 300000,
       .want = CopyOutcome::kDone},
      {.name = "a source shorter than its size",
       .first = CopyWay::kRange,
       .size = 300001,
       .want = CopyOutcome::kSourceShort},
      {.name = "a source shorter than its size, read and written",
       .first = CopyWay::kReadWrite,
       .size = 300001,
       .want = CopyOutcome::kSourceShort},
      {.name = "a copy that cannot be written",
       .first = CopyWay::kRange,
       .size = 300000,
       .writable = false,
       .want = CopyOutcome::kWriteFailed},
  };
  writeFile(dir_ + "/from", bytes);
  // Numbers the targets, so that no case can pass on bytes an earlier one wrote.
  int n = 0;
  for (const auto& c : cases) {
    const std::string to = dir_ + "/to" + std::to_string(n++);
    writeFile(to, "");
    int from = ::open((dir_ + "/from").c_str(), O_RDONLY);
    int fd = ::open(to.c_str(), c.writable ? O_RDWR : O_RDONLY);
    CopyWay used;
    EXPECT_EQ(copyBytes(from, fd, c.size, c.first, &used), c.want) << c.name;
    if (c.want == CopyOutcome::kDone) {
      EXPECT_EQ(readFile(to), bytes) << c.name;
      // A filesystem may refuse the first way, so a later one may have done the work, but never an
      // earlier one.
      EXPECT_GE(used, c.first) << c.name;
    }
    ::close(from);
    ::close(fd);
  }
}

class CopyPictureTest : public TempDirTest {
 protected:
  // Copies the picture `name` into the query directory "mine", as the copy thread does, and
  // returns the result with the copy's bytes and status.
  struct Copied {
    CopyResult result;
    std::string bytes;
    struct stat st {};
  };
  Copied copy(const std::string& name, const std::string& md5, std::optional<int64_t> size) {
    // The callback holds this by reference; it outlives the call because get() below blocks until
    // the value is set.
    std::promise<Copied> answer;
    copyPicture(CopyJob{name, md5, size, site() + "/mine"},
                [&answer](CopyResult r, Finished f, std::string) {
                  Copied c{r, {}, {}};
                  if (r == CopyResult::kCopied) {
                    // Bytes and status are taken before removeFile, which ends the use of the
                    // descriptor.
                    c.bytes = bytesOf(f.fd);
                    ::fstat(f.fd, &c.st);
                    removeFile(f.fd, f.tempPath);
                  }
                  answer.set_value(c);
                });
    wakeCopier();
    return answer.get_future().get();
  }
  std::string site() const { return dir_ + "/pictures/konachan"; }
};

TEST_F(CopyPictureTest, TheFirstFileThatComesOutRightIsCopiedIntoAFileOfItsOwn) {
  writeFile(site() + "/mine/.keep", "");
  writeFile(site() + "/other/right.jpg", "ABCDEFGH");
  writeFile(site() + "/a_first/right.jpg", "ABCDEFGX");  // the same size, another MD5
  writeFile(site() + "/other/wrong.jpg", "ABCDEFGX");
  writeFile(site() + "/deeper/sub/deep.jpg", "ABCDEFGH");
  writeFile(site() + "/other/short.jpg", "ABCDEFG");
  // The four are the site's own directory, other, a_first and deeper; mine, which asks, is left
  // out, and so is the nested deeper/sub.
  ASSERT_EQ(findOtherQueries(dir_, "konachan", site() + "/mine"), 4u);  // ".", three others
  struct stat source;
  ASSERT_EQ(::stat((site() + "/other/right.jpg").c_str(), &source), 0);

  Copied right = copy("right.jpg", kMd5, 8);
  EXPECT_EQ(right.result, CopyResult::kCopied);
  EXPECT_EQ(right.bytes, "ABCDEFGH");
  // A different inode shows a separate file, not a hard link to the source.
  EXPECT_NE(right.st.st_ino, source.st_ino);
  // Without a size, the MD5 alone must rule out the copy in a_first.
  EXPECT_EQ(copy("right.jpg", kMd5, std::nullopt).result, CopyResult::kCopied);
  EXPECT_EQ(copy("wrong.jpg", kMd5, 8).result, CopyResult::kNotFound);
  EXPECT_EQ(copy("deep.jpg", kMd5, 8).result, CopyResult::kNotFound);
  EXPECT_EQ(copy("short.jpg", kMd5, 8).result, CopyResult::kNotFound);
  EXPECT_EQ(copy("absent.jpg", kMd5, 8).result, CopyResult::kNotFound);

  struct stat after;
  ASSERT_EQ(::stat((site() + "/other/right.jpg").c_str(), &after), 0);
  EXPECT_EQ(after.st_nlink, 1u);
  // Looking at and copying the source must leave its access time alone; the status is taken before
  // readFile below, which may change it.
  EXPECT_EQ(after.st_atim.tv_sec, source.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, source.st_atim.tv_nsec);
  EXPECT_EQ(readFile(site() + "/other/right.jpg"), "ABCDEFGH");
}

TEST_F(CopyPictureTest, ADirectoryElsewhereOrASiteOfNoSingleNameHasNoOtherQueries) {
  writeFile(site() + "/other/right.jpg", "ABCDEFGH");
  writeFile(dir_ + "/wallpapers/.keep", "");
  EXPECT_EQ(findOtherQueries(dir_, "konachan", dir_ + "/wallpapers"), 0u);
  EXPECT_EQ(findOtherQueries("", "konachan", site() + "/other"), 0u);
  // HOME/pictures/.. is HOME, no site's directory.
  writeFile(dir_ + "/tags/.keep", "");
  EXPECT_EQ(findOtherQueries(dir_, "..", dir_ + "/tags"), 0u);
}

}  // namespace
}  // namespace tagcrawl

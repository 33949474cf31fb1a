#include "download/attempt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "download/store.h"

namespace tagcrawl {
namespace {

class AttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tagcrawl-attempt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ::rmdir(dir_.c_str()); }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(AttemptTest, APictureGoesToItsTemporaryFileAndDigest) {
  static const struct {
    std::string md5;  // asked for; "" for none
    std::string digest;
  } cases[] = {
      {"", ""},
      {"900150983cd24fb0d6963f7d28e17f72", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) {
    Attempt a;
    a.md5 = &c.md5;
    ASSERT_TRUE(beginBody(a, dir_, http::Response{200, ""})) << a.fileError;
    ASSERT_GE(a.fd, 0);
    EXPECT_EQ(a.tempPath.rfind(dir_ + "/.tagcrawl-", 0), 0u) << a.tempPath;
    EXPECT_TRUE(writeBody(a, "a"));
    EXPECT_TRUE(writeBody(a, "bc"));
    EXPECT_EQ(a.bodyBytes, 3u);
    EXPECT_EQ(contents(a.tempPath), "abc");
    if (!c.md5.empty()) {
      EXPECT_EQ(a.digest.hex(), c.digest);
    }
    EXPECT_EQ(a.fileError, "");
    dropTempFile(a.fd, a.tempPath);
    struct stat st;
    EXPECT_NE(::stat(a.tempPath.c_str(), &st), 0);
  }
}

TEST_F(AttemptTest, ARefusalsBodyIsDroppedUpToItsBound) {
  const std::string none;
  Attempt a;
  a.md5 = &none;
  ASSERT_TRUE(beginBody(a, dir_, http::Response{404, ""}));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.fd, -1);  // no file for a refusal
  const std::string piece(kMaxRefusalBytes / 2, 'x');
  EXPECT_TRUE(writeBody(a, piece));
  EXPECT_TRUE(writeBody(a, piece));
  EXPECT_FALSE(writeBody(a, "x"));  // one byte past the bound
  EXPECT_EQ(a.bodyBytes, 0u);
  EXPECT_EQ(a.fileError, "");
}

TEST(BodyBoundTest, ABodyMayBeAsLongAsTheListingSaysOrTwoGiB) {
  static const struct {
    uint64_t bytes;
    std::optional<int64_t> fileSize;
    const char* cause;
  } cases[] = {
      {0, 100, ""},
      {100, 100, ""},
      {101, 100, "body longer than the 100 bytes the listing gives"},
      {uint64_t{1} << 40, 100, "body longer than the 100 bytes the listing gives"},
      {kMaxPictureBytes + 1, INT64_MAX, ""},  // the listing's size stands, however large
      {UINT64_MAX, INT64_MAX, "body longer than the 9223372036854775807 bytes the listing gives"},
      {kMaxPictureBytes, std::nullopt, ""},
      {kMaxPictureBytes + 1, std::nullopt, "body longer than 2 GiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyBeyondBound(c.bytes, c.fileSize), c.cause)
        << c.bytes << " bytes, size " << (c.fileSize ? std::to_string(*c.fileSize) : "none");
  }
}

// Past its bound a body fails the attempt: before any file is made when the Content-Length
// says so, or at the piece that goes beyond it, which is not written.
TEST_F(AttemptTest, ABodyBeyondItsBoundFailsTheAttempt) {
  const std::string none;
  const std::string cause = "body longer than the 3 bytes the listing gives";
  {
    Attempt a;
    a.md5 = &none;
    a.fileSize = 3;
    EXPECT_FALSE(beginBody(a, dir_, http::Response{200, "", 4}));
    EXPECT_EQ(a.cause, cause);
    EXPECT_EQ(a.fd, -1);
    EXPECT_EQ(a.fileError, "");
  }
  {
    Attempt a;
    a.md5 = &none;
    a.fileSize = 3;
    ASSERT_TRUE(beginBody(a, dir_, http::Response{200, "", 3}));
    EXPECT_TRUE(writeBody(a, "ab"));
    EXPECT_FALSE(writeBody(a, "cd"));
    EXPECT_EQ(a.cause, cause);
    EXPECT_EQ(a.fileError, "");
    EXPECT_EQ(contents(a.tempPath), "ab");
    dropTempFile(a.fd, a.tempPath);
  }
  {
    // Refusals keep their own bound; an unknown length waits for the bytes.
    Attempt a;
    a.md5 = &none;
    a.fileSize = 3;
    ASSERT_TRUE(beginBody(a, dir_, http::Response{404, "", 10}));
    EXPECT_TRUE(writeBody(a, "0123456789"));
    Attempt b;
    b.md5 = &none;
    ASSERT_TRUE(beginBody(b, dir_, http::Response{200, "", -1}));
    EXPECT_EQ(b.cause, "");
    dropTempFile(b.fd, b.tempPath);
  }
}

TEST_F(AttemptTest, AFileThatCannotBeCreatedSaysWhy) {
  const std::string none;
  Attempt a;
  a.md5 = &none;
  const std::string missing = dir_ + "/missing";
  EXPECT_FALSE(beginBody(a, missing, http::Response{200, ""}));
  EXPECT_TRUE(a.notCreated);
  EXPECT_EQ(a.fileError.rfind("open " + missing + "/.tagcrawl-", 0), 0u) << a.fileError;
  EXPECT_TRUE(a.fileError.ends_with(".part: No such file or directory")) << a.fileError;
}

}  // namespace
}  // namespace tagcrawl

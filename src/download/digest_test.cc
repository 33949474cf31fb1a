#include "download/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tagcrawl {
namespace {

TEST(DigestTest, Md5OfTheBodyInItsPieces) {
  static const struct {
    std::vector<std::string> pieces;
    std::string md5;
  } cases[] = {
      {.pieces = {}, .md5 = "d41d8cd98f00b204e9800998ecf8427e"},
      {.pieces = {""}, .md5 = "d41d8cd98f00b204e9800998ecf8427e"},
      {.pieces = {"abc"}, .md5 = "900150983cd24fb0d6963f7d28e17f72"},
      {.pieces = {"a", "", "bc"}, .md5 = "900150983cd24fb0d6963f7d28e17f72"},
      {.pieces = {"message ", "digest"}, .md5 = "f96b697d7cb7938d525a2f31aaf161d0"},
      {.pieces = {std::string(1000000, 'a')}, .md5 = "7707d6ae4e027c70eea2a935c2296f21"},
  };
  Md5Digest reused;  // started again for each body
  for (const auto& c : cases) {
    Md5Digest digest;
    ASSERT_TRUE(digest.start());
    ASSERT_TRUE(reused.start());
    for (const std::string& piece : c.pieces) {
      digest.add(piece);
      reused.add(piece);
    }
    EXPECT_EQ(digest.hex(), c.md5) << c.pieces.size();
    EXPECT_EQ(reused.hex(), c.md5) << c.pieces.size();
  }
}

TEST(DigestTest, UsableDigestsAreThirtyTwoHexDigitsInLowerCase) {
  struct {
    std::string md5, usable;
  } cases[] = {
      {.md5 = "0123456789abcdef0123456789abcdef", .usable = "0123456789abcdef0123456789abcdef"},
      {.md5 = "0123456789ABCDEF0123456789AbCdEf", .usable = "0123456789abcdef0123456789abcdef"},
      {.md5 = "", .usable = ""},
      {.md5 = "0123456789abcdef0123456789abcde", .usable = ""},    // 31 digits
      {.md5 = "0123456789abcdef0123456789abcdef0", .usable = ""},  // 33
      {.md5 = "0123456789abcdeg0123456789abcdef", .usable = ""},
      {.md5 = " 0123456789abcdef0123456789abcde", .usable = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(usableDigest(c.md5), c.usable) << c.md5;
}

}  // namespace
}  // namespace tagcrawl

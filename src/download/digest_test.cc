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
      {{}, "d41d8cd98f00b204e9800998ecf8427e"},
      {{""}, "d41d8cd98f00b204e9800998ecf8427e"},
      {{"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
      {{"a", "", "bc"}, "900150983cd24fb0d6963f7d28e17f72"},
      {{"message ", "digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
      {{std::string(1000000, 'a')}, "7707d6ae4e027c70eea2a935c2296f21"},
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
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"0123456789ABCDEF0123456789AbCdEf", "0123456789abcdef0123456789abcdef"},
      {"", ""},
      {"0123456789abcdef0123456789abcde", ""},    // 31 digits
      {"0123456789abcdef0123456789abcdef0", ""},  // 33
      {"0123456789abcdeg0123456789abcdef", ""},
      {" 0123456789abcdef0123456789abcde", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(usableDigest(c.md5), c.usable) << c.md5;
}

}  // namespace
}  // namespace tagcrawl

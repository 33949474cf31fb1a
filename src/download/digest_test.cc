#include "download/digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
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
  for (bool beside : {false, true}) {
    Md5Digest reused;  // started again for each body
    for (const auto& c : cases) {
      Md5Digest digest;
      ASSERT_TRUE(digest.start(beside));
      ASSERT_TRUE(reused.start(beside));
      for (const std::string& piece : c.pieces) {
        digest.add(piece);
        reused.add(piece);
      }
      EXPECT_EQ(digest.hex(), c.md5) << c.pieces.size() << " beside " << beside;
      EXPECT_EQ(reused.hex(), c.md5) << c.pieces.size() << " beside " << beside;
    }
  }
}

// Bodies fed beside, interleaved in one ring many times its size, in pieces of odd sizes
// that wrap around its end, against the same bodies hashed on the adding thread; one digest
// is dropped with its pieces still on their way.
TEST(DigestTest, PiecesHashedBesideKeepTheirOrderAndDigest) {
  std::string body(5 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7919 % 251);
  Md5Digest inlined, first, second;
  ASSERT_TRUE(inlined.start());
  ASSERT_TRUE(first.start(true));
  ASSERT_TRUE(second.start(true));
  auto dropped = std::make_unique<Md5Digest>();
  ASSERT_TRUE(dropped->start(true));
  for (size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 % 100003 + 1) {
    std::string_view piece = std::string_view(body).substr(at, n);
    inlined.add(piece);
    first.add(piece);
    second.add(piece.substr(0, piece.size() / 2));
    second.add(piece.substr(piece.size() / 2));
    dropped->add(piece);
  }
  dropped.reset();
  const std::string md5 = inlined.hex();
  EXPECT_EQ(first.hex(), md5);
  EXPECT_EQ(second.hex(), md5);
}

// A digest whose pieces move to another thread's ring, as a picture's next attempt may run on
// the other event loop, takes them in the order they were added.
TEST(DigestTest, ADigestFedFromTwoThreadsInTurn) {
  const std::string part(300000, 'x');
  Md5Digest beside, inlined;
  ASSERT_TRUE(beside.start(true));
  ASSERT_TRUE(inlined.start());
  for (int round = 0; round < 4; ++round) {
    const std::string piece = part + std::to_string(round);
    std::thread([&] { beside.add(piece); }).join();
    beside.add(piece);
    inlined.add(piece);
    inlined.add(piece);
  }
  EXPECT_EQ(beside.hex(), inlined.hex());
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

#include "download/digest.h"

#include <gtest/gtest.h>

#include <atomic>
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

// The hashing threads take in each stream's pieces in order while many streams, on several
// threads, hand theirs over at once; a body larger than the queue's room holds up its sender
// rather than losing bytes; a stream started again forgets what it had.
TEST(DigestTest, HashStreamsOnHashingThreads) {
  const std::string big(kHashQueuedBytes * 3 + 12345, 'a');
  Md5Digest expected;
  ASSERT_TRUE(expected.start());
  expected.add(big);
  const std::string bigMd5 = expected.hex();
  std::atomic<int> right{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      HashStream stream;
      for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(stream.start());
        stream.add("dropped: started again below");
        ASSERT_TRUE(stream.start());
        for (const char* piece : {"message ", "", "digest"}) stream.add(piece);
        std::atomic<bool> after{false};
        stream.after([&] { after = true; });
        if (stream.hex() == "f96b697d7cb7938d525a2f31aaf161d0" && after) ++right;
      }
      ASSERT_TRUE(stream.start());
      for (size_t at = 0; at < big.size(); at += 16384) {
        stream.add(std::string_view(big).substr(at, 16384));
      }
      if (stream.hex() == bigMd5) ++right;
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(right, 4 * 21);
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

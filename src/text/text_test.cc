#include "text/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace tagcrawl {
namespace {

TEST(TextTest, CharacterClasses) {
  struct {
    char c;
    bool digit, letter, control;
    int hex;
  } cases[] = {
      {'0', true, false, false, 0},      {'9', true, false, false, 9},
      {'a', false, true, false, 10},     {'f', false, true, false, 15},
      {'A', false, true, false, 10},     {'F', false, true, false, 15},
      {'g', false, true, false, -1},     {'G', false, true, false, -1},
      {'z', false, true, false, -1},     {'Z', false, true, false, -1},
      {'/', false, false, false, -1},    {':', false, false, false, -1},
      {'@', false, false, false, -1},    {'`', false, false, false, -1},
      {' ', false, false, false, -1},    {'\0', false, false, true, -1},
      {'\x1f', false, false, true, -1},  {'\x7f', false, false, true, -1},
      {'\x80', false, false, false, -1}, {'\xc1', false, false, false, -1},
      {'\xff', false, false, false, -1},
  };
  for (const auto& c : cases) {
    int byte = static_cast<unsigned char>(c.c);
    EXPECT_EQ(isAsciiDigit(c.c), c.digit) << byte;
    EXPECT_EQ(isAsciiLetter(c.c), c.letter) << byte;
    EXPECT_EQ(isAsciiControl(c.c), c.control) << byte;
    EXPECT_EQ(hexValue(c.c), c.hex) << byte;
    EXPECT_EQ(isHexDigit(c.c), c.hex >= 0) << byte;
  }
}

TEST(TextTest, AsciiLetterCase) {
  struct {
    std::string a, b;
    std::string lowerA;
    bool equal;
  } cases[] = {
      {"", "", "", true},
      {"Order:", "order:", "order:", true},
      {"FILE_URL", "file_url", "file_url", true},
      {"GZip", "gzIP", "gzip", true},
      {"width", "widths", "width", false},
      {"@[`{", "`{@[", "@[`{", false},              // the bytes around the letters are not letters
      {"\xc3\x89", "\xc3\xa9", "\xc3\x89", false},  // É and é: only ASCII letters fold
      {std::string("A\0b", 3), std::string("a\0B", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowerAscii(c.a), c.lowerA) << c.a;
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    char want = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
    EXPECT_EQ(toLowerAscii(c), want) << byte;
  }
}

TEST(TextTest, TrimDropsSpacesAndTabsAtEitherEnd) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\t bytes 5-9/10 \t", "bytes 5-9/10"},
      {"a \t b", "a \t b"},
      {"\r\n120\n", "\r\n120\n"},  // line ends are not blanks here
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(TextTest, HexDigitsOut) {
  struct {
    uint32_t value;
    int digits;
    std::string lower, upper;
  } cases[] = {
      {0, 2, "00", "00"},
      {0xab, 2, "ab", "AB"},
      {0x1f, 4, "001f", "001F"},
      {0x10ffff, 8, "0010ffff", "0010FFFF"},
      {0x1234, 2, "34", "34"},  // only the lowest digits
      {0xdeadbeef, 8, "deadbeef", "DEADBEEF"},
  };
  for (const auto& c : cases) {
    std::string lower = "x", upper = "x";
    appendHex(&lower, c.value, c.digits);
    appendUpperHex(&upper, c.value, c.digits);
    EXPECT_EQ(lower, "x" + c.lower) << c.value;
    EXPECT_EQ(upper, "x" + c.upper) << c.value;
  }
}

TEST(TextTest, Utf8Sequences) {
  struct {
    std::string text;
    size_t length;  // of the sequence the text starts with
    char32_t codePoint;
    bool valid;  // the whole text
  } cases[] = {
      {"", 0, 0, true},
      {"a", 1, 'a', true},
      {std::string(1, '\0'), 1, 0, true},
      {"\x7f", 1, 0x7f, true},
      {"\xc2\x80", 2, 0x80, true},
      {"\xc3\xa9t\xc3\xa9", 2, 0xe9, true},
      {"\xdf\xbf", 2, 0x7ff, true},
      {"\xe0\xa0\x80", 3, 0x800, true},
      {"\xe2\x82\xac", 3, 0x20ac, true},
      {"\xed\x9f\xbf", 3, 0xd7ff, true},
      {"\xee\x80\x80", 3, 0xe000, true},
      {"\xef\xbf\xbd", 3, 0xfffd, true},
      {"\xf0\x90\x80\x80", 4, 0x10000, true},
      {"\xf0\x9f\x98\x80", 4, 0x1f600, true},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff, true},
      {"\x80", 0, 0, false},  // a stray continuation byte
      {"\xbf", 0, 0, false},
      {"\xc0\xaf", 0, 0, false},  // overlong forms
      {"\xc1\xbf", 0, 0, false},
      {"\xe0\x9f\xbf", 0, 0, false},
      {"\xf0\x8f\xbf\xbf", 0, 0, false},
      {"\xed\xa0\x80", 0, 0, false},  // encoded surrogates
      {"\xed\xbf\xbf", 0, 0, false},
      {"\xf4\x90\x80\x80", 0, 0, false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0, false},
      {"\xf8\x88\x80\x80\x80", 0, 0, false},
      {"\xff", 0, 0, false},
      {"\xe2\x82", 0, 0, false},  // cut short
      {"\xf0\x9f\x98", 0, 0, false},
      {"\xc3", 0, 0, false},
      {"\xc3\x41", 0, 0, false},  // a continuation byte missing
      {"\xe2\x28\xac", 0, 0, false},
      {"a\xff", 1, 'a', false},  // a bad byte later on
      {"\xe2\x82\xac\xc3", 3, 0x20ac, false},
  };
  for (const auto& c : cases) {
    char32_t codePoint = 0xdead;
    EXPECT_EQ(utf8Sequence(c.text, &codePoint), c.length) << c.text;
    // Left alone when there is no sequence.
    EXPECT_EQ(codePoint, c.length > 0 ? c.codePoint : 0xdead) << c.text;
    EXPECT_EQ(utf8Sequence(c.text), c.length) << c.text;
    EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
  }
}

TEST(TextTest, WriteAllWritesEverythingOrSaysWhy) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so the writes are partial and a reader must drain it meanwhile.
  std::string data;
  for (int i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i) + ",";
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(writeAll(fds[1], data));
  EXPECT_TRUE(writeAll(fds[1], ""));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);

  errno = 0;
  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(TextTest, SystemErrorNamesTheCallWhatItActedOnAndTheReason) {
  struct {
    std::string op, path;
    int error;
    std::string message;
  } cases[] = {
      {"open", "/d/.tagcrawl-x.part", ENOENT,
       "open /d/.tagcrawl-x.part: No such file or directory"},
      {"write", "/d/a b.jpg", ENOSPC, "write /d/a b.jpg: No space left on device"},
      {"rename", "", EACCES, "rename : Permission denied"},
      {"writing", "standard output", EPIPE, "writing standard output: Broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemError(c.op, c.path, c.error), c.message);
}

TEST(TextTest, NoRoomLeftIsToldByTheReason) {
  for (int error : {ENOSPC, EDQUOT}) {
    EXPECT_TRUE(noRoomLeft(systemError("write", "/d/.a.part", error))) << error;
  }
  for (int error : {EIO, EACCES, EFBIG, EROFS}) {
    EXPECT_FALSE(noRoomLeft(systemError("write", "/d/.a.part", error))) << error;
  }
  // Only as the reason, not anywhere in the message.
  EXPECT_FALSE(noRoomLeft("write /No space left on device/a: Input/output error"));
}

TEST(TextTest, ByteAmounts) {
  struct {
    double bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1258291, "1.2 MiB"},
      {43201331, "41.2 MiB"},
      {3.0 * (1ull << 40), "3.0 TiB"},
      {5.0 * (1ull << 50), "5120.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteAmount(c.bytes), c.text) << c.bytes;
}

TEST(TextTest, CountedNounsTakeAnSUnlessOne) {
  struct {
    int64_t n;
    std::string noun, text;
  } cases[] = {
      {0, "page", "0 pages"},
      {1, "page", "1 page"},
      {2, "picture", "2 pictures"},
      {1, "time", "1 time"},
      {8, "time", "8 times"},
      {-1, "picture", "-1 pictures"},
      {1000000, "page", "1000000 pages"},
  };
  for (const auto& c : cases) EXPECT_EQ(counted(c.n, c.noun), c.text) << c.n << " " << c.noun;
}

}  // namespace
}  // namespace tagcrawl

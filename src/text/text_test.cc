/*
 * Checks the text helpers mostly through tables: each row holds an input and the results wanted,
 * and a loop runs the functions over the rows, printing the input when a check fails. Rows sit
 * close to the limits where an answer changes, such as the bytes next to a letter range or the
 * first code point of a longer UTF-8 form. The write test is different: it needs a real pipe and a
 * second thread, because the data is larger than the pipe can hold.
 */
#include "text/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace tagcrawl {
namespace {

// The punctuation rows are the neighbours of the accepted ranges: '/' and ':' enclose the digits,
// '@' comes just before 'A' and '`' just before 'a'. '\xc1' is 'A' with the top bit set, so it
// fails if that bit is dropped.
TEST(TextTest, CharacterClasses) {
  struct {
    char c;
    bool digit = false;
    bool letter = false;
    bool control = false;
    // Has no default on purpose of the table's meaning: a row that left it out would get 0, which
    // is the value of the digit '0', so rows for other bytes must say -1.
    int hex;
  } cases[] = {
      {.c = '0', .digit = true, .hex = 0},
      {.c = '9', .digit = true, .hex = 9},
      {.c = 'a', .letter = true, .hex = 10},
      {.c = 'f', .letter = true, .hex = 15},
      {.c = 'A', .letter = true, .hex = 10},
      {.c = 'F', .letter = true, .hex = 15},
      {.c = 'g', .letter = true, .hex = -1},
      {.c = 'G', .letter = true, .hex = -1},
      {.c = 'z', .letter = true, .hex = -1},
      {.c = 'Z', .letter = true, .hex = -1},
      {.c = '/', .hex = -1},
      {.c = ':', .hex = -1},
      {.c = '@', .hex = -1},
      {.c = '`', .hex = -1},
      {.c = ' ', .hex = -1},
      {.c = '\0', .control = true, .hex = -1},
      {.c = '\x1f', .control = true, .hex = -1},
      {.c = '\x7f', .control = true, .hex = -1},
      {.c = '\x80', .hex = -1},
      {.c = '\xc1', .hex = -1},
      {.c = '\xff', .hex = -1},
  };
  for (const auto& c : cases) {
    // Failures print a number because control bytes are unreadable. The cast keeps '\xff' at 255
    // where plain char is signed.
    int byte = static_cast<unsigned char>(c.c);
    EXPECT_EQ(isAsciiDigit(c.c), c.digit) << byte;
    EXPECT_EQ(isAsciiLetter(c.c), c.letter) << byte;
    EXPECT_EQ(isAsciiControl(c.c), c.control) << byte;
    EXPECT_EQ(hexValue(c.c), c.hex) << byte;
    // Follows from the `hex` column, so the two functions cannot disagree unnoticed.
    EXPECT_EQ(isHexDigit(c.c), c.hex >= 0) << byte;
  }
}

// The rows with a zero byte pass an explicit length, since a plain literal would end the string at
// that byte.
TEST(TextTest, AsciiLetterCase) {
  struct {
    std::string a;
    std::string b = "";
    std::string lowerA = "";
    bool equal = false;
  } cases[] = {
      {.a = "", .equal = true},
      {.a = "Order:", .b = "order:", .lowerA = "order:", .equal = true},
      {.a = "FILE_URL", .b = "file_url", .lowerA = "file_url", .equal = true},
      {.a = "GZip", .b = "gzIP", .lowerA = "gzip", .equal = true},
      {.a = "width", .b = "widths", .lowerA = "width"},
      {.a = "@[`{", .b = "`{@[", .lowerA = "@[`{"},  // the bytes around the letters are not letters
      {.a = "\xc3\x89", .b = "\xc3\xa9", .lowerA = "\xc3\x89"},  // É and é: only ASCII letters fold
      {.a = std::string("A\0b", 3),
       .b = std::string("a\0B", 3),
       .lowerA = std::string("a\0b", 3),
       .equal = true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowerAscii(c.a), c.lowerA) << c.a;
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    // The comparison must give the same answer with its arguments swapped, also when the lengths
    // differ.
    EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int byte = 0; byte < 256; ++byte) {
    char c = static_cast<char>(byte);
    // 32 is the distance from 'A' (65) to 'a' (97).
    char want = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
    EXPECT_EQ(toLowerAscii(c), want) << byte;
  }
}

// Blanks inside the text must survive, and text made only of blanks must become empty.
TEST(TextTest, TrimDropsSpacesAndTabsAtEitherEnd) {
  static const struct {
    const char* in;
    const char* out = "";
  } cases[] = {
      {.in = ""},
      {.in = " \t "},
      {.in = "\t bytes 5-9/10 \t", .out = "bytes 5-9/10"},
      {.in = "a \t b", .out = "a \t b"},
      {.in = "\r\n120\n", .out = "\r\n120\n"},  // line ends are not blanks here
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(TextTest, HexDigitsOut) {
  struct {
    uint32_t value;
    int digits;
    std::string lower;
    std::string upper;
  } cases[] = {
      {.value = 0, .digits = 2, .lower = "00", .upper = "00"},
      {.value = 0xab, .digits = 2, .lower = "ab", .upper = "AB"},
      {.value = 0x1f, .digits = 4, .lower = "001f", .upper = "001F"},
      {.value = 0x10ffff, .digits = 8, .lower = "0010ffff", .upper = "0010FFFF"},
      {.value = 0x1234, .digits = 2, .lower = "34", .upper = "34"},  // only the lowest digits
      {.value = 0xdeadbeef, .digits = 8, .lower = "deadbeef", .upper = "DEADBEEF"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that the functions append and leave what the string already held.
    std::string lower = "x", upper = "x";
    appendHex(&lower, c.value, c.digits);
    appendUpperHex(&upper, c.value, c.digits);
    EXPECT_EQ(lower, "x" + c.lower) << c.value;
    EXPECT_EQ(upper, "x" + c.upper) << c.value;
  }
}

// Accepted and refused rows meet at the limits of the second byte: E0 A0 80 is U+0800 while E0 9F
// BF is overlong, ED 9F BF is U+D7FF while ED A0 80 is a surrogate, and F4 8F BF BF is U+10FFFF
// while F4 90 80 80 is past the end.
TEST(TextTest, Utf8Sequences) {
  struct {
    std::string text;
    size_t length;  // of the sequence the text starts with
    char32_t codePoint;
    // Separate from `length`, because the two can differ: empty text has length 0 yet is valid,
    // and "a\xff" starts with a good sequence yet is not.
    bool valid = false;  // the whole text
  } cases[] = {
      {.text = "", .length = 0, .codePoint = 0, .valid = true},
      {.text = "a", .length = 1, .codePoint = 'a', .valid = true},
      {.text = std::string(1, '\0'), .length = 1, .codePoint = 0, .valid = true},
      {.text = "\x7f", .length = 1, .codePoint = 0x7f, .valid = true},
      {.text = "\xc2\x80", .length = 2, .codePoint = 0x80, .valid = true},
      {.text = "\xc3\xa9t\xc3\xa9", .length = 2, .codePoint = 0xe9, .valid = true},
      {.text = "\xdf\xbf", .length = 2, .codePoint = 0x7ff, .valid = true},
      {.text = "\xe0\xa0\x80", .length = 3, .codePoint = 0x800, .valid = true},
      {.text = "\xe2\x82\xac", .length = 3, .codePoint = 0x20ac, .valid = true},
      {.text = "\xed\x9f\xbf", .length = 3, .codePoint = 0xd7ff, .valid = true},
      {.text = "\xee\x80\x80", .length = 3, .codePoint = 0xe000, .valid = true},
      {.text = "\xef\xbf\xbd", .length = 3, .codePoint = 0xfffd, .valid = true},
      {.text = "\xf0\x90\x80\x80", .length = 4, .codePoint = 0x10000, .valid = true},
      {.text = "\xf0\x9f\x98\x80", .length = 4, .codePoint = 0x1f600, .valid = true},
      {.text = "\xf4\x8f\xbf\xbf", .length = 4, .codePoint = 0x10ffff, .valid = true},
      {.text = "\x80", .length = 0, .codePoint = 0},  // a stray continuation byte
      {.text = "\xbf", .length = 0, .codePoint = 0},
      {.text = "\xc0\xaf", .length = 0, .codePoint = 0},  // overlong forms
      {.text = "\xc1\xbf", .length = 0, .codePoint = 0},
      {.text = "\xe0\x9f\xbf", .length = 0, .codePoint = 0},
      {.text = "\xf0\x8f\xbf\xbf", .length = 0, .codePoint = 0},
      {.text = "\xed\xa0\x80", .length = 0, .codePoint = 0},  // encoded surrogates
      {.text = "\xed\xbf\xbf", .length = 0, .codePoint = 0},
      {.text = "\xf4\x90\x80\x80", .length = 0, .codePoint = 0},  // past U+10FFFF
      {.text = "\xf5\x80\x80\x80", .length = 0, .codePoint = 0},
      {.text = "\xf8\x88\x80\x80\x80", .length = 0, .codePoint = 0},
      {.text = "\xff", .length = 0, .codePoint = 0},
      {.text = "\xe2\x82", .length = 0, .codePoint = 0},  // cut short
      {.text = "\xf0\x9f\x98", .length = 0, .codePoint = 0},
      {.text = "\xc3", .length = 0, .codePoint = 0},
      {.text = "\xc3\x41", .length = 0, .codePoint = 0},  // a continuation byte missing
      {.text = "\xe2\x28\xac", .length = 0, .codePoint = 0},
      {.text = "a\xff", .length = 1, .codePoint = 'a'},  // a bad byte later on
      {.text = "\xe2\x82\xac\xc3", .length = 3, .codePoint = 0x20ac},
  };
  for (const auto& c : cases) {
    // 0xdead lies in the surrogate range, so no well-formed sequence decodes to it and an unwanted
    // write would show.
    char32_t codePoint = 0xdead;
    EXPECT_EQ(utf8Sequence(c.text, &codePoint), c.length) << c.text;
    // Left alone when there is no sequence.
    EXPECT_EQ(codePoint, c.length > 0 ? c.codePoint : 0xdead) << c.text;
    // Without the second argument the pointer is null, and the length must be the same.
    EXPECT_EQ(utf8Sequence(c.text), c.length) << c.text;
    EXPECT_EQ(validUtf8(c.text), c.valid) << c.text;
  }
}

TEST(TextTest, WriteAllWritesEverythingOrSaysWhy) {
  int fds[2];
  // Stops the test on failure, since everything after it needs the two descriptors.
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, so the writes are partial and a reader must drain it meanwhile.
  std::string data;
  // Counts up as "0,1,2," until the text reaches 1 MiB, so a lost, repeated or reordered piece
  // changes the result, which a run of one character might hide.
  for (int i = 0; data.size() < (1u << 20); ++i) data += std::to_string(i) + ",";
  std::string received;
  // The reader must be running before the write starts: with nobody draining the pipe, writeAll
  // would block once it was full.
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // 0 means that the write end is closed and the pipe is empty; a negative result is an error.
      // Both end the thread.
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  EXPECT_TRUE(writeAll(fds[1], data));
  // Empty data succeeds without a write and adds nothing to what the reader receives.
  EXPECT_TRUE(writeAll(fds[1], ""));
  ::close(fds[1]);
  // The write end has to be closed before this, or the reader would wait for more data and the
  // join would never return. `received` may be read only after the join, as the thread appends to
  // it until then.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, data);

  // Cleared first, so that the EBADF below can only come from this call.
  errno = 0;
  // -1 is never an open descriptor.
  EXPECT_FALSE(writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

// The reasons are spelled out, so the rows expect the C library's English wording for these
// errors. With an empty path both separators stay, which gives "rename : ".
TEST(TextTest, SystemErrorNamesTheCallWhatItActedOnAndTheReason) {
  struct {
    std::string op;
    std::string path = "";
    int error;
    std::string message;
  } cases[] = {
      {.op = "open",
       .path = "/d/.tagcrawl-x.part",
       .error = ENOENT,
       .message = "open /d/.tagcrawl-x.part: No such file or directory"},
      {.op = "write",
       .path = "/d/a b.jpg",
       .error = ENOSPC,
       .message = "write /d/a b.jpg: No space left on device"},
      {.op = "rename", .error = EACCES, .message = "rename : Permission denied"},
      {.op = "writing",
       .path = "standard output",
       .error = EPIPE,
       .message = "writing standard output: Broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemError(c.op, c.path, c.error), c.message);
}

TEST(TextTest, NoRoomLeftIsToldByTheReason) {
  // Messages come from systemError itself, so this holds whatever wording the C library uses.
  for (int error : {ENOSPC, EDQUOT}) {
    EXPECT_TRUE(noRoomLeft(systemError("write", "/d/.a.part", error))) << error;
  }
  // Other reasons a write or a file operation can fail, including a file that is too large
  // (EFBIG), do not count as a full file system.
  for (int error : {EIO, EACCES, EFBIG, EROFS}) {
    EXPECT_FALSE(noRoomLeft(systemError("write", "/d/.a.part", error))) << error;
  }
  // Only as the reason, not anywhere in the message.
  EXPECT_FALSE(noRoomLeft("write /No space left on device/a: Input/output error"));
}

// 1023 and 1024 stand on either side of the first change of unit, where the decimal also appears.
// 5 * 2^50 would be 5 PiB, but the units end at TiB, so it prints as 5120.0.
TEST(TextTest, ByteAmounts) {
  struct {
    double bytes;
    std::string text;
  } cases[] = {
      {.bytes = 0, .text = "0 B"},
      {.bytes = 1023, .text = "1023 B"},
      {.bytes = 1024, .text = "1.0 KiB"},
      {.bytes = 1258291, .text = "1.2 MiB"},
      {.bytes = 43201331, .text = "41.2 MiB"},
      {.bytes = 3.0 * (1ull << 40), .text = "3.0 TiB"},
      {.bytes = 5.0 * (1ull << 50), .text = "5120.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byteAmount(c.bytes), c.text) << c.bytes;
}

// Only exactly 1 goes without the "s": 0 and -1 both take it.
TEST(TextTest, CountedNounsTakeAnSUnlessOne) {
  struct {
    int64_t n;
    std::string noun;
    std::string text;
  } cases[] = {
      {.n = 0, .noun = "page", .text = "0 pages"},
      {.n = 1, .noun = "page", .text = "1 page"},
      {.n = 2, .noun = "picture", .text = "2 pictures"},
      {.n = 1, .noun = "time", .text = "1 time"},
      {.n = 8, .noun = "time", .text = "8 times"},
      {.n = -1, .noun = "picture", .text = "-1 pictures"},
      {.n = 1000000, .noun = "page", .text = "1000000 pages"},
  };
  for (const auto& c : cases) EXPECT_EQ(counted(c.n, c.noun), c.text) << c.n << " " << c.noun;
}

}  // namespace
}  // namespace tagcrawl

/*
 * Checks two functions that turn text into text: stampLine at one fixed instant, and escapeControl
 * over a table of inputs. The table goes from plain text through ASCII and C1 controls and stray
 * bytes to the hidden code points, and has a row for the neighbours of those ranges, which must
 * come through unchanged. Each row is run twice, on its input and on its own expected output,
 * which shows that escaping a second time alters nothing.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tagcrawl {
namespace {

// stampLine goes through localtime_r, so the expected text holds only in a known time zone; the
// test sets UTC before the call.
TEST(ReportTest, StampLineUsesLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  // POSIX lets localtime_r skip reading TZ again, so the new zone is taken in explicitly.
  tzset();
  // 2026-03-04 05:06:07 UTC
  EXPECT_EQ(stampLine("boom", 1772600767), "2026/03/04 05:06:07 boom");
}

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(ReportTest, EscapeControlShowsWhatATerminalWouldActOn) {
  static const struct {
    const char* label;
    // A std::string rather than a pointer, since the ASCII controls row ends in a NUL byte: its
    // length, 13, is given there so that the NUL is part of the input.
    std::string in;
    std::string want;
  } kCases[] = {
      {.label = "plain text", .in = "plain name.jpg", .want = "plain name.jpg"},
      {.label = "ASCII controls",
       .in = std::string("a\x1b[31mb\tc\nd\x7f\0", 13),
       .want = "a\\x1b[31mb\\x09c\\x0ad\\x7f\\x00"},
      {.label = "C1 controls: first, CSI, OSC and ST, last",
       .in = "\xc2\x80 \xc2\x9b"
             "2J \xc2\x9d"
             "52;c;aGk=\xc2\x9c \xc2\x9f",
       .want = "\\u0080 \\u009b2J \\u009d52;c;aGk=\\u009c \\u009f"},
      {.label = "bytes 0x80 to 0x9F outside any sequence",
       .in = "\x80\x9b[2J\x9f",
       .want = "\\x80\\x9b[2J\\x9f"},
      {.label = "a cut sequence keeps its lead byte", .in = "\xe2\x9b", .want = "\xe2\\x9b"},
      {.label = "an encoded surrogate", .in = "\xed\xa0\x80", .want = "\xed\xa0\\x80"},
      {.label = "zero-width characters and direction marks",
       .in = "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
       .want = "\\u200b\\u200c\\u200d\\u200e\\u200f"},
      {.label = "Arabic letter mark", .in = "\xd8\x9c", .want = "\\u061c"},
      {.label = "embeddings and overrides",
       .in = "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad x\xe2\x80\xaegpj.exe",
       .want = "\\u202a\\u202b\\u202c\\u202d x\\u202egpj.exe"},
      {.label = "isolates",
       .in = "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       .want = "\\u2066\\u2067\\u2068\\u2069"},
      {.label = "deprecated format characters",
       .in = "\xe2\x81\xaa\xe2\x81\xaf",
       .want = "\\u206a\\u206f"},
      {.label = "soft hyphen, combining grapheme joiner",
       .in = "\xc2\xad\xcd\x8f",
       .want = "\\u00ad\\u034f"},
      {.label = "Hangul fillers",
       .in = "\xe1\x85\x9f\xe1\x85\xa0\xe3\x85\xa4\xef\xbe\xa0",
       .want = "\\u115f\\u1160\\u3164\\uffa0"},
      {.label = "Mongolian vowel separator, line and paragraph separators",
       .in = "\xe1\xa0\x8e\xe2\x80\xa8\xe2\x80\xa9",
       .want = "\\u180e\\u2028\\u2029"},
      {.label = "word joiner and invisible operators, byte order mark",
       .in = "\xe2\x81\xa0\xe2\x81\xa1\xe2\x81\xa2\xe2\x81\xa3\xe2\x81\xa4\xef\xbb\xbf",
       .want = "\\u2060\\u2061\\u2062\\u2063\\u2064\\ufeff"},
      {.label = "tag characters: first, a letter, last",
       .in = "tag\xf3\xa0\x80\x80\xf3\xa0\x81\x81\xf3\xa0\x81\xbfx.jpg",
       .want = "tag\\U000e0000\\U000e0041\\U000e007fx.jpg"},
      // U+00A0, U+061B, U+061D, U+200A, U+2010, U+202F, U+2065, U+201B (whose last byte is
      // 0x9B), U+115E, U+1161, U+3163, U+FFA1, U+FEFE, U+E0080 and U+2027: shown as they are
      // (U+00A0 and U+202F, which show as spaces, are escaped in quotes only).
      {.label = "the code points beside each range",
       .in = "\xc2\xa0\xd8\x9b\xd8\x9d\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x9b"
             "\xe1\x85\x9e\xe1\x85\xa1\xe3\x85\xa3\xef\xbe\xa1\xef\xbb\xbe\xf3\xa0\x82\x80\xe2\x80"
             "\xa7",
       .want =
           "\xc2\xa0\xd8\x9b\xd8\x9d\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\x9b"
           "\xe1\x85\x9e\xe1\x85\xa1\xe3\x85\xa3\xef\xbe\xa1\xef\xbb\xbe\xf3\xa0\x82\x80\xe2\x80"
           "\xa7"},
      {.label = "other text and other stray bytes",
       .in = "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\xff\xc0\xaf",
       .want = "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\xff\xc0\xaf"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(escapeControl(c.in), c.want) << c.label;
    // escapeControl keeps a backslash as it is, so an escape written out in plain characters
    // passes a second call untouched. The status line relies on this: statusListingRetry escapes
    // the cause, and setStatusLine escapes the whole line again.
    EXPECT_EQ(escapeControl(c.want), c.want) << c.label << ": escaped again";
  }
}

}  // namespace
}  // namespace tagcrawl

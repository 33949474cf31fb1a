#include "text/quote.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

TEST(QuoteTest, DoubleQuotesAndEscapesWhatDoesNotPrint) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {.in = "", .want = "\"\""},
      {.in = "16 x", .want = "\"16 x\""},
      {.in = "a\"b\\c", .want = "\"a\\\"b\\\\c\""},
      {.in = "\a\b\f\n\r\t\v", .want = "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {.in = std::string("\x01\x1b\x7f\0", 4), .want = "\"\\x01\\x1b\\x7f\\x00\""},
      {.in = "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       .want = "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {.in = "\xff", .want = "\"\\xff\""},
      {.in = "\xe6\x97", .want = "\"\\xe6\\x97\""},           // cut-off sequence
      {.in = "\xc0\xaf", .want = "\"\\xc0\\xaf\""},           // overlong form
      {.in = "\xed\xa0\x80", .want = "\"\\xed\\xa0\\x80\""},  // surrogate
      {.in = "\xc2\x85", .want = "\"\\u0085\""},              // C1 control
      {.in = "\xc2\xa0", .want = "\"\\u00a0\""},              // no-break space
      {.in = "\xef\xbb\xbf", .want = "\"\\ufeff\""},
      {.in = "\xf4\x8f\xbf\xbf", .want = "\"\\U0010ffff\""},
      {.in = "\xc2\xad", .want = "\"\\u00ad\""},              // soft hyphen
      {.in = "\xe3\x85\xa4", .want = "\"\\u3164\""},          // Hangul filler
      {.in = "\xf3\xa0\x80\x80", .want = "\"\\U000e0000\""},  // the first tag character
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

// Lines and quoted values escape from one list: a quoted value escapes every code point that
// lines do, and more.
TEST(QuoteTest, QuotingEscapesAllThatLinesHide) {
  int hidden = 0;
  for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    if (!hiddenCodePoint(c)) continue;
    ++hidden;
    EXPECT_TRUE(unprintableCodePoint(c)) << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_GT(hidden, 0);
  EXPECT_TRUE(unprintableCodePoint(0xa0));  // shows as a space: escaped in quotes only
  EXPECT_FALSE(hiddenCodePoint(0xa0));
}

TEST(QuoteTest, HidePasswordsShowsStarsForEachPassword) {
  static const struct {
    const char* label;
    std::string in;
    std::string want;
  } kCases[] = {
      {.label = "quoted address with a path",
       .in = "parse \"https://alice:S3CRET@x.test/a.jpg\": Bad hostname",
       .want = "parse \"https://alice:***@x.test/a.jpg\": Bad hostname"},
      {.label = "no path: the authority ends at the space",
       .in = "giving up on \"http://a:b@x.test\": status 404",
       .want = "giving up on \"http://a:***@x.test\": status 404"},
      {.label = "query and fragment end the authority",
       .in = "https://u:p@h?x=1 https://u:p@h#f",
       .want = "https://u:***@h?x=1 https://u:***@h#f"},
      {.label = "two addresses, the second in single quotes",
       .in = "Get \"https://alice:PASS@x.test:8/p\": Unsupported proxy scheme for "
             "'socks9://u:S3CRET@proxy:1'",
       .want = "Get \"https://alice:***@x.test:8/p\": Unsupported proxy scheme for "
               "'socks9://u:***@proxy:1'"},
      {.label = "a colon and an at sign in the password",
       .in = "https://u:a:b@c@x.test/",
       .want = "https://u:***@x.test/"},
      {.label = "upper-case scheme", .in = "HTTPS://u:p@x.test/", .want = "HTTPS://u:***@x.test/"},
      {.label = "quoted reference without a scheme",
       .in = "Location header \"//u:p@x.test/a\"",
       .want = "Location header \"//u:***@x.test/a\""},
      {.label = "escaped bytes in the password",
       .in = "https://u:p\\x09q\\u202e@x.test/",
       .want = "https://u:***@x.test/"},
      {.label = "user only", .in = "https://alice@x.test/", .want = "https://alice@x.test/"},
      {.label = "empty password", .in = "https://alice:@x.test/", .want = "https://alice:@x.test/"},
      {.label = "port, no user", .in = "https://x.test:443/a@b", .want = "https://x.test:443/a@b"},
      {.label = "port after the user",
       .in = "https://alice@x.test:443/",
       .want = "https://alice@x.test:443/"},
      {.label = "an at sign after the path",
       .in = "https://x.test/u:p@h",
       .want = "https://x.test/u:p@h"},
      {.label = "a path with a double slash",
       .in = "open d//u:p@h.jpg.part: No space left on device",
       .want = "open d//u:p@h.jpg.part: No space left on device"},
      {.label = "no scheme before the colon", .in = "x ://u:p@h", .want = "x ://u:p@h"},
      {.label = "a scheme must start with a letter", .in = "1a://u:p@h", .want = "1a://u:p@h"},
      {.label = "a text of no address", .in = "Page:  1", .want = "Page:  1"},
      {.label = "already hidden", .in = "https://u:***@h/", .want = "https://u:***@h/"},
      {.label = "the end of the text", .in = "https://", .want = "https://"},
  };
  for (const auto& c : kCases) EXPECT_EQ(hidePasswords(c.in), c.want) << c.label;
}

}  // namespace
}  // namespace tagcrawl

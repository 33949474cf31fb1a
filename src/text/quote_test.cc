#include "text/quote.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

TEST(QuoteTest, DoubleQuotesAndEscapesWhatDoesNotPrint) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"16 x", "\"16 x\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1b\x7f\0", 4), "\"\\x01\\x1b\\x7f\\x00\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\xff\""},
      {"\xe6\x97", "\"\\xe6\\x97\""},           // cut-off sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tagcrawl

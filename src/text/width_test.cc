/*
 * Checks the column count of single code points against a table of labelled examples, covering
 * each of the widths 0, 1 and 2. The rows take samples from different scripts and kinds of
 * character, including code points that are unassigned.
 */
#include "text/width.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

// The Hangul rows fit together: U+1100 takes 2 columns and the vowel U+1161 adds 0, so the pair is
// as wide as U+AC00, the syllable they form. An unassigned code point is not always 1: U+0378 is,
// but U+2FFF0 takes 2 like the ideographs of its plane.
TEST(WidthTest, ColumnsAsATerminalShowsThem) {
  static const struct {
    const char* label;
    char32_t codePoint;
    int want;
  } kCases[] = {
      {.label = "ASCII letter", .codePoint = U'a', .want = 1},
      {.label = "Latin letter with accent", .codePoint = U'\u00e9', .want = 1},
      {.label = "soft hyphen", .codePoint = U'\u00ad', .want = 1},
      {.label = "combining acute accent", .codePoint = U'\u0301', .want = 0},
      {.label = "enclosing circle", .codePoint = U'\u20dd', .want = 0},
      {.label = "zero-width joiner", .codePoint = U'\u200d', .want = 0},
      {.label = "Hangul leading consonant", .codePoint = U'\u1100', .want = 2},
      {.label = "Hangul vowel that joins it", .codePoint = U'\u1161', .want = 0},
      {.label = "Hangul syllable", .codePoint = U'\uac00', .want = 2},
      {.label = "hiragana", .codePoint = U'\u3042', .want = 2},
      {.label = "CJK ideograph, first", .codePoint = U'\u4e00', .want = 2},
      {.label = "CJK ideograph, last of the block", .codePoint = U'\u9fff', .want = 2},
      {.label = "ideographic space", .codePoint = U'\u3000', .want = 2},
      {.label = "full-width A", .codePoint = U'\uff21', .want = 2},
      {.label = "half-width katakana", .codePoint = U'\uff76', .want = 1},
      {.label = "emoji", .codePoint = U'\U0001f600', .want = 2},
      {.label = "ideograph past U+FFFF", .codePoint = U'\U00020000', .want = 2},
      {.label = "unassigned in the ideograph plane", .codePoint = 0x2fff0, .want = 2},
      {.label = "unassigned in Greek", .codePoint = 0x378, .want = 1},
      {.label = "Cyrillic", .codePoint = U'\u0416', .want = 1},
      {.label = "box drawing (ambiguous: one)", .codePoint = U'\u2500', .want = 1},
      {.label = "variation selector", .codePoint = U'\ufe0f', .want = 0},
      {.label = "last code point", .codePoint = 0x10ffff, .want = 1},
  };
  // A failure prints the label, since many of these characters are invisible or hard to tell apart
  // by number.
  for (const auto& c : kCases) EXPECT_EQ(codePointColumns(c.codePoint), c.want) << c.label;
}

}  // namespace
}  // namespace tagcrawl

/*
 * Checks the rewrite made before the JSON parse and the UTF-8 repair of a text value directly,
 * without running the parser. Each test walks a table of inputs and expected outputs, and a failed
 * check prints its input.
 */
#include "crawl/decode_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tagcrawl {
namespace {

TEST(DecodeInputTest, RewritesOnlyWhatTheParserWouldRefuse) {
  static const struct {
    std::string body;
    // An empty optional differs from an unchanged copy, so these rows also fail if a copy is made
    // needlessly.
    std::optional<std::string> rewritten = {};  // nothing: left as it is
  } cases[] = {
      {.body = ""},
      {.body = R"([{"a":"\ud83d\ude00","b":1e999999999}])"},  // a pair; nine digits
      {.body = R"(["\ud800"])", .rewritten = R"(["\uFFFD"])"},
      {.body = R"(["\uDFFFx"])", .rewritten = R"(["\uFFFDx"])"},
      {.body = R"(["\ud800\u0041"])", .rewritten = R"(["\uFFFD\u0041"])"},
      {.body = R"(["\ude00\ud83d"])",
       .rewritten = R"(["\uFFFD\uFFFD"])"},  // low before high is no pair
      {.body = R"(["\udbff\udbff\udfff"])", .rewritten = R"(["\uFFFD\udbff\udfff"])"},
      {.body = R"(["\\ud800"])"},  // an escaped backslash, then text
      {.body = R"(["\"\ud800"])", .rewritten = R"(["\"\uFFFD"])"},
      {.body = R"(["\u12"])"},  // not an escape the rewrite knows
      {.body = R"(\ud800)"},    // outside a string
      {.body = "[1e1234567890]", .rewritten = "[1e0000000000]"},
      {.body = "[-2.5E+12345678901,3]", .rewritten = "[-2.5E+00000000000,3]"},
      {.body = "[1e-9999999999]", .rewritten = "[1e-0000000000]"},
      {.body = "[1e123456789]"},
      {.body = R"(["1e1234567890"])"},  // inside a string
      {.body = R"({"1e1234567890":0})"},
      {.body = "[1e1234567890e99999999999]",
       .rewritten = "[1e0000000000e99999999999]"},  // the first exponent only
  };
  for (const auto& c : cases) {
    std::optional<std::string> rewritten = rewriteForParser(c.body);
    EXPECT_EQ(rewritten, c.rewritten) << c.body;
    // Decoding applies the parser's stop offset to the original body, so a change of length would
    // shift reported positions.
    if (rewritten) {
      EXPECT_EQ(rewritten->size(), c.body.size()) << c.body;
    }
  }
}

TEST(DecodeInputTest, RepairPutsOneReplacementForEachStrayByte) {
  const std::string r = "\xEF\xBF\xBD";
  // After a bad byte the repair advances by one and tries again, so the three bytes of an encoded
  // surrogate, `\xED\xA0\x80`, give three replacements. The literal `"a\xFF" "b"` is split because
  // `b` would otherwise be read as another hex digit.
  static const struct {
    std::string text;
    std::string repaired = "";
  } cases[] = {
      {.text = ""},
      {.text = "plain", .repaired = "plain"},
      {.text = "caf\xC3\xA9 \xF0\x9F\x98\x80", .repaired = "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {.text = "a\xFF"
               "b",
       .repaired = "a" + r + "b"},
      {.text = "\xE2\x82", .repaired = r + r},
      {.text = "\xE2\x82"
               "x",
       .repaired = r + r + "x"},
      {.text = "\xC0\xAF", .repaired = r + r},
      {.text = "\xED\xA0\x80", .repaired = r + r + r},
      {.text = "\xF4\x90\x80\x80", .repaired = r + r + r + r},
      {.text = "\x80\xE2\x82\xAC", .repaired = r + "\xE2\x82\xAC"},
      {.text = r, .repaired = r},
  };
  for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.text), c.repaired) << c.text;
}

}  // namespace
}  // namespace tagcrawl

#include "crawl/decode_input.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tagcrawl {
namespace {

TEST(DecodeInputTest, RewritesOnlyWhatTheParserWouldRefuse) {
  static const struct {
    std::string body;
    std::optional<std::string> rewritten;  // nothing: left as it is
  } cases[] = {
      {"", std::nullopt},
      {R"([{"a":"\ud83d\ude00","b":1e999999999}])", std::nullopt},  // a pair; nine digits
      {R"(["\ud800"])", R"(["\uFFFD"])"},
      {R"(["\uDFFFx"])", R"(["\uFFFDx"])"},
      {R"(["\ud800\u0041"])", R"(["\uFFFD\u0041"])"},
      {R"(["\ude00\ud83d"])", R"(["\uFFFD\uFFFD"])"},  // low before high is no pair
      {R"(["\udbff\udbff\udfff"])", R"(["\uFFFD\udbff\udfff"])"},
      {R"(["\\ud800"])", std::nullopt},  // an escaped backslash, then text
      {R"(["\"\ud800"])", R"(["\"\uFFFD"])"},
      {R"(["\u12"])", std::nullopt},  // not an escape the rewrite knows
      {R"(\ud800)", std::nullopt},    // outside a string
      {"[1e1234567890]", "[1e0000000000]"},
      {"[-2.5E+12345678901,3]", "[-2.5E+00000000000,3]"},
      {"[1e-9999999999]", "[1e-0000000000]"},
      {"[1e123456789]", std::nullopt},
      {R"(["1e1234567890"])", std::nullopt},  // inside a string
      {R"({"1e1234567890":0})", std::nullopt},
      {"[1e1234567890e99999999999]", "[1e0000000000e99999999999]"},  // the first exponent only
  };
  for (const auto& c : cases) {
    std::optional<std::string> rewritten = rewriteForParser(c.body);
    EXPECT_EQ(rewritten, c.rewritten) << c.body;
    if (rewritten) {
      EXPECT_EQ(rewritten->size(), c.body.size()) << c.body;
    }
  }
}

TEST(DecodeInputTest, RepairPutsOneReplacementForEachStrayByte) {
  const std::string r = "\xEF\xBF\xBD";
  static const struct {
    std::string text, repaired;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r + r},
      {"\xE2\x82"
       "x",
       r + r + "x"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {r, r},
  };
  for (const auto& c : cases) EXPECT_EQ(repairUtf8(c.text), c.repaired) << c.text;
}

}  // namespace
}  // namespace tagcrawl

/*
 * Checks how a picture's file name is taken from its URL and which names are refused, by running
 * tables of inputs through `lastSegment`, `decodeName`, `usableName` and `unwritableName`. The
 * first two work as a chain; the other two judge a finished name, so one that decodes well may
 * still be refused: "%2e%2E" decodes to "..", which `usableName` turns down.
 */
#include "download/names.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

TEST(NamesTest, NameIsTheDecodedLastSegment) {
  struct {
    // A `std::string` can hold a NUL, which a plain C string would end at; hence the explicit
    // length 8 for the `nul` case, which keeps the ".jpg" after it.
    std::string url, name;
  } cases[] = {
      {.url = "https://h.test/image/abc%20def.jpg", .name = "abc def.jpg"},
      {.url = "https://h.test/image/x.jpg?123", .name = "x.jpg?123"},
      {.url = "https://h.test/a/b+c.png", .name = "b+c.png"},
      {.url = "https://h.test/a/%E6%97%A5%e6%9c%ac.jpg", .name = "\xe6\x97\xa5\xe6\x9c\xac.jpg"},
      {.url = "https://h.test/a/%2e%2E", .name = ".."},
      {.url = "https://h.test/a/a%2Fb.jpg", .name = "a/b.jpg"},
      {.url = "https://h.test/a/", .name = ""},
      {.url = "", .name = ""},
      {.url = "noslash.jpg", .name = "noslash.jpg"},
      {.url = "https://h.test/a/nul%00.jpg", .name = std::string("nul\0.jpg", 8)},
  };
  for (const auto& c : cases) {
    std::string name, message;
    ASSERT_TRUE(decodeName(lastSegment(c.url), &name, &message)) << c.url << ": " << message;
    EXPECT_EQ(name, c.name) << c.url;
  }
}

// The message quotes the `%` and at most two bytes after it, fewer where the name ends. A control
// byte is spelled out as `\x01`.
TEST(NamesTest, BadEscapeNamesUpToThreeBytes) {
  struct {
    std::string raw, message;
  } cases[] = {
      {.raw = "pic%zz.jpg", .message = "invalid URL escape \"%zz\""},
      {.raw = "pic%4", .message = "invalid URL escape \"%4\""},
      {.raw = "pic%", .message = "invalid URL escape \"%\""},
      {.raw = "%a\x01rest", .message = "invalid URL escape \"%a\\x01\""},
  };
  for (const auto& c : cases) {
    std::string name, message;
    EXPECT_FALSE(decodeName(c.raw, &name, &message)) << c.raw;
    EXPECT_EQ(message, c.message) << c.raw;
  }
}

TEST(NamesTest, UsableNamesStayInsideTheDirectory) {
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x"}) EXPECT_FALSE(usableName(bad)) << bad;
  // Dots alone do not disqualify a name: just the exact names "." and ".." are refused for them.
  for (const char* good : {"a.jpg", "...", ".hidden", "..x", "x.."}) {
    EXPECT_TRUE(usableName(good)) << good;
  }
}

// A name is kept for partial files when it both begins with a dot and ends in lower-case ".part":
// "x.part" lacks the first, ".x.part.jpg" the second. An empty cause means no objection.
TEST(NamesTest, NamesThatNoPictureMayHave) {
  struct {
    std::string name, cause;
  } cases[] = {
      {.name = std::string("a\0b.jpg", 7), .cause = "file name holds a NUL byte"},
      {.name = ".x.part", .cause = "file name is kept for partial files"},
      {.name = ".part", .cause = "file name is kept for partial files"},
      {.name = ".tagcrawl-0123abcd.part", .cause = "file name is kept for partial files"},
      {.name = "..part", .cause = "file name is kept for partial files"},
      {.name = "x.part", .cause = ""},
      {.name = ".x.part.jpg", .cause = ""},
      {.name = ".x.PART", .cause = ""},
      {.name = ".hidden.jpg", .cause = ""},
      {.name = "a.jpg", .cause = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unwritableName(c.name), c.cause) << c.name;
}

}  // namespace
}  // namespace tagcrawl

#include "download/names.h"

#include <gtest/gtest.h>

namespace tagcrawl {
namespace {

TEST(NamesTest, NameIsTheDecodedLastSegment) {
  struct {
    std::string url, name;
  } cases[] = {
      {"https://h.test/image/abc%20def.jpg", "abc def.jpg"},
      {"https://h.test/image/x.jpg?123", "x.jpg?123"},
      {"https://h.test/a/b+c.png", "b+c.png"},
      {"https://h.test/a/%E6%97%A5%e6%9c%ac.jpg", "\xe6\x97\xa5\xe6\x9c\xac.jpg"},
      {"https://h.test/a/%2e%2E", ".."},
      {"https://h.test/a/a%2Fb.jpg", "a/b.jpg"},
      {"https://h.test/a/", ""},
      {"", ""},
      {"noslash.jpg", "noslash.jpg"},
      {"https://h.test/a/nul%00.jpg", std::string("nul\0.jpg", 8)},
  };
  for (const auto& c : cases) {
    std::string name, message;
    ASSERT_TRUE(decodeName(lastSegment(c.url), &name, &message)) << c.url << ": " << message;
    EXPECT_EQ(name, c.name) << c.url;
  }
}

TEST(NamesTest, BadEscapeNamesUpToThreeBytes) {
  struct {
    std::string raw, message;
  } cases[] = {
      {"pic%zz.jpg", "invalid URL escape \"%zz\""},
      {"pic%4", "invalid URL escape \"%4\""},
      {"pic%", "invalid URL escape \"%\""},
      {"%a\x01rest", "invalid URL escape \"%a\\x01\""},
  };
  for (const auto& c : cases) {
    std::string name, message;
    EXPECT_FALSE(decodeName(c.raw, &name, &message)) << c.raw;
    EXPECT_EQ(message, c.message) << c.raw;
  }
}

TEST(NamesTest, UsableNamesStayInsideTheDirectory) {
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x"}) EXPECT_FALSE(usableName(bad)) << bad;
  for (const char* good : {"a.jpg", "...", ".hidden", "..x", "x.."}) {
    EXPECT_TRUE(usableName(good)) << good;
  }
}

TEST(NamesTest, NamesThatNoPictureMayHave) {
  struct {
    std::string name, cause;
  } cases[] = {
      {std::string("a\0b.jpg", 7), "file name holds a NUL byte"},
      {".x.part", "file name is kept for partial files"},
      {".part", "file name is kept for partial files"},
      {".tagcrawl-0123abcd.part", "file name is kept for partial files"},
      {"..part", "file name is kept for partial files"},
      {"x.part", ""},
      {".x.part.jpg", ""},
      {".x.PART", ""},
      {".hidden.jpg", ""},
      {"a.jpg", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unwritableName(c.name), c.cause) << c.name;
}

}  // namespace
}  // namespace tagcrawl

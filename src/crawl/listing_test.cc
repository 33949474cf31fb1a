#include "crawl/listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tagcrawl {
namespace {

TEST(ListingTest, Addresses) {
  static const struct {
    const char* site;
    bool safemode;
    const char* tags;
    int64_t page;
    const char* address;
  } kCases[] = {
      {"konachan", false, "blue_sky+cloud", 1,
       "https://o/post.json?limit=100&page=1&tags=blue_sky+cloud"},
      {"konachan", true, "blue_sky", 12,
       "https://o/post.json?limit=100&page=12&tags=blue_sky+rating:safe"},
      {"konachan", false, "", 3, "https://o/post.json?limit=100&page=3&tags="},
      {"konachan", true, "", 3, "https://o/post.json?limit=100&page=3&tags=+rating:safe"},
      {"danbooru", false, "a+b", 1000, "https://o/posts.json?limit=200&page=1000&tags=a+b"},
      {"danbooru", true, "", 2, "https://o/posts.json?limit=200&page=2&tags=+rating:g,s"},
      {"danbooru", true, "cat", 1, "https://o/posts.json?limit=200&page=1&tags=cat+rating:g,s"},
      // Only the exact name selects danbooru's format.
      {"Danbooru", false, "x", 1, "https://o/post.json?limit=100&page=1&tags=x"},
      {"yande.re", false, "x", 1, "https://o/post.json?limit=100&page=1&tags=x"},
      // Tags reach the site as typed: what would end, split or break the query is escaped.
      {"konachan", true, "100%_orange_juice+#compass", 1,
       "https://o/post.json?limit=100&page=1&tags=100%25_orange_juice+%23compass+rating:safe"},
      {"danbooru", false, "a&b+c=d", 1, "https://o/posts.json?limit=200&page=1&tags=a%26b+c%3Dd"},
      {"danbooru", true, "#compass", 1,
       "https://o/posts.json?limit=200&page=1&tags=%23compass+rating:g,s"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(listingAddress("https://o", c.site, c.safemode, c.tags, c.page), c.address)
        << c.site << " " << c.safemode << " " << c.tags << " " << c.page;
  }
}

// Past danbooru's last numbered page, pages are asked for by the smallest id of the page
// before; nowhere else, and not when the tags order by something else or no id is known.
TEST(ListingTest, DanbooruPastItsLastNumberedPage) {
  static const struct {
    const char* site;
    const char* tags;
    int64_t page;
    std::optional<int64_t> before;
    const char* address;
  } kCases[] = {
      {"danbooru", "cat", 1000, 777, "https://o/posts.json?limit=200&page=1000&tags=cat"},
      {"danbooru", "cat", 1001, 777, "https://o/posts.json?limit=200&page=b777&tags=cat"},
      {"danbooru", "", 2500, 5, "https://o/posts.json?limit=200&page=b5&tags="},
      {"danbooru", "cat", 1001, std::nullopt, "https://o/posts.json?limit=200&page=1001&tags=cat"},
      {"danbooru", "cat+order:score", 1001, 777,
       "https://o/posts.json?limit=200&page=1001&tags=cat+order:score"},
      {"danbooru", "ORDER:id", 1001, 777, "https://o/posts.json?limit=200&page=1001&tags=ORDER:id"},
      {"danbooru", "reorder:x", 1001, 777,
       "https://o/posts.json?limit=200&page=1001&tags=reorder:x"},
      {"danbooru", "order", 1001, 777, "https://o/posts.json?limit=200&page=b777&tags=order"},
      {"konachan", "cat", 1001, 777, "https://o/post.json?limit=100&page=1001&tags=cat"},
      {"Danbooru", "cat", 1001, 777, "https://o/post.json?limit=100&page=1001&tags=cat"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(listingAddress("https://o", c.site, false, c.tags, c.page, c.before), c.address)
        << c.site << " " << c.tags << " " << c.page;
  }
  EXPECT_EQ(listingAddress("https://o", "danbooru", true, "cat", 1002, 9),
            "https://o/posts.json?limit=200&page=b9&tags=cat+rating:g,s");
}

TEST(ListingTest, EncodeTags) {
  static const struct {
    const char* tags;
    const char* encoded;
  } kCases[] = {
      {"", ""},
      // Tags of the kept characters stand as they are.
      {"blue_sky+long_hair", "blue_sky+long_hair"},
      {"Az09-._~:+()*!'/", "Az09-._~:+()*!'/"},
      {"rating:s+score:>100", "rating:s+score:%3E100"},
      {"#compass", "%23compass"},
      {"a&b", "a%26b"},
      {"100%_orange_juice", "100%25_orange_juice"},
      {"a?b=c;d,e", "a%3Fb%3Dc%3Bd%2Ce"},
      {"tab\there\n\x7f\\", "tab%09here%0A%7F%5C"},
      {"\xc3\xa9t\xc3\xa9 \"", "%C3%A9t%C3%A9%20%22"},
  };
  for (const auto& c : kCases) EXPECT_EQ(encodeTags(c.tags), c.encoded) << c.tags;
  EXPECT_EQ(encodeTags(std::string_view("a\0b", 3)), "a%00b");
}

TEST(ListingTest, SmallestID) {
  auto with = [](std::optional<int64_t> id) {
    picture p;
    p.ID = id;
    return p;
  };
  EXPECT_EQ(smallestID({}), std::nullopt);
  EXPECT_EQ(smallestID({with(std::nullopt), with(std::nullopt)}), std::nullopt);
  EXPECT_EQ(smallestID({with(30), with(std::nullopt), with(-2), with(7)}), -2);
}

TEST(ListingTest, OriginsAndOverrides) {
  unsetenv("TAGCRAWL_KONACHAN_ORIGIN");
  unsetenv("TAGCRAWL_DANBOORU_ORIGIN");
  EXPECT_EQ(siteOrigin("konachan"), kKonachanOrigin);
  EXPECT_EQ(siteOrigin("danbooru"), kDanbooruOrigin);
  EXPECT_EQ(siteOrigin("Danbooru"), kKonachanOrigin);
  EXPECT_EQ(siteOrigin(""), kKonachanOrigin);

  setenv("TAGCRAWL_KONACHAN_ORIGIN", "http://127.0.0.1:8080", 1);
  setenv("TAGCRAWL_DANBOORU_ORIGIN", "", 1);  // empty means unset
  EXPECT_EQ(siteOrigin("konachan"), "http://127.0.0.1:8080");
  EXPECT_EQ(siteOrigin("other"), "http://127.0.0.1:8080");
  EXPECT_EQ(siteOrigin("danbooru"), kDanbooruOrigin);

  setenv("TAGCRAWL_DANBOORU_ORIGIN", "https://localhost:4443", 1);
  EXPECT_EQ(siteOrigin("danbooru"), "https://localhost:4443");
  unsetenv("TAGCRAWL_KONACHAN_ORIGIN");
  unsetenv("TAGCRAWL_DANBOORU_ORIGIN");
}

}  // namespace
}  // namespace tagcrawl

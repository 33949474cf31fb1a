#include "crawl/listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tagcrawl {
namespace {

// Danbooru's query up to the page number: its page size and the fields the program reads.
const std::string kDanbooruListing =
    "https://o/posts.json?limit=200&only=id,file_url,md5,image_width,image_height,file_size";

TEST(ListingTest, Addresses) {
  const struct {
    const char* site;
    bool safemode;
    const char* tags;
    int64_t page;
    std::string address;
  } kCases[] = {
      {"konachan", false, "blue_sky+cloud", 1,
       "https://o/post.json?limit=100&page=1&tags=blue_sky+cloud"},
      {"konachan", true, "blue_sky", 12,
       "https://o/post.json?limit=100&page=12&tags=blue_sky+rating:safe"},
      {"konachan", false, "", 3, "https://o/post.json?limit=100&page=3&tags="},
      {"konachan", true, "", 3, "https://o/post.json?limit=100&page=3&tags=+rating:safe"},
      {"danbooru", false, "a+b", 1000, kDanbooruListing + "&page=1000&tags=a+b"},
      {"danbooru", false, "", 1, kDanbooruListing + "&page=1&tags="},
      {"danbooru", true, "", 2, kDanbooruListing + "&page=2&tags=+rating:g,s"},
      {"danbooru", true, "cat", 1, kDanbooruListing + "&page=1&tags=cat+rating:g,s"},
      // Only the exact name selects danbooru's format.
      {"Danbooru", false, "x", 1, "https://o/post.json?limit=100&page=1&tags=x"},
      {"yande.re", false, "x", 1, "https://o/post.json?limit=100&page=1&tags=x"},
      // Tags reach the site as typed: what would end, split or break the query is escaped.
      {"konachan", true, "100%_orange_juice+#compass", 1,
       "https://o/post.json?limit=100&page=1&tags=100%25_orange_juice+%23compass+rating:safe"},
      {"danbooru", false, "a&b+c=d", 1, kDanbooruListing + "&page=1&tags=a%26b+c%3Dd"},
      {"danbooru", true, "#compass", 1, kDanbooruListing + "&page=1&tags=%23compass+rating:g,s"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(listingAddress("https://o", c.site, c.safemode, c.tags, c.page), c.address)
        << c.site << " " << c.safemode << " " << c.tags << " " << c.page;
  }
}

// From page 2 on, danbooru's pages are asked for by the smallest id of the page before;
// nowhere else, and not when a term of the tags orders the posts by something else or no id
// is known.
TEST(ListingTest, DanbooruWalksById) {
  const struct {
    const char* site;
    bool safemode;
    const char* tags;
    int64_t page;
    std::optional<int64_t> before;
    std::string address;
  } kCases[] = {
      {"danbooru", false, "cat", 1, 777, kDanbooruListing + "&page=1&tags=cat"},
      {"danbooru", false, "cat", 2, 777, kDanbooruListing + "&page=b777&tags=cat"},
      {"danbooru", false, "cat", 1001, 777, kDanbooruListing + "&page=b777&tags=cat"},
      {"danbooru", false, "", 3, 5, kDanbooruListing + "&page=b5&tags="},
      {"danbooru", true, "cat", 2, 9, kDanbooruListing + "&page=b9&tags=cat+rating:g,s"},
      {"danbooru", false, "cat", 2, std::nullopt, kDanbooruListing + "&page=2&tags=cat"},
      // Each ordering term, wherever it stands in the query, in any letter case.
      {"danbooru", false, "cat+order:score", 2, 777,
       kDanbooruListing + "&page=2&tags=cat+order:score"},
      {"danbooru", false, "ordfav:alice+cat", 1001, 777,
       kDanbooruListing + "&page=1001&tags=ordfav:alice+cat"},
      {"danbooru", false, "ordfavgroup:12", 2, 777,
       kDanbooruListing + "&page=2&tags=ordfavgroup:12"},
      {"danbooru", false, "cat+ordpool:34+dog", 2, 777,
       kDanbooruListing + "&page=2&tags=cat+ordpool:34+dog"},
      {"danbooru", false, "random:20", 2, 777, kDanbooruListing + "&page=2&tags=random:20"},
      {"danbooru", true, "ORDER:id", 2, 777, kDanbooruListing + "&page=2&tags=ORDER:id+rating:g,s"},
      {"danbooru", false, "OrdFav:x", 2, 777, kDanbooruListing + "&page=2&tags=OrdFav:x"},
      // Terms that only hold an ordering word inside them, or lack its colon, order nothing.
      {"danbooru", false, "border:x", 2, 777, kDanbooruListing + "&page=b777&tags=border:x"},
      {"danbooru", false, "cat+reorder:x+a_random:b", 2, 777,
       kDanbooruListing + "&page=b777&tags=cat+reorder:x+a_random:b"},
      {"danbooru", false, "order+ordfav", 2, 777,
       kDanbooruListing + "&page=b777&tags=order+ordfav"},
      // Konachan numbers every page.
      {"konachan", false, "cat", 2, 777, "https://o/post.json?limit=100&page=2&tags=cat"},
      {"konachan", true, "cat", 1001, 777,
       "https://o/post.json?limit=100&page=1001&tags=cat+rating:safe"},
      {"Danbooru", false, "cat", 2, 777, "https://o/post.json?limit=100&page=2&tags=cat"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(listingAddress("https://o", c.site, c.safemode, c.tags, c.page, c.before), c.address)
        << c.site << " " << c.tags << " " << c.page;
  }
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

#include "crawl/listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace tagcrawl {
namespace {

// Danbooru's query up to the page number: its page size and the fields the program reads.
const std::string kDanbooruListing =
    "https://o/posts.json?limit=200&only=id,file_url,md5,image_width,image_height,file_size";

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(ListingTest, Addresses) {
  const struct {
    const char* site;
    bool safemode = false;
    const char* tags = "";
    int64_t page;
    std::string address;
  } kCases[] = {
      {.site = "konachan",
       .tags = "blue_sky+cloud",
       .page = 1,
       .address = "https://o/post.json?limit=100&page=1&tags=blue_sky+cloud"},
      {.site = "konachan",
       .safemode = true,
       .tags = "blue_sky",
       .page = 12,
       .address = "https://o/post.json?limit=100&page=12&tags=blue_sky+rating:safe"},
      {.site = "konachan", .page = 3, .address = "https://o/post.json?limit=100&page=3&tags="},
      {.site = "konachan",
       .safemode = true,
       .page = 3,
       .address = "https://o/post.json?limit=100&page=3&tags=+rating:safe"},
      {.site = "danbooru",
       .tags = "a+b",
       .page = 1000,
       .address = kDanbooruListing + "&page=1000&tags=a+b"},
      {.site = "danbooru", .page = 1, .address = kDanbooruListing + "&page=1&tags="},
      {.site = "danbooru",
       .safemode = true,
       .page = 2,
       .address = kDanbooruListing + "&page=2&tags=+rating:g,s"},
      {.site = "danbooru",
       .safemode = true,
       .tags = "cat",
       .page = 1,
       .address = kDanbooruListing + "&page=1&tags=cat+rating:g,s"},
      // Only the exact name selects danbooru's format.
      {.site = "Danbooru",
       .tags = "x",
       .page = 1,
       .address = "https://o/post.json?limit=100&page=1&tags=x"},
      {.site = "yande.re",
       .tags = "x",
       .page = 1,
       .address = "https://o/post.json?limit=100&page=1&tags=x"},
      // Tags reach the site as typed: what would end, split or break the query is escaped.
      {.site = "konachan",
       .safemode = true,
       .tags = "100%_orange_juice+#compass",
       .page = 1,
       .address =
           "https://o/post.json?limit=100&page=1&tags=100%25_orange_juice+%23compass+rating:safe"},
      {.site = "danbooru",
       .tags = "a&b+c=d",
       .page = 1,
       .address = kDanbooruListing + "&page=1&tags=a%26b+c%3Dd"},
      {.site = "danbooru",
       .safemode = true,
       .tags = "#compass",
       .page = 1,
       .address = kDanbooruListing + "&page=1&tags=%23compass+rating:g,s"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(listingAddress("https://o", c.site, c.safemode, c.tags, c.page), c.address)
        << c.site << " " << c.safemode << " " << c.tags << " " << c.page;
  }
}

// From page 2 on, danbooru's pages are asked for by the smallest id of the page before;
// nowhere else, and not when a term of the tags orders the posts by something else or no id
// is known.
// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(ListingTest, DanbooruWalksById) {
  const struct {
    const char* site;
    bool safemode = false;
    const char* tags = "";
    int64_t page;
    std::optional<int64_t> before = {};
    std::string address;
  } kCases[] = {
      {.site = "danbooru",
       .tags = "cat",
       .page = 1,
       .before = 777,
       .address = kDanbooruListing + "&page=1&tags=cat"},
      {.site = "danbooru",
       .tags = "cat",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=b777&tags=cat"},
      {.site = "danbooru",
       .tags = "cat",
       .page = 1001,
       .before = 777,
       .address = kDanbooruListing + "&page=b777&tags=cat"},
      {.site = "danbooru", .page = 3, .before = 5, .address = kDanbooruListing + "&page=b5&tags="},
      {.site = "danbooru",
       .safemode = true,
       .tags = "cat",
       .page = 2,
       .before = 9,
       .address = kDanbooruListing + "&page=b9&tags=cat+rating:g,s"},
      {.site = "danbooru",
       .tags = "cat",
       .page = 2,
       .address = kDanbooruListing + "&page=2&tags=cat"},
      // Each ordering term, wherever it stands in the query, in any letter case.
      {.site = "danbooru",
       .tags = "cat+order:score",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=2&tags=cat+order:score"},
      {.site = "danbooru",
       .tags = "ordfav:alice+cat",
       .page = 1001,
       .before = 777,
       .address = kDanbooruListing + "&page=1001&tags=ordfav:alice+cat"},
      {.site = "danbooru",
       .tags = "ordfavgroup:12",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=2&tags=ordfavgroup:12"},
      {.site = "danbooru",
       .tags = "cat+ordpool:34+dog",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=2&tags=cat+ordpool:34+dog"},
      {.site = "danbooru",
       .tags = "random:20",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=2&tags=random:20"},
      {.site = "danbooru",
       .safemode = true,
       .tags = "ORDER:id",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=2&tags=ORDER:id+rating:g,s"},
      {.site = "danbooru",
       .tags = "OrdFav:x",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=2&tags=OrdFav:x"},
      // Terms that only hold an ordering word inside them, or lack its colon, order nothing.
      {.site = "danbooru",
       .tags = "border:x",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=b777&tags=border:x"},
      {.site = "danbooru",
       .tags = "cat+reorder:x+a_random:b",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=b777&tags=cat+reorder:x+a_random:b"},
      {.site = "danbooru",
       .tags = "order+ordfav",
       .page = 2,
       .before = 777,
       .address = kDanbooruListing + "&page=b777&tags=order+ordfav"},
      // Konachan numbers every page.
      {.site = "konachan",
       .tags = "cat",
       .page = 2,
       .before = 777,
       .address = "https://o/post.json?limit=100&page=2&tags=cat"},
      {.site = "konachan",
       .safemode = true,
       .tags = "cat",
       .page = 1001,
       .before = 777,
       .address = "https://o/post.json?limit=100&page=1001&tags=cat+rating:safe"},
      {.site = "Danbooru",
       .tags = "cat",
       .page = 2,
       .before = 777,
       .address = "https://o/post.json?limit=100&page=2&tags=cat"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(listingAddress("https://o", c.site, c.safemode, c.tags, c.page, c.before), c.address)
        << c.site << " " << c.tags << " " << c.page;
  }
}

TEST(ListingTest, EncodeTags) {
  static const struct {
    const char* tags;
    const char* encoded = "";
  } kCases[] = {
      {.tags = ""},
      // Tags of the kept characters stand as they are.
      {.tags = "blue_sky+long_hair", .encoded = "blue_sky+long_hair"},
      {.tags = "Az09-._~:+()*!'/", .encoded = "Az09-._~:+()*!'/"},
      {.tags = "rating:s+score:>100", .encoded = "rating:s+score:%3E100"},
      {.tags = "#compass", .encoded = "%23compass"},
      {.tags = "a&b", .encoded = "a%26b"},
      {.tags = "100%_orange_juice", .encoded = "100%25_orange_juice"},
      {.tags = "a?b=c;d,e", .encoded = "a%3Fb%3Dc%3Bd%2Ce"},
      {.tags = "tab\there\n\x7f\\", .encoded = "tab%09here%0A%7F%5C"},
      {.tags = "\xc3\xa9t\xc3\xa9 \"", .encoded = "%C3%A9t%C3%A9%20%22"},
  };
  for (const auto& c : kCases) EXPECT_EQ(encodeTags(c.tags), c.encoded) << c.tags;
  EXPECT_EQ(encodeTags(std::string_view("a\0b", 3)), "a%00b");
}

// The walk goes on by id while the site answers as danbooru does, and turns to page numbers
// for good at the first page that does not: a page asked for as the posts before an id is then
// set aside, a numbered one kept.
// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(ListingTest, StepByID) {
  const std::optional<int64_t> none;
  const std::string numbers =
      "page 1: the site did not answer with positive post ids in "
      "descending order; going on by page numbers";
  const std::string older =
      "page 2: the site did not answer page=b801 with older posts; going on by page numbers";
  const struct {
    const char* name;
    IDWalk asked;
    std::vector<std::optional<int64_t>> ids;  // of the page's records, in body order
    IDWalk next = {};
    bool setAside = false;
    std::string line = "";
  } kCases[] = {
      {.name = "page 1 descending",
       .asked = {.on = true},
       .ids = {900, 850, 801},
       .next = {.on = true, .before = 801}},
      {.name = "the posts before an id",
       .asked = {.on = true, .before = 801},
       .ids = {800, 2, 1},
       .next = {.on = true, .before = 1}},
      {.name = "an empty page keeps the walk",
       .asked = {.on = true, .before = 801},
       .ids = {},
       .next = {.on = true, .before = 801}},
      {.name = "off: nothing is looked at", .asked = {}, .ids = {3, 5, none, 0}, .next = {}},
      // A numbered page that breaks the rule is kept; the next pages go by numbers.
      {.name = "a stray low id inside page 1",
       .asked = {.on = true},
       .ids = {900, 5, 899},
       .line = numbers},
      {.name = "an id twice", .asked = {.on = true}, .ids = {900, 900}, .line = numbers},
      {.name = "ascending", .asked = {.on = true}, .ids = {1, 2, 3}, .line = numbers},
      {.name = "an id 0", .asked = {.on = true}, .ids = {5, 0}, .line = numbers},
      {.name = "a negative id", .asked = {.on = true}, .ids = {-1}, .line = numbers},
      {.name = "a post without an id", .asked = {.on = true}, .ids = {5, none}, .line = numbers},
      // A page asked for as the posts before an id that breaks it is set aside.
      {.name = "page=b801 read as page 1",
       .asked = {.on = true, .before = 801},
       .ids = {900, 850, 801},
       .setAside = true,
       .line = older},
      {.name = "the id asked before included",
       .asked = {.on = true, .before = 801},
       .ids = {801, 800},
       .setAside = true,
       .line = older},
      {.name = "older posts out of order",
       .asked = {.on = true, .before = 801},
       .ids = {700, 3, 500},
       .setAside = true,
       .line = older},
      {.name = "older posts down to 0",
       .asked = {.on = true, .before = 801},
       .ids = {700, 0},
       .setAside = true,
       .line = older},
      {.name = "an older post without an id",
       .asked = {.on = true, .before = 801},
       .ids = {none},
       .setAside = true,
       .line = older},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records;
    for (std::optional<int64_t> id : c.ids) {
      records.emplace_back();
      records.back().ID = id;
    }
    const int64_t page = c.asked.before ? 2 : 1;
    const IDWalkStep step = stepByID(c.asked, page, records);
    EXPECT_EQ(step.next.on, c.next.on) << c.name;
    EXPECT_EQ(step.next.before, c.next.before) << c.name;
    EXPECT_EQ(step.setAside, c.setAside) << c.name;
    EXPECT_EQ(step.line, c.line) << c.name;
  }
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

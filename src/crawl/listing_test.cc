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
  // Rows leave out what they do not need: no safemode means false and no tags means an empty
  // query. With no tags, safe mode still writes its "+", giving "tags=+rating:safe". In
  // "100%_orange_juice+#compass" the % and # are escaped while the "+" stays as the separator
  // between tags.
  const struct {
    const char* site;
    bool safemode = false;
    const char* tags = "";
    // Page 1000 stays numbered in this test because no id is passed.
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
    // Leaves out the last argument, so beforeID takes its default of no id and every address here
    // carries a page number. DanbooruWalksById covers the other form.
    EXPECT_EQ(listingAddress("https://o", c.site, c.safemode, c.tags, c.page), c.address)
        << c.site << " " << c.safemode << " " << c.tags << " " << c.page;
  }
}

// From page 2 on, danbooru's pages are asked for by the smallest id of the page before;
// nowhere else, and not when a term of the tags orders the posts by something else or no id
// is known.
// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(ListingTest, DanbooruWalksById) {
  // The page number only decides whether the id is used and then drops out of the address: pages 2
  // and 1001 with id 777 both give "page=b777". Page 1 ignores the id. The ordering rows keep
  // their number because ids say nothing about position in a list sorted by something else.
  const struct {
    const char* site;
    // Safe mode appends its rating and leaves the paging alone: the "ORDER:id" row stays numbered
    // and the "cat" row with id 9 still gives "page=b9".
    bool safemode = false;
    const char* tags = "";
    int64_t page;
    // Left out in one danbooru row for page 2, which must then fall back to "page=2".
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
    // The tags are printed on failure because many rows differ in nothing else.
    EXPECT_EQ(listingAddress("https://o", c.site, c.safemode, c.tags, c.page, c.before), c.address)
        << c.site << " " << c.tags << " " << c.page;
  }
}

// Escaping works byte by byte, so é, two bytes in UTF-8, becomes %C3%A9. A space becomes %20 and
// not "+", which would split one tag into two.
TEST(ListingTest, EncodeTags) {
  static const struct {
    const char* tags;
    // The default serves the first row, where empty tags encode to an empty string.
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
  // The length is given because a string_view made from the pointer alone would end at the NUL and
  // hold just "a". The zero byte must come out as two digits, %00.
  EXPECT_EQ(encodeTags(std::string_view("a\0b", 3)), "a%00b");
}

// The walk goes on by id while the site answers as danbooru does, and turns to page numbers
// for good at the first page that does not: a page asked for as the posts before an id is then
// set aside, a numbered one kept. An empty page after one of two posts or more is checked
// before the walk ends on it; by number, a page that repeats the last one ends the walk.
// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(ListingTest, StepDanbooruWalk) {
  const std::optional<int64_t> none;
  const std::string numbers =
      "page 1: the site did not answer with positive post ids in "
      "descending order; going on by page numbers";
  const std::string older =
      "page 2: the site did not answer page=b801 with older posts; going on by page numbers";
  const std::string emptyOlder =
      "page 2: the site did not answer page=b5 with older posts; going on by page numbers";
  const DanbooruWalk afterPage1{.byID = true, .before = 801, .lastIDs = {900, 801}};
  // Page 1 held a stray low id last; page 2, the posts before it, came back empty.
  const DanbooruWalk checking{
      .byID = true, .before = 800, .emptyBefore = 5, .lastIDs = {900, 800, 5}};
  const DanbooruWalk numbered{.byNumber = true, .lastIDs = {900, 800, 700}};
  const struct {
    const char* name;
    DanbooruWalk asked;
    int64_t page = 2;
    std::vector<std::optional<int64_t>> ids;  // of the page's records, in body order
    DanbooruWalk next = {};
    PageFate fate = PageFate::kKept;
    std::string line = "";
  } kCases[] = {
      {.name = "page 1 descending",
       .asked = {.byID = true},
       .page = 1,
       .ids = {900, 850, 801},
       .next = {.byID = true, .before = 801, .lastIDs = {900, 850, 801}}},
      {.name = "the posts before an id",
       .asked = afterPage1,
       .ids = {800, 2, 1},
       .next = {.byID = true, .before = 1, .lastIDs = {800, 2, 1}}},
      {.name = "an empty page 1 ends the walk",
       .asked = {.byID = true},
       .page = 1,
       .ids = {},
       .next = {.byID = true}},
      {.name = "an empty page after a page of one post ends the walk",
       .asked = {.byID = true, .before = 801, .lastIDs = {801}},
       .ids = {},
       .next = {.byID = true, .before = 801, .lastIDs = {801}}},
      {.name = "off: nothing is looked at", .asked = {}, .ids = {3, 5, none, 0}, .next = {}},
      {.name = "off: a page repeated is looked at neither",
       .asked = {},
       .page = 3,
       .ids = {900, 800, 700},
       .next = {}},
      // A numbered page that breaks the rule is kept; the next pages go by numbers.
      {.name = "a stray low id inside page 1",
       .asked = {.byID = true},
       .page = 1,
       .ids = {900, 5, 899},
       .next = {.byNumber = true, .lastIDs = {900, 5, 899}},
       .line = numbers},
      {.name = "an id twice",
       .asked = {.byID = true},
       .page = 1,
       .ids = {900, 900},
       .next = {.byNumber = true, .lastIDs = {900, 900}},
       .line = numbers},
      {.name = "ascending",
       .asked = {.byID = true},
       .page = 1,
       .ids = {1, 2, 3},
       .next = {.byNumber = true, .lastIDs = {1, 2, 3}},
       .line = numbers},
      {.name = "an id 0",
       .asked = {.byID = true},
       .page = 1,
       .ids = {5, 0},
       .next = {.byNumber = true, .lastIDs = {5, 0}},
       .line = numbers},
      {.name = "a negative id",
       .asked = {.byID = true},
       .page = 1,
       .ids = {-1},
       .next = {.byNumber = true, .lastIDs = {-1}},
       .line = numbers},
      {.name = "a post without an id",
       .asked = {.byID = true},
       .page = 1,
       .ids = {5, none},
       .next = {.byNumber = true},
       .line = numbers},
      // A page asked for as the posts before an id that breaks it is set aside.
      {.name = "page=b801 read as page 1",
       .asked = afterPage1,
       .ids = {900, 850, 801},
       .next = {.byNumber = true, .lastIDs = {900, 801}},
       .fate = PageFate::kSetAside,
       .line = older},
      {.name = "the id asked before included",
       .asked = afterPage1,
       .ids = {801, 800},
       .next = {.byNumber = true, .lastIDs = {900, 801}},
       .fate = PageFate::kSetAside,
       .line = older},
      {.name = "older posts out of order",
       .asked = afterPage1,
       .ids = {700, 3, 500},
       .next = {.byNumber = true, .lastIDs = {900, 801}},
       .fate = PageFate::kSetAside,
       .line = older},
      {.name = "older posts down to 0",
       .asked = afterPage1,
       .ids = {700, 0},
       .next = {.byNumber = true, .lastIDs = {900, 801}},
       .fate = PageFate::kSetAside,
       .line = older},
      {.name = "an older post without an id",
       .asked = afterPage1,
       .ids = {none},
       .next = {.byNumber = true, .lastIDs = {900, 801}},
       .fate = PageFate::kSetAside,
       .line = older},
      // An empty page after one of two posts or more is set aside to ask for the posts before
      // the second-lowest id: the lowest alone ends the walk, anything else turns it.
      {.name = "an empty page after a page of three posts",
       .asked = {.byID = true, .before = 5, .lastIDs = {900, 800, 5}},
       .ids = {},
       .next = checking,
       .fate = PageFate::kSetAside},
      {.name = "the check answered with the lowest post alone",
       .asked = checking,
       .ids = {5},
       .next = checking,
       .fate = PageFate::kEnded},
      {.name = "the check answered with the posts the stray id hid",
       .asked = checking,
       .ids = {5, 700, 600},
       .next = {.byNumber = true, .lastIDs = {900, 800, 5}},
       .fate = PageFate::kSetAside,
       .line = emptyOlder},
      {.name = "the check answered with another post",
       .asked = checking,
       .ids = {700},
       .next = {.byNumber = true, .lastIDs = {900, 800, 5}},
       .fate = PageFate::kSetAside,
       .line = emptyOlder},
      // As a site that reads b800 as page 800 of a short list does; a danbooru from which the
      // lowest post went meanwhile answers nothing as well.
      {.name = "the check answered nothing",
       .asked = checking,
       .ids = {},
       .next = {.byNumber = true, .lastIDs = {900, 800, 5}},
       .fate = PageFate::kSetAside,
       .line = emptyOlder},
      // By number, the same ids in the same order as the last page end the walk.
      {.name = "a numbered page repeats the last one",
       .asked = numbered,
       .page = 3,
       .ids = {900, 800, 700},
       .next = numbered,
       .fate = PageFate::kEnded,
       .line = "page 3: the site answered with the posts of page 2 again; the walk ends here"},
      {.name = "the same posts in another order",
       .asked = numbered,
       .page = 3,
       .ids = {800, 900, 700},
       .next = {.byNumber = true, .lastIDs = {800, 900, 700}}},
      {.name = "the last page's posts and one more",
       .asked = numbered,
       .page = 3,
       .ids = {900, 800, 700, 600},
       .next = {.byNumber = true, .lastIDs = {900, 800, 700, 600}}},
      {.name = "an empty numbered page after an empty one",
       .asked = {.byNumber = true},
       .page = 3,
       .ids = {},
       .next = {.byNumber = true}},
      {.name = "posts without an id are never the same",
       .asked = {.byNumber = true},
       .page = 3,
       .ids = {none},
       .next = {.byNumber = true}},
  };
  for (const auto& c : kCases) {
    std::vector<picture> records;
    for (std::optional<int64_t> id : c.ids) {
      records.emplace_back();
      records.back().ID = id;
    }
    const DanbooruStep step = stepDanbooruWalk(c.asked, c.page, records);
    EXPECT_EQ(step.next.byID, c.next.byID) << c.name;
    EXPECT_EQ(step.next.byNumber, c.next.byNumber) << c.name;
    EXPECT_EQ(step.next.before, c.next.before) << c.name;
    EXPECT_EQ(step.next.emptyBefore, c.next.emptyBefore) << c.name;
    EXPECT_EQ(step.next.lastIDs, c.next.lastIDs) << c.name;
    EXPECT_EQ(step.fate, c.fate) << c.name;
    EXPECT_EQ(step.line, c.line) << c.name;
  }
}

TEST(ListingTest, StartDanbooruWalk) {
  const struct {
    const char* site;
    const char* tags;
    bool byID = false;
    bool byNumber = false;
  } kCases[] = {
      {.site = "danbooru", .tags = "cat", .byID = true},
      {.site = "danbooru", .tags = "cat+order:score", .byNumber = true},
      {.site = "konachan", .tags = "cat"},
      {.site = "Danbooru", .tags = "cat"},
  };
  for (const auto& c : kCases) {
    const DanbooruWalk walk = startDanbooruWalk(c.site, c.tags);
    EXPECT_EQ(walk.byID, c.byID) << c.site << " " << c.tags;
    EXPECT_EQ(walk.byNumber, c.byNumber) << c.site << " " << c.tags;
  }
}

// The checks are EXPECTs, so a failed one does not end the test before the variables are cleared
// at the bottom.
TEST(ListingTest, OriginsAndOverrides) {
  // Values inherited from the shell would replace the built-in origins checked next.
  unsetenv("TAGCRAWL_KONACHAN_ORIGIN");
  unsetenv("TAGCRAWL_DANBOORU_ORIGIN");
  EXPECT_EQ(siteOrigin("konachan"), kKonachanOrigin);
  EXPECT_EQ(siteOrigin("danbooru"), kDanbooruOrigin);
  EXPECT_EQ(siteOrigin("Danbooru"), kKonachanOrigin);
  // An empty name is treated like any other unknown site.
  EXPECT_EQ(siteOrigin(""), kKonachanOrigin);

  // The final 1 tells setenv to overwrite a value that is already there.
  setenv("TAGCRAWL_KONACHAN_ORIGIN", "http://127.0.0.1:8080", 1);
  setenv("TAGCRAWL_DANBOORU_ORIGIN", "", 1);  // empty means unset
  EXPECT_EQ(siteOrigin("konachan"), "http://127.0.0.1:8080");
  // Unknown sites share konachan's variable as well as its built-in origin.
  EXPECT_EQ(siteOrigin("other"), "http://127.0.0.1:8080");
  // Each variable affects its own site alone: konachan's override, set at this point, does not
  // reach danbooru.
  EXPECT_EQ(siteOrigin("danbooru"), kDanbooruOrigin);

  // Replaces the empty value set above; without the overwrite flag setenv would keep it, and
  // danbooru would still get its built-in origin.
  setenv("TAGCRAWL_DANBOORU_ORIGIN", "https://localhost:4443", 1);
  EXPECT_EQ(siteOrigin("danbooru"), "https://localhost:4443");
  // The environment belongs to the whole process, so tests that run later would otherwise see
  // these addresses.
  unsetenv("TAGCRAWL_KONACHAN_ORIGIN");
  unsetenv("TAGCRAWL_DANBOORU_ORIGIN");
}

}  // namespace
}  // namespace tagcrawl

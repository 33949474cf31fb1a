// Listing addresses of the two sites.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/picture.h"

namespace tagcrawl {

inline constexpr std::string_view kKonachanOrigin = "https://konachan.com";
inline constexpr std::string_view kDanbooruOrigin = "https://danbooru.donmai.us";

// The API origin for `site`: danbooru's for exactly "danbooru", konachan's for anything else;
// TAGCRAWL_DANBOORU_ORIGIN / TAGCRAWL_KONACHAN_ORIGIN replace them when set and not empty.
std::string siteOrigin(std::string_view site);

// Konachan's and danbooru's page sizes: danbooru answers 20 posts a page unless asked for more.
inline constexpr int kKonachanPageSize = 100;
inline constexpr int kDanbooruPageSize = 200;

// `tags` as they stand in a listing address: every byte but the ASCII letters and digits and
// - . _ ~ : + ( ) * ! ' / is written as %XX (upper-case hex), so "#", "&", "%", spaces and
// non-ASCII text reach the site as typed; "+" stays the separator between tags.
std::string encodeTags(std::string_view tags);

// The fields of a danbooru post that the program reads; danbooru is asked for these alone.
inline constexpr std::string_view kDanbooruFields =
    "id,file_url,md5,image_width,image_height,file_size";

// Whether danbooru's pages of `tags` may be walked by id: `site` is exactly "danbooru" and no
// term of the tags (the text between "+") orders the posts by something else, that is begins,
// in any letter case, with "order:", "ordfav:", "ordfavgroup:", "ordpool:" or "random:".
bool walksByID(std::string_view site, std::string_view tags);

// The listing address of `page`: origin + the site's path and query (konachan's pages of
// kKonachanPageSize for any site but exactly "danbooru"), with the tags encoded by encodeTags
// and the site's safe ratings appended in safe mode: "+rating:safe" on konachan, its lowest
// rating; "+rating:g,s" (general and sensitive) on danbooru. Danbooru is asked for
// kDanbooruPageSize posts of kDanbooruFields only, and from page 2 on, with `beforeID` known
// and walksByID, for "page=b<beforeID>": the posts before that id.
std::string listingAddress(std::string_view origin, std::string_view site, bool safemode,
                           std::string_view tags, int64_t page,
                           std::optional<int64_t> beforeID = std::nullopt);

// Where the walk of danbooru's pages stands. It goes by id only while the site answers as
// danbooru does: every post of a page carries an id, the ids are positive and strictly
// descending, and on a page asked for as the posts before an id every one lies below that id.
// Once a page breaks this, the rest of the walk goes by page numbers. On any other site the
// walk stays at {} and nothing is looked at.
struct DanbooruWalk {
  bool byID = false;                // the pages after the first may go by id
  bool byNumber = false;            // the pages go by number (the query's order, or a turn)
  std::optional<int64_t> before{};  // by id, after a page: the next is the posts before it
  // By id, when the next page checks an empty page: the id whose older posts came back empty,
  // the lowest the site gave. A site that walks by id answers the posts before the page's
  // second-lowest id with that post alone.
  std::optional<int64_t> emptyBefore{};
  std::vector<int64_t> lastIDs{};  // of the last page kept, when each of its posts carried one
};

// How the walk of `tags` on `site` starts: by id where walksByID, else on danbooru by number.
DanbooruWalk startDanbooruWalk(std::string_view site, std::string_view tags);

enum class PageFate {
  kKept,      // the records are downloaded as any page's; an empty page ends the walk
  kSetAside,  // not downloaded: the same page is asked for again, as the walk now stands
  kEnded,     // not downloaded: the walk ends here, as at an empty page
};

struct DanbooruStep {
  DanbooruWalk next;
  PageFate fate = PageFate::kKept;
  // The line for standard error when the walk turns to page numbers or ends early:
  // "page 2: the site did not answer page=b801 with older posts; going on by page numbers".
  std::string line{};
};

// What `records`, the answer to `page` asked for as `asked` stands, mean for the walk:
// - By id, a page that breaks the rule turns the walk to page numbers with a line; asked for
//   as the posts before an id, it is set aside to be asked for again by its number, else kept.
//   Records without an id, or with one of 0 or below, break the rule.
// - By id, an empty page asked for as the posts before an id, after a page of two posts or
//   more, is set aside to be asked for again as the posts before that page's second-lowest id:
//   an answer of the lowest post alone ends the walk; any other, an empty one included, turns
//   it to page numbers from this page, set aside, with the line that names the empty page.
// - By number, a page of the same ids in the same order as the last page kept (each post
//   carrying one, not empty) is a site that does not turn its pages: the walk ends, with
//   "page 3: the site answered with the posts of page 2 again; the walk ends here".
DanbooruStep stepDanbooruWalk(const DanbooruWalk& asked, int64_t page,
                              const std::vector<picture>& records);

}  // namespace tagcrawl

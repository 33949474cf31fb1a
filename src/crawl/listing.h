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

// Where the walk of danbooru's pages by id stands. The walk goes on by id only while the site
// answers as danbooru does: every post of a page carries an id, the ids are positive and
// strictly descending, and on a page asked for as the posts before an id every one lies below
// that id. Once a page breaks this, the rest of the walk goes by page numbers.
struct IDWalk {
  bool on = false;                  // the pages after the first may go by id
  std::optional<int64_t> before{};  // while on, after a page: the next is the posts before it
};

struct IDWalkStep {
  IDWalk next;
  // The page was asked for as the posts before an id and broke the rule: its records are set
  // aside, not downloaded, and the same page is asked for again by its number.
  bool setAside = false;
  // When the walk turns to page numbers, the line that says so for standard error:
  // "page 2: the site did not answer page=b801 with older posts; going on by page numbers".
  std::string line{};
};

// What `records`, the answer to `page` asked for as `asked` says, mean for the walk by id.
// Records without an id, or with one of 0 or below, break the rule; an empty page keeps it.
IDWalkStep stepByID(const IDWalk& asked, int64_t page, const std::vector<picture>& records);

}  // namespace tagcrawl

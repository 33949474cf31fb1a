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

// The listing address of `page`: origin + the site's path and query (konachan's pages of
// kKonachanPageSize for any site but exactly "danbooru"), with the tags encoded by encodeTags
// and the site's safe ratings appended in safe mode: "+rating:safe" on konachan, its lowest
// rating; "+rating:g,s" (general and sensitive) on danbooru. Danbooru is asked for
// kDanbooruPageSize posts of kDanbooruFields only, and from page 2 on, with `beforeID` known
// and the tags ordering by nothing but id, for "page=b<beforeID>": the posts before that id.
// The tags order by something else when one of their terms (the text between "+") begins, in
// any letter case, with "order:", "ordfav:", "ordfavgroup:", "ordpool:" or "random:".
std::string listingAddress(std::string_view origin, std::string_view site, bool safemode,
                           std::string_view tags, int64_t page,
                           std::optional<int64_t> beforeID = std::nullopt);

// The smallest post id among `records`, or nothing when none carries one.
std::optional<int64_t> smallestID(const std::vector<picture>& records);

}  // namespace tagcrawl

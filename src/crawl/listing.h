// Listing addresses of the two sites.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tagcrawl {

inline constexpr std::string_view kKonachanOrigin = "https://konachan.com";
inline constexpr std::string_view kDanbooruOrigin = "https://danbooru.donmai.us";

// The API origin for `site`: danbooru's for exactly "danbooru", konachan's for anything else;
// TAGCRAWL_DANBOORU_ORIGIN / TAGCRAWL_KONACHAN_ORIGIN replace them when set and not empty.
std::string siteOrigin(std::string_view site);

// The listing address of `page`: origin + the site's path and query, with the tags inserted
// as they are (no percent-encoding) and "+rating:safe" appended in safe mode.
std::string listingAddress(std::string_view origin, std::string_view site, bool safemode,
                           std::string_view tags, int64_t page);

}  // namespace tagcrawl

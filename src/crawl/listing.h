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

// Danbooru numbers its pages up to this one; past it, pages are asked for by post id.
inline constexpr int64_t kLastNumberedPage = 1000;

// The listing address of `page`: origin + the site's path and query, with the tags inserted
// as they are (no percent-encoding) and "+rating:safe" appended in safe mode. On danbooru past
// kLastNumberedPage, with `beforeID` known and the tags not ordering by anything else
// ("order:" in any letter case), the page is asked for as "page=b<beforeID>": the posts before
// that id.
std::string listingAddress(std::string_view origin, std::string_view site, bool safemode,
                           std::string_view tags, int64_t page,
                           std::optional<int64_t> beforeID = std::nullopt);

// The smallest post id among `records`, or nothing when none carries one.
std::optional<int64_t> smallestID(const std::vector<picture>& records);

}  // namespace tagcrawl

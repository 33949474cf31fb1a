#include "crawl/listing.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace tagcrawl {
namespace {

std::string originFrom(const char* variable, std::string_view builtIn) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return std::string(builtIn);
}

}  // namespace

std::string siteOrigin(std::string_view site) {
  if (site == "danbooru") return originFrom("TAGCRAWL_DANBOORU_ORIGIN", kDanbooruOrigin);
  return originFrom("TAGCRAWL_KONACHAN_ORIGIN", kKonachanOrigin);
}

std::string listingAddress(std::string_view origin, std::string_view site, bool safemode,
                           std::string_view tags, int64_t page) {
  std::string address(origin);
  // Site names are compared exactly: "Danbooru" is not danbooru.
  address += site == "danbooru" ? "/posts.json?page=" : "/post.json?limit=100&page=";
  address += std::to_string(page);
  address += "&tags=";
  address += tags;
  if (safemode) address += "+rating:safe";
  return address;
}

}  // namespace tagcrawl

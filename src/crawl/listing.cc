#include "crawl/listing.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.h"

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

namespace {

bool ordersByOther(std::string_view tags) {
  static constexpr std::string_view kOrder = "order:";
  for (size_t i = 0; i + kOrder.size() <= tags.size(); ++i) {
    if (equalsIgnoringAsciiCase(tags.substr(i, kOrder.size()), kOrder)) return true;
  }
  return false;
}

}  // namespace

std::string encodeTags(std::string_view tags) {
  static constexpr std::string_view kKept = "-._~:+()*!'/";
  std::string out;
  out.reserve(tags.size());
  for (char c : tags) {
    if (isAsciiLetter(c) || isAsciiDigit(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      appendUpperHex(&out, static_cast<unsigned char>(c), 2);
    }
  }
  return out;
}

std::string listingAddress(std::string_view origin, std::string_view site, bool safemode,
                           std::string_view tags, int64_t page, std::optional<int64_t> beforeID) {
  std::string address(origin);
  // Site names are compared exactly: "Danbooru" is not danbooru.
  const bool danbooru = site == "danbooru";
  address += danbooru ? "/posts.json?limit=" + std::to_string(kDanbooruPageSize) + "&page="
                      : "/post.json?limit=" + std::to_string(kKonachanPageSize) + "&page=";
  if (danbooru && page > kLastNumberedPage && beforeID && !ordersByOther(tags)) {
    address += 'b';
    address += std::to_string(*beforeID);
  } else {
    address += std::to_string(page);
  }
  address += "&tags=";
  address += encodeTags(tags);
  if (safemode) address += danbooru ? "+rating:g,s" : "+rating:safe";
  return address;
}

std::optional<int64_t> smallestID(const std::vector<picture>& records) {
  std::optional<int64_t> smallest;
  for (const picture& record : records) {
    if (record.ID && (!smallest || *record.ID < *smallest)) smallest = record.ID;
  }
  return smallest;
}

}  // namespace tagcrawl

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

// Danbooru's ordering words; a query holds at most one.
bool ordersByOther(std::string_view tags) {
  static constexpr std::string_view kOrderings[] = {
      "order:", "ordfav:", "ordfavgroup:", "ordpool:", "random:"};
  while (true) {
    const size_t end = tags.find('+');
    const std::string_view term = tags.substr(0, end);
    for (std::string_view ordering : kOrderings) {
      if (term.size() >= ordering.size() &&
          equalsIgnoringAsciiCase(term.substr(0, ordering.size()), ordering)) {
        return true;
      }
    }
    if (end == std::string_view::npos) return false;
    tags.remove_prefix(end + 1);
  }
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

bool walksByID(std::string_view site, std::string_view tags) {
  // Site names are compared exactly: "Danbooru" is not danbooru.
  return site == "danbooru" && !ordersByOther(tags);
}

std::string listingAddress(std::string_view origin, std::string_view site, bool safemode,
                           std::string_view tags, int64_t page, std::optional<int64_t> beforeID) {
  std::string address(origin);
  const bool danbooru = site == "danbooru";
  if (danbooru) {
    address += "/posts.json?limit=" + std::to_string(kDanbooruPageSize) + "&only=";
    address += kDanbooruFields;
    address += "&page=";
  } else {
    address += "/post.json?limit=" + std::to_string(kKonachanPageSize) + "&page=";
  }
  // Danbooru's numbered pages are offsets into a list that moves while the walk runs, and slow
  // for it when deep; the posts before an id are neither.
  if (page >= 2 && beforeID && walksByID(site, tags)) {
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

IDWalkStep stepByID(const IDWalk& asked, int64_t page, const std::vector<picture>& records) {
  if (!asked.on) return {.next = asked};
  // The bound the next id must lie below: the id asked before, then each id of the page.
  std::optional<int64_t> below = asked.before;
  bool likeDanbooru = true;
  for (const picture& record : records) {
    if (!record.ID || *record.ID <= 0 || (below && *record.ID >= *below)) {
      likeDanbooru = false;
      break;
    }
    below = record.ID;
  }
  if (likeDanbooru) return {.next = {.on = true, .before = below}};
  const std::string turn = "; going on by page numbers";
  const std::string pageName = "page " + std::to_string(page);
  if (asked.before) {
    return {.next = {},
            .setAside = true,
            .line = pageName + ": the site did not answer page=b" + std::to_string(*asked.before) +
                    " with older posts" + turn};
  }
  return {.next = {},
          .line = pageName +
                  ": the site did not answer with positive post ids in descending order" + turn};
}

}  // namespace tagcrawl

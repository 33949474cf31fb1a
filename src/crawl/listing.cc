#include "crawl/listing.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "text/text.h"

namespace tagcrawl {
namespace {

// Returns a copy, so a later change to the environment cannot affect it.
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
  // The colon is part of each prefix, so a plain tag "order" does not match. "order:id" does match
  // and gets numbered pages.
  static constexpr std::string_view kOrderings[] = {
      "order:", "ordfav:", "ordfavgroup:", "ordpool:", "random:"};
  while (true) {
    const size_t end = tags.find('+');
    // With no "+" left, end is npos and substr takes the whole rest, so the last term is checked
    // before the loop ends.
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
      // Where char is signed, the byte C3 would be negative without the cast.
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

DanbooruWalk startDanbooruWalk(std::string_view site, std::string_view tags) {
  const bool byID = walksByID(site, tags);
  return {.byID = byID, .byNumber = site == "danbooru" && !byID};
}

namespace {

// The ids of `records` in body order, or none when a post carries none.
std::vector<int64_t> idsOf(const std::vector<picture>& records) {
  std::vector<int64_t> ids;
  for (const picture& record : records) {
    if (!record.ID) return {};
    ids.push_back(*record.ID);
  }
  return ids;
}

// Whether the ids of `records` are positive and strictly descending, and below `below` when
// it is set.
bool descendingBelow(std::optional<int64_t> below, const std::vector<picture>& records) {
  for (const picture& record : records) {
    if (!record.ID || *record.ID <= 0 || (below && *record.ID >= *below)) return false;
    below = record.ID;
  }
  return true;
}

// The walk by page numbers after `lastIDs`, the ids of the last page kept.
DanbooruWalk byNumberAfter(std::vector<int64_t> lastIDs) {
  return {.byNumber = true, .lastIDs = std::move(lastIDs)};
}

std::string turnLine(int64_t page, std::string_view cause) {
  return "page " + std::to_string(page) + ": the site did not answer " + std::string(cause) +
         "; going on by page numbers";
}

std::string notOlderLine(int64_t page, int64_t before) {
  return turnLine(page, "page=b" + std::to_string(before) + " with older posts");
}

}  // namespace

DanbooruStep stepDanbooruWalk(const DanbooruWalk& asked, int64_t page,
                              const std::vector<picture>& records) {
  if (asked.byNumber) {
    std::vector<int64_t> ids = idsOf(records);
    if (!ids.empty() && ids == asked.lastIDs) {
      return {.next = asked,
              .fate = PageFate::kEnded,
              .line = "page " + std::to_string(page) +
                      ": the site answered with the posts of page " + std::to_string(page - 1) +
                      " again; the walk ends here"};
    }
    return {.next = byNumberAfter(std::move(ids))};
  }
  if (!asked.byID) return {.next = asked};
  if (asked.emptyBefore) {
    // The check of an empty page: the lowest post alone, and nothing below it.
    if (records.size() == 1 && records.front().ID == asked.emptyBefore) {
      return {.next = asked, .fate = PageFate::kEnded};
    }
    return {.next = byNumberAfter(asked.lastIDs),
            .fate = PageFate::kSetAside,
            .line = notOlderLine(page, *asked.emptyBefore)};
  }
  if (!descendingBelow(asked.before, records)) {
    if (asked.before) {
      return {.next = byNumberAfter(asked.lastIDs),
              .fate = PageFate::kSetAside,
              .line = notOlderLine(page, *asked.before)};
    }
    return {.next = byNumberAfter(idsOf(records)),
            .line = turnLine(page, "with positive post ids in descending order")};
  }
  if (records.empty()) {
    // A stray low id last on the page before, or a site that reads b<ID> as a page number, also
    // answers nothing: the posts before its second-lowest id tell it from the end.
    if (asked.before && asked.lastIDs.size() >= 2) {
      DanbooruWalk check = asked;
      check.before = asked.lastIDs[asked.lastIDs.size() - 2];
      check.emptyBefore = asked.before;
      return {.next = check, .fate = PageFate::kSetAside};
    }
    return {.next = asked};
  }
  std::vector<int64_t> ids = idsOf(records);
  return {.next = {.byID = true, .before = ids.back(), .lastIDs = std::move(ids)}};
}

}  // namespace tagcrawl

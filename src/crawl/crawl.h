// The page loop: walks the listing pages one request at a time, downloads each page's
// selected pictures all at once and stops after the first page without records. Runs on the
// main thread; it is the only requester of listing pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crawl/picture.h"
#include "settings/settings.h"

namespace tagcrawl {

inline constexpr size_t kMaxListingBytes = 64u << 20;

struct ListingResponse {
  long status = 0;
  std::string retryAfter;  // the Retry-After header, empty when absent
  std::string body;        // the whole body
};

// One GET of `website`. A client error, or a body over kMaxListingBytes, is fatal.
ListingResponse requestAPI(const std::string& website);

// Decodes the body of page `page`; a body that does not decode is reported on standard error
// and ends the process with status 2.
std::vector<picture> getJSON(ListingResponse response, int64_t page);

// The site's own reason in a refusal body: the "message" or "reason" text of a JSON object,
// or empty.
std::string refusalReason(const std::string& body);

// Walks the pages until one holds no records. Returns the exit status: 0, or 1 when some
// picture could not be stored.
int runCrawl(const Settings& settings);

}  // namespace tagcrawl

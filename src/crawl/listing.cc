#include "crawl/listing.h"
namespace tagcrawl {
std::string siteOrigin(std::string_view) { return {}; }
std::string listingAddress(std::string_view, std::string_view, bool, std::string_view, int64_t) { return {}; }
}  // namespace tagcrawl

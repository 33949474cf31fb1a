#include "crawl/select.h"
namespace tagcrawl {
Selection parseMaps(const std::vector<picture>&, double, const Options&) { return {}; }
}  // namespace tagcrawl

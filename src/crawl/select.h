// Selection of the file addresses to download from a page's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crawl/picture.h"
#include "settings/options.h"

namespace tagcrawl {

struct Selection {
  std::vector<std::string> fileURLs;  // in record order
  std::vector<std::string> md5s;      // the MD5 of each selected record, as the site gave it
  std::vector<std::optional<int64_t>> fileSizes;  // the size of each, when the site gave it
  int64_t picCount = 0;                           // records on the page, selected or not
};

// Without -aspect: every record's FileURL (empty ones too). With it: the FileURL of each record
// whose width / height (Width/Height when both are non-zero, else ImageWidth/ImageHeight)
// equals `ratio` exactly under IEEE comparison.
Selection parseMaps(const std::vector<picture>& picList, double ratio, const Options& options);

}  // namespace tagcrawl

#include "crawl/select.h"

namespace tagcrawl {

Selection parseMaps(const std::vector<picture>& picList, double ratio, const Options& options) {
  Selection selection;
  selection.picCount = static_cast<int64_t>(picList.size());
  bool filter = isFlagPassed(options, "aspect");
  for (const picture& pic : picList) {
    if (filter) {
      bool fullSize = pic.Width != 0 && pic.Height != 0;
      double width = static_cast<double>(fullSize ? pic.Width : pic.ImageWidth);
      double height = static_cast<double>(fullSize ? pic.Height : pic.ImageHeight);
      // Exact IEEE equality on purpose: 1920x1080 and 16/9 give the same double, and a zero
      // height (infinity or NaN) must simply not match.
      if (width / height != ratio) continue;
    }
    selection.fileURLs.push_back(pic.FileURL);
    selection.md5s.push_back(pic.MD5);
    selection.fileSizes.push_back(pic.FileSize);
  }
  return selection;
}

}  // namespace tagcrawl

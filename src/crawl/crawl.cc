#include "crawl/crawl.h"

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "crawl/decode.h"
#include "crawl/listing.h"
#include "crawl/select.h"
#include "download/download.h"
#include "http/client.h"
#include "http/retry.h"
#include "report/report.h"

namespace tagcrawl {
namespace {

// A page refused this many times in a row ends the run: a site that keeps refusing (danbooru's
// 410 past its last page, 422 for too many tags) will not change its mind.
constexpr int kMaxPageRefusals = 8;
constexpr size_t kMaxReasonBytes = 500;

}  // namespace

ListingResponse requestAPI(const std::string& website) {
  ListingResponse response;
  bool tooLarge = false;
  http::Sink sink{[&](const http::Response& r) {
                    response.status = r.status;
                    response.retryAfter = r.retryAfter;
                    return true;
                  },
                  [&](std::string_view piece) {
                    if (response.body.size() + piece.size() > kMaxListingBytes) {
                      tooLarge = true;
                      return false;
                    }
                    response.body.append(piece);
                    return true;
                  }};
  http::Outcome outcome = http::get(website, sink);
  if (tooLarge) {
    fatal("reading \"" + website + "\": body larger than " +
          std::to_string(kMaxListingBytes >> 20) + " MiB");
  }
  if (!outcome.ok) fatal(outcome.error);
  return response;
}

std::vector<picture> getJSON(ListingResponse response, int64_t page) {
  std::vector<picture> records;
  std::string message;
  if (!decodePage(response.body, &records, &message)) {
    printError("page " + std::to_string(page) + " does not decode: " + message);
    exitNow(2);
  }
  return records;
}

std::string refusalReason(const std::string& body) {
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return {};
  for (const char* key : {"message", "reason"}) {
    const boost::json::value* text = value.as_object().if_contains(key);
    if (text != nullptr && text->is_string() && !text->as_string().empty()) {
      std::string reason(text->as_string());
      if (reason.size() > kMaxReasonBytes) reason.resize(kMaxReasonBytes);
      return reason;
    }
  }
  return {};
}

int runCrawl(const Settings& settings) {
  const Options& options = settings.options;
  const std::string origin = siteOrigin(options.site);
  int64_t page = 1;
  int64_t picHits = 1;
  int refusals = 0;  // consecutive refusals of `page`
  while (picHits > 0) {
    printLine("Page:  " + std::to_string(page));
    std::string website =
        listingAddress(origin, options.site, options.safemode, options.tags, page);
    ListingResponse response = requestAPI(website);
    printLine(std::to_string(response.status));
    if (response.status != 200) {
      ++refusals;
      if (refusals >= kMaxPageRefusals) {
        std::string message = "page " + std::to_string(page) + " refused " +
                              std::to_string(refusals) + " times in a row, last with status " +
                              std::to_string(response.status);
        std::string reason = refusalReason(response.body);
        if (!reason.empty()) message += ": " + reason;
        fatal(message);
      }
      auto pause = retryPause(refusals, response.retryAfter, std::time(nullptr));
      if (response.status == 421)
        pause = std::max<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
      std::this_thread::sleep_for(pause);
      continue;
    }
    refusals = 0;
    std::vector<picture> picList = getJSON(std::move(response), page);
    Selection selection = parseMaps(picList, settings.ratio, options);
    wgAdd(wg, static_cast<int64_t>(selection.fileURLs.size()));
    for (const std::string& pic : selection.fileURLs) startDownload(pic, settings.filepath);
    wgWait(wg);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    picHits = selection.picCount;
    ++page;
  }
  if (int64_t failed = failedPictures(); failed > 0) {
    printError(std::to_string(failed) + (failed == 1 ? " picture" : " pictures") +
               " could not be stored");
    return 1;
  }
  return 0;
}

}  // namespace tagcrawl

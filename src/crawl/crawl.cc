#include "crawl/crawl.h"

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <thread>

#include "crawl/decode.h"
#include "crawl/listing.h"
#include "crawl/select.h"
#include "download/digest.h"
#include "download/live_walk.h"
#include "report/report.h"
#include "report/status.h"
#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

constexpr size_t kMaxReasonBytes = 500;

// The pictures a page's selection asks for, each with the digest it must have when that can
// be checked.
std::vector<Wanted> wanted(const Selection& selection) {
  std::vector<Wanted> pictures;
  for (size_t i = 0; i < selection.fileURLs.size(); ++i) {
    pictures.push_back(
        {selection.fileURLs[i], usableDigest(selection.md5s[i]), selection.fileSizes[i]});
  }
  return pictures;
}

}  // namespace

ListingResponse requestAPI(const std::string& website) {
  ListingResponse response;
  bool tooLarge = false;
  http::Response answered;
  http::Sink sink{[&](const http::Response& r) {
                    answered = r;
                    return true;
                  },
                  [&](std::string_view piece) {
                    if (response.body.size() + piece.size() > kMaxListingBytes) {
                      tooLarge = true;
                      return false;
                    }
                    response.body.append(piece);
                    return true;
                  },
                  {}};
  response.outcome = http::get(website, std::move(sink));
  response.outcome.response = answered;  // a body cut short leaves its answer out
  if (tooLarge) {
    response.outcome.failure = http::Failure::kFatal;
    response.outcome.error = "reading \"" + website + "\": body larger than " +
                             std::to_string(kMaxListingBytes >> 20) + " MiB";
  }
  return response;
}

bool getJSON(const ListingResponse& response, std::vector<picture>* records, std::string* cause) {
  return decodePage(response.body, records, cause);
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

ListingVerdict judgeListing(const ListingResponse& response, int64_t page, Tries* tries,
                            std::time_t now) {
  const std::string pageName = "page " + std::to_string(page);
  const http::Outcome& o = response.outcome;
  const http::Response& answer = o.response;
  if (!o.ok) {
    // A listing address that cannot be asked for is the same on every page.
    if (o.failure == http::Failure::kFatal || o.failure == http::Failure::kAddress) {
      return {.step = WalkStep::kEnd, .message = o.error, .status = 1};
    }
    if (spent(tries, false, kPageBudget)) {
      return {.step = WalkStep::kEnd,
              .message = pageName + " failed " + counted(tries->failed, "time") +
                         " in a row, last: " + o.error,
              .status = 1};
    }
    return {.step = WalkStep::kAskAgain,
            .message = o.cause,
            .pause = retryPause(tries->failed, "", now)};
  }
  if (answer.status != 200) {
    // A browser check's page is for a browser: it has no reason to read.
    std::string cause = http::refusalCause(answer.status, answer.browserCheck);
    std::string reason = answer.browserCheck ? "" : refusalReason(response.body);
    if (!reason.empty()) cause += ": " + reason;
    if (spent(tries, finalStatus(answer.status), kPageBudget)) {
      return {.step = WalkStep::kEnd,
              .message = pageName + " refused " + counted(tries->failed, "time") +
                         " in a row, last with " + cause,
              .status = 1};
    }
    // Every pause is at least a second, a 421's included.
    return {.step = WalkStep::kAskAgain,
            .message = cause,
            .pause = retryPause(tries->failed, answer.retryAfter, now)};
  }
  *tries = {};
  ListingVerdict verdict;
  std::string message;
  if (!getJSON(response, &verdict.records, &message)) {
    return {
        .step = WalkStep::kEnd, .message = pageName + " does not decode: " + message, .status = 2};
  }
  return verdict;
}

PageLoop livePageLoop(const Settings& settings) {
  PageLoop loop;
  loop.requestAPI = requestAPI;
  loop.downloadPage = [filepath = settings.filepath,
                       walk = livePageWalk()](const std::vector<Wanted>& pictures) {
    return downloadPage(pictures, filepath, walk);
  };
  loop.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  loop.printLine = printLine;
  loop.outputError = outputError;
  loop.printError = printError;
  loop.asking = statusAsking;
  loop.pageStarted = statusPage;
  loop.pageEnded = statusPageEnded;
  // Danbooru shows an account files that it hides from a run without one.
  loop.postsWithoutFile = [danbooru = settings.options.site == "danbooru"](int64_t count) {
    statusPostsWithoutFile(count, danbooru && !http::hasCredentials());
  };
  loop.leftPartials = [filepath = settings.filepath] {
    return tallyLeftPartials(filepath, partialFilesLeft());
  };
  loop.listingRetry = [](int64_t page, int attempt, std::string_view cause,
                         std::chrono::milliseconds pause) {
    statusListingRetry(page, attempt, kPageBudget.failed, cause, pause);
  };
  loop.pausing = statusPausing;
  return loop;
}

namespace {

// Writes a progress line; one that cannot be written is told on standard error, and ends the
// run.
bool print(const PageLoop& loop, const std::string& line) {
  if (loop.printLine(line)) return true;
  loop.printError(loop.outputError());
  return false;
}

// What became of a page's records.
struct PageDone {
  std::optional<int> exitStatus{};  // set when the run ends here
  int64_t picHits = 0;              // the page's record count, the condition for going on
};

// Selects the records of `page`, tells how many were selected and how many have no file,
// and downloads the selection, adding the pictures given up to `givenUp`. A fatal error of
// the downloads ends the run with 1, told with freeingHint when the file system is full.
PageDone selectAndDownload(const Settings& settings, const PageLoop& loop, int64_t page,
                           const std::vector<picture>& records, size_t* givenUp) {
  Selection selection = parseMaps(records, settings.ratio, settings.options);
  loop.pageStarted(page, static_cast<int64_t>(selection.fileURLs.size()));
  const auto withoutFile = std::count(selection.fileURLs.begin(), selection.fileURLs.end(), "");
  if (withoutFile > 0) loop.postsWithoutFile(withoutFile);
  if (!selection.fileURLs.empty()) {
    PageResult result = loop.downloadPage(wanted(selection));
    *givenUp += result.givenUp.size();
    if (!result.fatal.empty()) {
      std::string hint;
      if (noRoomLeft(result.fatal)) {
        hint = freeingHint(loop.leftPartials(), settings.filepath);
      }
      loop.printError(result.fatal + hint);
      return {.exitStatus = 1};
    }
  }
  loop.pageEnded();
  return {.picHits = selection.picCount};
}

// Carries out the verdict of danbooru's walk on the records of `page` (see stepDanbooruWalk):
// tells a turn or an early end on standard error and, when the page is set aside, pauses as
// between pages before it is asked for again. Returns the page's fate.
PageFate followDanbooruWalk(const PageLoop& loop, DanbooruWalk* walk, int64_t page,
                            const std::vector<picture>& records) {
  DanbooruStep step = stepDanbooruWalk(*walk, page, records);
  *walk = std::move(step.next);
  if (!step.line.empty()) loop.printError(step.line);
  if (step.fate == PageFate::kSetAside) {
    loop.pausing(kPagePause);
    loop.pause(kPagePause);
  }
  return step.fate;
}

}  // namespace

int runCrawl(const Settings& settings, const PageLoop& loop) {
  const Options& options = settings.options;
  const std::string origin = siteOrigin(options.site);
  int64_t page = 1;
  int64_t picHits = 1;
  Tries tries;  // the refusals and failures of `page` in a row
  size_t givenUp = 0;
  DanbooruWalk walk = startDanbooruWalk(options.site, options.tags);
  if (options.site != "konachan" && options.site != "danbooru") {
    loop.printError("unknown site " + quoteText(options.site) + ": using konachan's listing");
  }
  while (picHits > 0) {
    if (!print(loop, "Page:  " + std::to_string(page))) return 1;
    std::string website =
        listingAddress(origin, options.site, options.safemode, options.tags, page, walk.before);
    loop.asking(page);
    ListingResponse response = loop.requestAPI(website);
    if (const long status = response.outcome.response.status;
        status != 0 && !print(loop, std::to_string(status))) {
      return 1;
    }
    ListingVerdict verdict = judgeListing(response, page, &tries, std::time(nullptr));
    if (verdict.step == WalkStep::kEnd) {
      loop.printError(verdict.message);
      return verdict.status;
    }
    if (verdict.step == WalkStep::kAskAgain) {
      loop.listingRetry(page, tries.failed, verdict.message, verdict.pause);
      loop.pause(verdict.pause);
      continue;
    }
    const PageFate fate = followDanbooruWalk(loop, &walk, page, verdict.records);
    if (fate == PageFate::kSetAside) continue;
    // A page that ends the walk counts as an empty one: its pictures were the page before's.
    if (fate == PageFate::kEnded) verdict.records.clear();
    PageDone done = selectAndDownload(settings, loop, page, verdict.records, &givenUp);
    if (done.exitStatus) return *done.exitStatus;
    picHits = done.picHits;
    // The page that ends the walk is followed by nothing to wait for.
    if (picHits > 0) {
      loop.pausing(kPagePause);
      loop.pause(kPagePause);
    }
    ++page;
  }
  if (givenUp > 0) {
    loop.printError(counted(static_cast<int64_t>(givenUp), "picture") + " could not be stored");
    return 1;
  }
  return 0;
}

}  // namespace tagcrawl

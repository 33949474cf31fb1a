// The page loop: walks the listing pages one request at a time, downloads each page's
// selected pictures (as many at once as the transfer budget allows) and stops after the first
// page without records. It runs on the main thread, is the only requester of listing pages,
// and is the one place that decides how the run ends: it writes the fatal line and returns the
// exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/picture.h"
#include "download/download.h"
#include "download/left_partials.h"
#include "http/client.h"
#include "retry/rules.h"
#include "settings/settings.h"

namespace tagcrawl {

inline constexpr size_t kMaxListingBytes = 64u << 20;

// The pause after a page's pictures, before the next page is asked for.
inline constexpr std::chrono::milliseconds kPagePause = std::chrono::seconds(1);

// One GET of a listing page: how it went, and the answer when one came (its status 0 when none
// did), though its body was cut.
struct ListingResponse {
  http::Outcome outcome;
  std::string body;  // the whole body
};

// One GET of `website` through the HTTP client. A body over kMaxListingBytes fails (fatal).
ListingResponse requestAPI(const std::string& website);

// Decodes a page's body into `records`; false with the decoder's `cause`.
bool getJSON(const ListingResponse& response, std::vector<picture>* records, std::string* cause);

// The site's own reason in a refusal body: the "message" or "reason" text of a JSON object,
// or empty.
std::string refusalReason(const std::string& body);

enum class WalkStep {
  kGoOn,      // the page's records are in: select and download them
  kAskAgain,  // ask for the same page again after the pause
  kEnd,       // end the run with the message on standard error and the exit status
};

struct ListingVerdict {
  WalkStep step = WalkStep::kGoOn;
  // kAskAgain: what failed ("status 503" and the site's reason for a refusal, or that it asks
  // for a browser check, else the client's cause); kEnd: the line for standard error.
  std::string message;
  std::chrono::milliseconds pause{0};  // kAskAgain
  int status = 0;                      // kEnd: the exit status, 1 or 2
  std::vector<picture> records{};      // kGoOn: the page's records, in body order
};

// What `response`, the answer for listing page `page`, means for the walk. A 200 decodes the
// page and clears `tries`; a refusal or a failure is counted in it against kPageBudget (see
// spent), and the pause before the next attempt is taken against `now`. An address that
// cannot be asked for and a fatal failure end the run at once. Not pure: it changes `tries`,
// and decoding a page starts the parser thread (decodePage) and waits for it; it reads and
// writes nothing else.
ListingVerdict judgeListing(const ListingResponse& response, int64_t page, Tries* tries,
                            std::time_t now);

// What the page loop calls on the world outside it; the tests script it.
struct PageLoop {
  std::function<ListingResponse(const std::string& website)> requestAPI;
  std::function<PageResult(const std::vector<Wanted>& pictures)> downloadPage;
  std::function<void(std::chrono::milliseconds)> pause;
  // A progress line to standard output; false when it could not be written, and then
  // outputError() tells why.
  std::function<bool(std::string_view line)> printLine;
  std::function<std::string()> outputError;
  std::function<void(std::string_view line)> printError;  // a stamped line, standard error
  std::function<void(int64_t page)> asking;               // a listing request goes out
  std::function<void(int64_t page, int64_t selected)> pageStarted;
  std::function<void()> pageEnded;  // every picture of the page ended
  // `count` of the page's selected posts have no file address: nothing is fetched for them.
  std::function<void(int64_t count)> postsWithoutFile;
  // The partial files the download directory holds for later runs, named when a write finds
  // no room.
  std::function<LeftPartials()> leftPartials;
  // What the loop is about to wait for, told before it pauses. The listing
  // of `page` failed its attempt `attempt` of kPageBudget.failed for `cause` ("status 503" and
  // the site's reason for a refusal).
  std::function<void(int64_t page, int attempt, std::string_view cause,
                     std::chrono::milliseconds pause)>
      listingRetry;
  std::function<void(std::chrono::milliseconds pause)> pausing;  // between pages
};

// The page loop over the real client, downloads, clock and streams.
PageLoop livePageLoop(const Settings& settings);

// Walks the pages until one holds no records, or danbooru's walk ends there (see
// stepDanbooruWalk). A site name other than konachan and danbooru is named on standard error
// first, as it walks konachan's listing. Returns the exit status: 0; 1 after a fatal error or
// when some picture was given up; 2 for a page that does not decode.
// A fatal error of the downloads that says the file system has no room left also says what
// the partial files left for later runs hold and how to remove them (freeingHint).
int runCrawl(const Settings& settings, const PageLoop& loop);

}  // namespace tagcrawl

/*
 * Fills the record of functions through which a page reaches the HTTP client, the store and copy
 * threads, the clocks and the output. It starts nothing itself: each field receives a function
 * that the page calls later.
 */
#include "download/live_walk.h"

#include <chrono>
#include <cstdint>
#include <ctime>

#include "download/copier.h"
#include "download/inbox.h"
#include "download/store_thread.h"
#include "http/client.h"
#include "report/report.h"
#include "report/status.h"

namespace tagcrawl {

PageWalk livePageWalk() {
  PageWalk walk;
  walk.budget = http::transferBudget();
  walk.expectTransfers = http::expectTransfers;
  walk.startGet = http::startGet;
  walk.cancelAll = http::cancelAll;
  walk.storePicture = storePicture;
  walk.comingToStore = comingToStore;
  // Asked once, while the record is built, so a later change in the answer does not reach this
  // walk. Both copy functions are set together or not at all.
  if (otherQueriesFound()) {
    walk.copyPicture = copyPicture;
    walk.wakeCopier = wakeCopier;
  }
  walk.now = std::chrono::steady_clock::now;
  walk.time = [] { return std::time(nullptr); };
  walk.wait = [](Inbox& inbox, std::chrono::steady_clock::time_point until) {
    inbox.waitUntil(until);
  };
  walk.outputError = outputError;
  walk.printError = printError;
  walk.report = [](PictureNews news, int64_t count) {
    switch (news) {
      case PictureNews::kStored:
        statusPictureStored();
        return;
      case PictureNews::kCopied:
        statusPictureCopied();
        return;
      case PictureNews::kPresent:
        statusPicturePresent();
        return;
      case PictureNews::kGivenUpForNow:
      // Both kinds of give-up share one call, and the flag keeps them apart; count matters only to
      // kWaiting.
      case PictureNews::kGivenUpForGood:
        statusPictureGivenUp(news == PictureNews::kGivenUpForNow);
        return;
      case PictureNews::kWaiting:
        statusPicturesWaiting(count);
        return;
    }
  };
  return walk;
}

}  // namespace tagcrawl

// What one attempt at a picture means for it: stored, asked for again after a pause, given up
// with a cause, or the end of the page with an error; and what the store's answer means. Pure
// steps over plain records: the page (download.cc) gathers what it knows into them and carries
// out the verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "download/retry.h"
#include "download/store.h"
#include "http/client.h"

namespace tagcrawl {

// How one GET of a picture ended, as its transfer and its file tell it.
struct AttemptEnd {
  bool cancelled = false;  // the page stopped every transfer
  bool whole = false;      // an answer came and the file's side took all of its body
  bool cut = false;        // the transfer failed on its own (not stopped by the file's side)
  http::Failure failure = http::Failure::kNone;  // when cut
  std::string error;        // when cut: the client's message, "Get \"URL\": cause"
  std::string cause;        // when cut: the cause alone
  std::string retryAfter;   // the answer's Retry-After, "" when absent
  long status = 0;          // the answer's status, 0 when none came
  bool ranged = false;      // the GET asked for the rest of a file
  bool storing = false;     // the body went to the file
  uint64_t held = 0;        // bytes the file holds after the body, kept ones included
  std::string fileError;    // why the body could not be stored (see Attempt)
  std::string tooLong;      // why the body cannot be the picture (Attempt::cause)
  std::string rangeError;   // why a 206 does not go on after the kept bytes, or its body
                            // does not fit its Content-Range
  std::string md5;          // the digest the picture must have, "" for none
  std::string received;     // the body's digest, when the whole body came and md5 is set
  bool pageFailed = false;  // an error already ends the page
};

// Whether the whole body of a picture arrived: the answer came whole, went to the file, and
// the file holds at least a byte. Only then is its digest worth computing.
bool bodyArrived(bool whole, bool storing, uint64_t held);

enum class PictureStep {
  kStore,   // the picture is whole and right: hand it to the store
  kStored,  // it is under its name
  kAgain,   // ask for it again after `pause`
  kGiveUp,  // give it up for `message`, say so, and go on with the page
  kFatal,   // end the page with `message`
  kEnd,     // its course ends with nothing to say: the page is stopped or has failed
};

struct PictureVerdict {
  PictureStep step = PictureStep::kEnd;
  std::string message;  // kGiveUp: the cause; kFatal: the error; kStored: an error that ends the
                        // page even so (the announcement could not be written), or ""
  std::chrono::milliseconds pause{0};  // kAgain
  // For every step after a GET but kStore, done first: true keeps what the file holds for the
  // next attempt or a later run when that is worth going on from (keepOrDrop); false drops it
  // (dropKept). When that fails, the page ends with the file's error instead.
  bool keep = true;
  // kGiveUp: the cause may pass by itself (a failure on the way, a refusal that may change, a
  // wrong digest, a body beyond its bound), so that a later run may store the picture; false
  // when the same address would fail the same way (a final refusal, an address or a name that
  // cannot be used).
  bool forNow = false;
};

// What the attempt `end` means for its picture. Counts a failed attempt in `tries` (see
// pictureSpent); the pause before the next one is taken against `now`.
PictureVerdict judgeAttempt(const AttemptEnd& end, Tries* tries, std::time_t now);

// What the store's `result` for a picture means (`message` its failure); `outputError` is why
// standard output cannot be written, "" when it can.
PictureVerdict judgeStored(StoreResult result, const std::string& message,
                           const std::string& outputError);

}  // namespace tagcrawl

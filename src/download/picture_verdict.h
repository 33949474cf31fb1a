// What one attempt at a picture means for it: stored, asked for again after a pause, given up
// with a cause, or the end of the page with an error; and what the store's answer means. The
// page (download.cc) reads the attempt's transfer and file, does what must be done with the
// file first (afterGetStep), hands what came of that to judgeAttempt, and carries out the
// verdict as given. None of these reads or writes anything but its arguments; judgeAttempt
// counts a failed attempt in the Tries it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "download/attempt.h"
#include "download/store_thread.h"
#include "http/client.h"
#include "retry/rules.h"

namespace tagcrawl {

// What the page does with the picture's file after a GET, before the verdict.
enum class FileStep {
  kLeave,       // the body is the picture: the file goes to the store as it is
  kKeepOrDrop,  // keep what the file holds when it is worth going on from (keepOrDrop)
  kDrop,        // drop what it holds (dropKept)
};

// The file step after the GET `outcome` of `a`'s picture, whose body arrived or not
// (`a.get.arrived`) with the MD5 `received` ("" when none was computed): its bytes are kept for
// the next attempt, or for a later run, when the transfer was cut or stopped, its body came
// short of its length (`a.get.cutShort`), or the file failed.
FileStep afterGetStep(const http::Outcome& outcome, const Attempt& a, const std::string& received);

// What the page found out of the picture's file after a GET, and what came of the file step.
struct FileAfterGet {
  std::string received;   // the body's MD5 when it arrived and the site gave one, else ""
  std::string stepError;  // why the file step failed (the file could not be emptied), or ""
};

enum class PictureStep {
  kHandToStore,  // the picture is whole and right: hand it to the store
  kStored,       // the store has put it under its name
  kAgain,        // ask for it again after `pause`
  kGiveUp,       // give it up for `cause`, say so, and go on with the page
  kFatal,        // end the page with `error`
  kPageStopped,  // the page stopped every transfer or has failed: the picture's course ends
                 // with nothing to say
};

struct PictureVerdict {
  PictureStep step = PictureStep::kPageStopped;
  // kAgain: what failed; kGiveUp: why the picture is given up. A cause, which stands after a
  // colon in the line that gives the picture up.
  std::string cause;
  // kFatal: the error that ends the page; kStored: one that ends it even so (the announcement
  // could not be written), or "". A whole message.
  std::string error;
  std::chrono::milliseconds pause{0};  // kAgain
  // kGiveUp: the cause may pass by itself (a failure on the way, a refusal that may change, a
  // wrong digest, a body beyond its bound), so that a later run may store the picture; false
  // when the same address would fail the same way (a final refusal, an address or a name that
  // cannot be used).
  bool forNow = false;
};

// The verdict that ends the page with `error`.
PictureVerdict endsPage(std::string error);

// What the GET `outcome` of `a`'s picture means for it, once the page has done the file step
// (`file`); `pageFailed` when an error already ends the page. Counts a failed attempt in
// `tries` against kPictureBudget (see spent); the pause before the next one is taken against
// `now`. A file step that failed ends the page, unless the attempt already ends it or the
// picture's course.
PictureVerdict judgeAttempt(const http::Outcome& outcome, const Attempt& a,
                            const FileAfterGet& file, bool pageFailed, Tries* tries,
                            std::time_t now);

// Whether the GET `outcome` of `a`'s picture goes from its event loop straight to the store,
// the page hearing of the picture only from the store: it has no MD5 to check, and its whole
// body is in the file, which judgeAttempt would hand to the store as it is. Read after endGet.
bool straightToStore(const http::Outcome& outcome, const Attempt& a);

// What the store's `result` for a picture means (`error` its failure); `outputError` is why
// standard output cannot be written, "" when it can.
PictureVerdict judgeStored(StoreResult result, const std::string& error,
                           const std::string& outputError);

}  // namespace tagcrawl

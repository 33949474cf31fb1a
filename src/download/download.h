// Picture downloads, one page at a time. A picture is named after the decoded last segment of
// its address (see names.h) and skipped when a file of that name is present (its partial file,
// if any, is removed then); otherwise it is fetched into a file of its own (an unnamed one, or
// its partial file when its site gave its MD5: see file_registry.h) that the store thread puts
// under its name once the whole body is on disk. A partial file that an earlier run left holding
// the whole picture is stored without a request. A picture whose record gives its MD5 and that a
// directory of another query of the same site holds is copied from there instead of fetched
// (see copier.h), and counted as copied; when nothing there counts, it is fetched.
// A picture whose site gave its MD5 is hashed as it arrives (a large one beside the event
// loop that receives it, by a hashing thread: see digest.h) and stored only when the digest
// matches, the page waiting for the hash at the end of each transfer. A picture that fails (a
// refusal, a reset, a stall, a cut body, a wrong digest, ...) is asked for again, paced, until
// kPictureBudget.failed attempts in all have failed, or sooner its refusals that count as final
// (retry/rules.h); then it is given up and the page goes on. A
// picture that can never be fetched (its name or address is malformed, its redirects go too far or
// nowhere, its name is one the program keeps for itself) is given up at once. Only errors that stop
// every picture end the page: they come back to the caller. The transfers run on the HTTP client's
// event loops, which also create and write the files; the store thread makes whole pictures durable
// and names them; the caller's thread keeps the page's account and opens, empties, closes and
// reopens files between attempts (see attempt.h). A whole picture without an MD5 goes from its
// event loop straight to the store thread, and the page hears of it only from there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/copier.h"
#include "download/store_thread.h"
#include "http/client.h"

namespace tagcrawl {

// A picture the page asks for: its address and, when the site published them, the MD5 its
// bytes must have and their number.
struct Wanted {
  std::string picURL;
  std::string md5;  // 32 lower-case hexadecimal digits (see usableDigest), or "" for no check
  std::optional<int64_t> fileSize;  // positive; a longer body fails its attempt (attempt.h)
};

struct GivenUp {
  std::string picURL;
  std::string cause;    // e.g. "status 404 after 2 attempts", "file name too long"
  bool forNow = false;  // the cause may pass by itself, so that a later run may store it
};

// What became of one page's pictures.
struct PageResult {
  int64_t stored = 0;
  int64_t copied = 0;            // of those stored, copied from another query's directory
  int64_t present = 0;           // found present, or named like an earlier picture of the page
  std::vector<GivenUp> givenUp;  // each also told through the walk's printError as it happens
  std::string fatal;             // set when the run must end: the error's message
};

// The queue into which a page's transfers, the store and the copy thread post their answers
// (inbox.h).
struct Inbox;

// What became of a picture, as the status line tells it (see status.h): stored (kCopied for
// one copied from another query's directory, also stored), present, given up for now or for
// good; kWaiting tells how many of the page's pictures wait for another attempt.
enum class PictureNews { kStored, kCopied, kPresent, kGivenUpForNow, kGivenUpForGood, kWaiting };

// What a page's walk over its pictures calls outside itself: the HTTP client, the store
// thread, the clocks and the wait for answers. The tests script it; the files are real; the
// program wires it in livePageWalk (live_walk.h).
struct PageWalk {
  // How many pictures may be in progress at once: in a GET, with the copy thread or in the
  // store.
  size_t budget = 1;
  std::function<void(size_t count)> expectTransfers;  // see http::expectTransfers
  // Starts one GET (see http::startGet): `done` runs once, on any thread, after the sink's
  // last call.
  std::function<void(std::string url, http::Sink sink, std::function<void(http::Outcome)> done)>
      startGet;
  // Stops every GET in flight: each one's `done` has run with a cancelled outcome when it
  // returns.
  std::function<void()> cancelAll;
  // Hands a whole picture to the store (see storePicture): `done` runs once, on any thread.
  // Called on the page's thread, or from a GET's `done` for a picture that goes straight to
  // the store.
  std::function<void(Finished picture, std::function<void(StoreResult, std::string)> done)>
      storePicture;
  std::function<void(int delta)> comingToStore;  // see comingToStore
  // Looks for a picture under the site's other queries (see copyPicture): `done` runs once, on
  // any thread. Unset when there is no other query to look in: every picture is fetched.
  std::function<void(CopyJob job, std::function<void(CopyResult, Finished, std::string)> done)>
      copyPicture;
  std::function<void()> wakeCopier;  // once after a batch of copyPicture calls
  std::function<std::chrono::steady_clock::time_point()> now;  // paces the retries
  std::function<std::time_t()> time;  // the wall clock, for a Retry-After that is a date
  // Returns once `inbox` holds an answer or `until` has come, whichever is first.
  std::function<void(Inbox& inbox, std::chrono::steady_clock::time_point until)> wait;
  std::function<std::string()> outputError;  // see report.h
  // A stamped line on standard error: the page writes there only that it gives a picture up.
  std::function<void(std::string_view line)> printError;
  // What became of a picture; `count` is 1, or for kWaiting how many wait.
  std::function<void(PictureNews news, int64_t count)> report;
};

// Downloads `pictures` into `filepath` through `walk`, as many at once as its budget allows,
// and returns when every one is stored, present or given up, or when an error ends the page:
// then every other transfer has been stopped and its file removed, but for a partial file
// holding bytes, which stays for a later run (leaveOrRemove). `filepath` is a
// directory that stands (start-up made it).
PageResult downloadPage(const std::vector<Wanted>& pictures, const std::string& filepath,
                        const PageWalk& walk);

}  // namespace tagcrawl

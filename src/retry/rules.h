// The rules of asking again that the page loop (crawl/) and the downloads (download/) share:
// which refusals will not change by themselves, how long to pause before the next attempt, and
// the record of one thing's failed attempts. They have a folder of their own so that both read
// them without either reaching into the other; each side's own budget of attempts stays with
// it (the listing page's in crawl/crawl.h, a picture's in download/retry.h). Every function
// here is pure and safe to call from any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace tagcrawl {

// A picture answered this many times with a status that will not change by itself (404, 410,
// ...) is given up even before its attempts run out; a page answered so this many times in a
// row ends the run.
inline constexpr int kMaxFinalRefusals = 2;

// The pause before the next attempt after `refusals` consecutive refusals or failed attempts
// (1 for the first): 1 s doubling each time, at most 30 s. A longer Retry-After value
// (delta-seconds or an HTTP date, taken against `now`; at most 300 s counted) lengthens it; a
// shorter or unreadable one is ignored.
std::chrono::milliseconds retryPause(int refusals, std::string_view retryAfter, std::time_t now);

// Whether a refusal with `status` will not change by itself: any 4xx but 408 (timeout), 421
// (sent to the wrong server), 425 (too early) and 429 (too many requests). A 416 to a request
// for the rest of a file (`ranged`) tells about the range asked for, not the picture: the
// next attempt asks for all of it, so that one is not final either.
bool finalStatus(long status, bool ranged = false);

// The failed attempts of one picture, or of one listing page in a row.
struct Tries {
  int failed = 0;  // attempts that failed, refusals included
  int final = 0;   // refusals among them with a final status (see finalStatus)
};

}  // namespace tagcrawl

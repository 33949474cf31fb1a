// The rules of asking again that the page loop (crawl/) and the downloads (download/) share:
// which refusals will not change by themselves, how long to pause before the next attempt, the
// record of one thing's failed attempts and when they have spent its budget (a listing page's
// and a picture's). They have a folder of their own so that both read them without either
// reaching into the other. Every function here is pure and safe to call from any thread.
#pragma once

#include <chrono>
#include <climits>
#include <ctime>
#include <string_view>

namespace tagcrawl {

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
  int failed = 0;       // attempts that failed, refusals included
  int finalInARow = 0;  // the last of them that were refusals with a final status (finalStatus)
  int finalInAll = 0;   // refusals among them with a final status
};

// The limits of a thing's tries, one for each count of Tries: the tries are spent once any
// count reaches its limit. kNoLimit for a count that spends nothing.
inline constexpr int kNoLimit = INT_MAX;
struct Budget {
  int failed = kNoLimit;
  int finalInARow = kNoLimit;
  int finalInAll = kNoLimit;
};

// A listing page refused or failed 8 times in a row, or refused twice in a row with a status
// that will not change by itself (404, 410, ...), ends the run; a 200 clears its tries.
inline constexpr Budget kPageBudget{.failed = 8, .finalInARow = 2};
// A picture is given up after 5 failed attempts in all, or 2 refusals in all with a final
// status, even before its attempts run out.
inline constexpr Budget kPictureBudget{.failed = 5, .finalInAll = 2};

// Counts a failed attempt in `tries` (`final` when it was a refusal with a final status; any
// other failure breaks a row of final ones) and says whether they have now spent `budget`. It
// changes `tries` and nothing else.
bool spent(Tries* tries, bool final, const Budget& budget);

}  // namespace tagcrawl

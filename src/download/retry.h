// The rules of asking again, for pictures and listing pages alike: how many failed attempts
// each may have, how long to pause before the next one and between pages, and which refusals
// will not change by themselves. Pure; safe to call from any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace tagcrawl {

// A picture is given up after this many failed attempts in all.
inline constexpr int kMaxPictureAttempts = 5;
// A picture answered this many times with a status that will not change by itself (404, 410,
// ...) is given up even before its attempts run out; a page answered so this many times in a
// row ends the run.
inline constexpr int kMaxFinalRefusals = 2;
// A page refused or failed this many times in a row ends the run.
inline constexpr int kMaxPageRefusals = 8;
// The pause after a page's pictures, before the next page is asked for.
inline constexpr std::chrono::milliseconds kPagePause = std::chrono::seconds(1);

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

// Counts a failed attempt of a picture (`final` when it was a final refusal) and says whether
// the picture is now given up: after kMaxPictureAttempts attempts in all, or kMaxFinalRefusals
// final refusals.
bool pictureSpent(Tries* tries, bool final);

// Counts a refusal or failure of a listing page (`final` as for pictures; every other answer
// breaks a row of final ones) and says whether the run now ends: after kMaxPageRefusals in a
// row, or kMaxFinalRefusals final refusals in a row.
bool pageSpent(Tries* tries, bool final);

}  // namespace tagcrawl

// A picture's own budget of attempts; the rules it shares with the listing pages (final
// statuses, pauses, the Tries record) are in retry/rules.h. pictureSpent changes the Tries it
// is handed and nothing else: safe from any thread on a Tries no other thread uses.
#pragma once

#include "retry/rules.h"

namespace tagcrawl {

// A picture is given up after this many failed attempts in all.
inline constexpr int kMaxPictureAttempts = 5;

// Counts a failed attempt of a picture in `tries` (`final` when it was a final refusal) and
// says whether the picture is now given up: after kMaxPictureAttempts attempts in all, or
// kMaxFinalRefusals final refusals.
bool pictureSpent(Tries* tries, bool final);

}  // namespace tagcrawl

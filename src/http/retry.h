// Pacing of repeated requests after refusals and failed attempts.
#pragma once

#include <chrono>
#include <ctime>
#include <string_view>

namespace tagcrawl {

// The pause before the next attempt after `refusals` consecutive refusals or failed attempts
// (1 for the first): 1 s doubling each time, at most 30 s. A longer Retry-After value
// (delta-seconds or an HTTP date, taken against `now`; at most 300 s counted) lengthens it; a
// shorter or unreadable one is ignored.
std::chrono::milliseconds retryPause(int refusals, std::string_view retryAfter, std::time_t now);

}  // namespace tagcrawl

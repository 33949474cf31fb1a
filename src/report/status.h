// The status line for someone watching: when standard error is a terminal and TERM names one
// that can redraw a line (set, not empty, not "dumb"), one line at the bottom of standard error
// shows the page, what became of its pictures, the bytes received and the current rate, and
// what the run waits for (a listing page's next attempt, pictures' next attempts, the pause
// between pages), redrawn in place at most 10 times a second and cut to the terminal's width
// (read at start and again after SIGWINCH) so that it never wraps; other lines are written
// above it. At the end of the run a summary line is written there. Elsewhere nothing of this
// is written.
// All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tagcrawl {

// What the status line shows at one moment.
struct StatusView {
  int64_t page = 0;  // the page whose pictures are counted; 0 before the first
  int64_t stored = 0, present = 0, givenUp = 0, selected = 0;
  unsigned long long bytes = 0;
  double rate = 0;       // bytes a second
  int64_t waiting = 0;   // pictures of the page waiting for another attempt
  bool pausing = false;  // the pause between pages is under way
  // A listing page that failed and is asked for again; retryPage 0 when none.
  int64_t retryPage = 0;
  int attempt = 0, attempts = 0;  // the failed attempt, and how many the page may have
  std::string cause;              // why it failed, control bytes escaped
  int64_t secondsLeft = 0;        // until it is asked for again; 0 once it is being asked
};

// The status line's text for `view`, not yet cut:
// "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s", then
// ", N waiting to be tried again" or ", pausing"; for a listing retry
// "page 1: attempt 3 of 8 failed: CAUSE; again in 4 s" ("; asking again" at 0 s).
std::string statusText(const StatusView& view);

// `line` cut to fit `columns` terminal columns without reaching the last one, where a
// terminal may wrap; each character counts the columns a terminal gives it (codePointColumns
// in text/width.h: two for East Asian wide ones, none for combining marks, which stay with the
// character before them) and is kept whole; a byte of no UTF-8 sequence counts one. 0 columns
// (the width is unknown) keeps the whole line.
std::string cutToWidth(std::string_view line, int columns);

// Decides from standard error and TERM whether there is a status line, and starts redrawing
// it. `bytes` tells the bytes received so far. Call once, before the first page.
void statusStart(unsigned long long (*bytes)());

// A new page whose selection holds `selected` pictures; the listing is no longer retried.
void statusPage(int64_t page, int64_t selected);

void statusPictureStored();
void statusPicturePresent();
void statusPictureGivenUp();

// `count` pictures of the page wait for another attempt.
void statusPicturesWaiting(int64_t count);

// The listing of `page` failed its attempt `attempt` of `attempts` for `cause`; it is asked
// for again after `pause`.
void statusListingRetry(int64_t page, int attempt, int attempts, std::string_view cause,
                        std::chrono::milliseconds pause);

// The walk pauses for `pause` before the next page.
void statusPausing(std::chrono::milliseconds pause);

// Removes the status line and writes the summary line (pages walked, pictures stored,
// present, given up, bytes, time; when some were given up, how to retry them) on a terminal;
// nothing elsewhere, and nothing when another thread keeps standard error's lock (see
// lastLine): it never waits for long. Runs once; later calls do nothing.
void statusSummary();

}  // namespace tagcrawl

// The status line for someone watching: when standard error is a terminal and TERM names one
// that can redraw a line (set, not empty, not "dumb"), one line at the bottom of standard error
// shows the page, what became of its pictures, the bytes received and the current rate, and
// what the run waits for (a listing page's answer, its next attempt, pictures' next attempts,
// the pause between pages), redrawn in place at most 10 times a second and cut to the terminal's
// width (read at start and again after SIGWINCH) so that it never wraps; other lines are written
// above it. At the end of the run a summary line is written there. Elsewhere (a pipe, a file, a
// terminal that cannot redraw) no status line is drawn: each failed attempt of a listing page
// gets a line of its own in the status line's words, and the summary line is written only for a
// run that has something to tell (see statusSummary).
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
  double rate = 0;         // bytes a second
  bool rateKnown = false;  // a second of figures exists to take the rate over
  int64_t waiting = 0;     // pictures of the page waiting for another attempt
  bool pausing = false;    // the pause between pages is under way
  // A listing page that failed and is asked for again; retryPage 0 when none.
  int64_t retryPage = 0;
  int attempt = 0, attempts = 0;  // the failed attempt, and how many the page may have
  std::string cause;              // why it failed, control bytes escaped
  int64_t secondsLeft = 0;        // until it is asked for again; 0 once it is being asked
  // A listing request that is out; askingPage 0 when none. When the page failed before
  // (retryPage is the same page), this is its attempt after `attempt`.
  int64_t askingPage = 0;
  int64_t askingSeconds = 0;  // how long it has waited for the answer
};

// The status line's text for `view`, not yet cut:
// "page 2: 3 stored, 0 present, 1 given up of 5; 1.2 MiB, 300.0 KiB/s" (the rate only once
// it is known), then ", N waiting to be tried again" or ", pausing"; for a listing retry
// "page 1: attempt 3 of 8 failed: CAUSE; again in 4 s" ("; asking again" at 0 s); while a
// listing request is out "page 3: asking the site, 4 s", or after failed attempts
// "page 1: asking the site, attempt 4 of 8, 4 s".
std::string statusText(const StatusView& view);

// What the summary line says of the run.
struct Summary {
  int64_t pages = 0;  // pages whose pictures all ended
  int64_t stored = 0, present = 0, givenUp = 0;
  int64_t copied = 0;            // of those stored, copied from other queries' directories
  int64_t givenUpForNow = 0;     // given up for a cause that may pass by itself (see finalStatus)
  int64_t withoutFile = 0;       // selected posts whose record gives no file address
  bool accountMaySee = false;    // an account may see the files of those posts
  int64_t partialFilesLeft = 0;  // partial files this run left for the next to go on from
  unsigned long long bytes = 0;
  std::chrono::seconds elapsed{0};
  int64_t interruptedOn = 0;  // the page a signal ended the run on; 0 when none did
};

// "tagcrawl: 2 pages walked, 3 pictures stored, none present, 1 given up, 1.2 MiB in 5s",
// with " (2 copied from other queries)" after the stored count when some were copied,
// with ", 4 posts without a file address" after the given-up count when there are some
// (" (an account may see them)" after it when `accountMaySee`), then
// "; 3 partial files kept for the next run" when some are left, and
// "; run the same command again to retry them" when a picture was given up for a cause that
// may pass. An interrupted run's begins "tagcrawl: interrupted on page 2: " and ends
// "; run the same command again to go on" instead.
std::string summaryText(const Summary& summary);

// `line` cut to fit `columns` terminal columns without reaching the last one, where a
// terminal may wrap; each character counts the columns a terminal gives it (codePointColumns
// in text/width.h: two for East Asian wide ones, none for combining marks, which stay with the
// character before them) and is kept whole; a byte of no UTF-8 sequence counts one. 0 columns
// (the width is unknown) keeps the whole line.
std::string cutToWidth(std::string_view line, int columns);

// Decides from standard error and TERM whether there is a status line, and starts redrawing
// it. `bytes` tells the bytes received so far; `partialFilesLeft` how many partial files this
// run left in the download directory, asked only when the summary is written. Call once,
// before the first page. Returns "", or why the redraw thread cannot be started (see
// startThread).
std::string statusStart(unsigned long long (*bytes)(), int64_t (*partialFilesLeft)());

// A request for listing page `page` goes out; the line says how long it waits for the answer
// until the page starts or is to be asked for again.
void statusAsking(int64_t page);

// A new page whose selection holds `selected` pictures; the listing is no longer retried.
void statusPage(int64_t page, int64_t selected);

// Every picture of the page started last has ended: stored, present or given up.
void statusPageEnded();

void statusPictureStored();
// One of the pictures stored was copied from another query's directory, not fetched.
void statusPictureCopied();
void statusPicturePresent();
// `forNow` when the cause may pass by itself, so that a later run may store the picture.
void statusPictureGivenUp(bool forNow);

// `count` more selected posts have no file address; `accountMaySee` when an account may see
// their files (danbooru hides them from a run without one).
void statusPostsWithoutFile(int64_t count, bool accountMaySee);

// `count` pictures of the page wait for another attempt.
void statusPicturesWaiting(int64_t count);

// The listing of `page` failed its attempt `attempt` of `attempts` for `cause`; it is asked
// for again after `pause`. Without a status line a stamped line on standard error says so in
// its words: "page 1: attempt 2 of 8 failed: CAUSE; again in 2 s".
void statusListingRetry(int64_t page, int attempt, int attempts, std::string_view cause,
                        std::chrono::milliseconds pause);

// The walk pauses for `pause` before the next page.
void statusPausing(std::chrono::milliseconds pause);

// Removes the status line and writes the summary line (see summaryText) on a terminal.
// Elsewhere it writes it only when a picture was given up, a post had no file address, the
// run left partial files or it was `interrupted` (by a signal); a run without any of these
// ends silent there. Nothing is written before statusStart, nor when another thread keeps
// standard error's lock (see lastLine): it never waits for long. Runs once; later calls do
// nothing.
void statusSummary(bool interrupted);

}  // namespace tagcrawl

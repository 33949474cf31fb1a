// The status line for someone watching: when standard error is a terminal and TERM names one
// that can redraw a line (set, not empty, not "dumb"), one line at the bottom of standard error
// shows the page, what became of its pictures, the bytes received and the current rate,
// redrawn in place at most 10 times a second; other lines are written above it. At the end
// of the run a summary line is written there. Elsewhere nothing of this is written.
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>

namespace tagcrawl {

// Decides from standard error and TERM whether there is a status line, and starts redrawing
// it. `bytes` tells the bytes received so far. Call once, before the first page.
void statusStart(unsigned long long (*bytes)());

// A new page whose selection holds `selected` pictures.
void statusPage(int64_t page, int64_t selected);

void statusPictureStored();
void statusPicturePresent();
void statusPictureGivenUp();

// Removes the status line and writes the summary line (pages walked, pictures stored,
// present, given up, bytes, time) on a terminal; nothing elsewhere, and nothing when another
// thread keeps standard error's lock (see lastLine): it never waits for long. Runs
// once; later calls do nothing.
void statusSummary();

}  // namespace tagcrawl

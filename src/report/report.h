// Progress and error lines. Every line goes out under one lock, in a single write(2) unless
// the descriptor takes only part of it, so lines written by different threads never mix; and
// it reaches a pipe or a file at once (no buffering).
// All functions are safe to call from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tagcrawl {

// Writes `line` and a newline to standard output in one write. False when the write failed
// (a full disk, a reader that went away); outputError() then tells why.
bool printLine(std::string_view line);

// "writing standard output: REASON" after the first failed write to standard output, or "".
std::string outputError();

// Opens /dev/null on each of standard input, output and error that is closed, so that no
// file opened later takes its place. Call first thing in main.
void openMissingStandardStreams();

// Writes `text` as it is (a newline only when it ends in one) to standard error in one write.
void printRaw(std::string_view text);

// Sets the status line kept at the bottom of standard error (a terminal), "" for none. Lines
// written by the functions here are put above it: it is erased before each and drawn after.
void setStatusLine(std::string line);

// Returns "YYYY/MM/DD HH:MM:SS message" for the local time `now`.
std::string stampLine(std::string_view message, std::time_t now);

// Writes the stamped `message` and a newline to standard error, control bytes escaped.
void printError(std::string_view message);

// Returns `text` with control bytes (0-31, 127) shown as \xNN, so nothing taken from the
// network reaches a terminal raw. Other bytes are kept.
std::string escapeControl(std::string_view text);

}  // namespace tagcrawl

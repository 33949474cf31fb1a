// Progress and error lines. Every line shows the passwords of the addresses in it as "***"
// (hidePasswords in text/quote.h). Every line goes out under one lock, in a single write(2) unless
// the descriptor takes only part of it, so lines written by different threads never mix; and
// it reaches a pipe or a file at once (no buffering).
// All functions are safe to call from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tagcrawl {

// Writes `line`, escaped as escapeControl does, and a newline to standard output in one write.
// False when the write failed (a full disk, a reader that went away); outputError() then tells
// why.
bool printLine(std::string_view line);

// "writing standard output: REASON" after the first failed write to standard output, or "".
std::string outputError();

// Opens /dev/null on each of standard input, output and error that is closed, so that no
// file opened later takes its place. Call first thing in main.
void openMissingStandardStreams();

// Writes `text` as it is (a newline only when it ends in one) to standard error in one write;
// what in it comes from outside is escaped by the caller.
void printRaw(std::string_view text);

// Sets the status line kept at the bottom of standard error (a terminal), "" for none, escaped
// as escapeControl does. Lines written by the functions here are put above it: it is erased
// before each and drawn after.
void setStatusLine(std::string line);

// Writes the run's last line: removes the status line and writes `text` as it is to standard
// error in its place, in one write, if the output lock comes free within 100 ms; otherwise
// writes nothing and returns false. The lock is held for long only by a write that blocks
// (standard output on a pipe that nobody reads), so this never waits behind one.
bool lastLine(std::string_view text);

// Returns "YYYY/MM/DD HH:MM:SS message" for the local time `now`.
std::string stampLine(std::string_view message, std::time_t now);

// Writes the stamped `message` and a newline to standard error, control bytes escaped.
void printError(std::string_view message);

// Returns `text` with what a terminal would act on or show otherwise than as written escaped,
// so that nothing taken from the network reaches a terminal raw: the ASCII controls (0-31,
// 127) and the bytes 0x80 to 0x9F that are no part of well-formed UTF-8 as \xNN; the hidden
// code points (hiddenCodePoint in text/quote.h: the C1 controls, and those that show as nothing
// or reorder text) as \uNNNN, or \UNNNNNNNN past U+FFFF. Every other byte is kept.
std::string escapeControl(std::string_view text);

}  // namespace tagcrawl

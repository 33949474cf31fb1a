// Picture downloads: one task per picture. A task names the file after the address's last
// segment, skips a picture already present, and otherwise streams the body into a temporary
// file in the download directory that is renamed onto the picture's name only once whole.
// A refused picture is asked for again, paced, at most kMaxPictureAttempts times in all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "download/wait_group.h"

namespace tagcrawl {

inline constexpr int kMaxPictureAttempts = 5;

// Outstanding download tasks of the current page.
extern WaitGroup wg;

// The text after the last "/" of `picURL` (all of it when there is none), verbatim.
std::string lastSegment(std::string_view picURL);

// Percent-decodes a path segment ("+" stays). False with `message` set to
// `invalid URL escape "%zz"` for a "%" without two hex digits.
bool decodeName(std::string_view raw, std::string* name, std::string* message);

// False for a name that must not be written: empty, ".", "..", or containing "/".
bool usableName(std::string_view name);

// The body of one task; marks one unit of wg done as its last act. Fatal errors end the process.
void downloadPic(std::string picURL, std::string filepath);

// Starts a task running downloadPic on a thread of its own.
void startDownload(std::string picURL, std::string filepath);

// Pictures given up after kMaxPictureAttempts refusals in this run.
int64_t failedPictures();

// Removes the temporary files of unfinished downloads. Runs once at exit, also from fatal();
// no temporary file can be created after it.
void removeTempFiles();

// Blocks SIGINT and SIGTERM in every thread to come and starts a thread that, on either,
// removes the temporary files and exits with 130 or 143. Call from main before any thread.
void installSignalHandling();

}  // namespace tagcrawl

// Picture downloads, one page at a time. A picture is named after the decoded last segment of
// its address and skipped when a file of that name is present; otherwise it is fetched into a
// temporary file that the store thread renames onto its name once the whole body is on disk.
// A picture whose site gave its MD5 is hashed as it arrives and stored only when the digest
// matches. A picture that fails (a refusal, a reset, a stall, a cut body, a wrong digest, ...)
// is asked for again, paced, at most kMaxPictureAttempts times in all; then it is given up and
// the page goes on. Only errors that another attempt cannot mend end the page: they come back
// to the caller. The transfers run on the HTTP client's event loops and the file work on the
// store thread; the caller's thread keeps the page's account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tagcrawl {

inline constexpr int kMaxPictureAttempts = 5;
// A picture answered this many times with a status that will not change by itself (404, 410,
// ...) is given up even before its attempts run out.
inline constexpr int kMaxFinalRefusals = 2;

// The text after the last "/" of `picURL` (all of it when there is none), verbatim.
std::string lastSegment(std::string_view picURL);

// Percent-decodes a path segment ("+" stays). False with `message` set to
// `invalid URL escape "%zz"` for a "%" without two hex digits.
bool decodeName(std::string_view raw, std::string* name, std::string* message);

// False for a name that must not be written: empty, ".", "..", or containing "/".
bool usableName(std::string_view name);

// Whether a refusal with `status` will not change by itself: any 4xx but 408 (timeout), 421
// (sent to the wrong server), 425 (too early) and 429 (too many requests).
bool finalStatus(long status);

// A picture the page asks for: its address and, when the site published one, the MD5 its
// bytes must have.
struct Wanted {
  std::string picURL;
  std::string md5;  // 32 lower-case hexadecimal digits, or "" for no check
};

// The MD5 a record gives in a form that can be checked (32 hexadecimal digits in any case),
// in lower case; "" for anything else.
std::string usableDigest(std::string_view md5);

struct GivenUp {
  std::string picURL;
  std::string cause;  // e.g. "status 404 after 2 attempts", "file name too long"
};

// What became of one page's pictures.
struct PageResult {
  int64_t stored = 0;
  int64_t present = 0;           // found present, or named like an earlier picture of the page
  std::vector<GivenUp> givenUp;  // each also written to standard error as it happens
  std::string fatal;             // set when the run must end: the error's message
};

// Downloads `pictures` into `filepath`, as many at once as the transfer budget allows, and
// returns when every one is stored, present or given up, or when an error ends the page: then
// every other transfer has been stopped and its temporary file removed.
// `directoryError` says why `filepath` could not be created ("" when it was); a file that
// cannot be created in it names that reason too.
PageResult downloadPage(const std::vector<Wanted>& pictures, const std::string& filepath,
                        const std::string& directoryError);

}  // namespace tagcrawl

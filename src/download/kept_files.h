// The partial files ".NAME.part" that a download directory keeps for later runs to go on from
// (see store.h). They are hidden, so the run says what they hold: the summary counts them, and
// a write that fails for lack of room says how much they hold and how to free it. This is the
// one place that tells which entries of a directory they are. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tagcrawl {

// Whether an entry called `name` is a picture's partial file: "." and a name, then ".part",
// other than the temporary files of createTempFile (store.h), which no run goes on from.
bool partialFileName(std::string_view name);

struct KeptFiles {
  int64_t count = 0;
  uint64_t bytes = 0;
};

// The partial files in `dir` (see partialFileName) that a run may go on from, and the bytes
// they hold: regular files with a single link. What cannot be read counts as none.
KeptFiles keptPartialFiles(const std::string& dir);

// What to add to a message about a file system without room, when `kept` holds anything:
// " (12 partial files hold 41.2 MiB: rm DIR/.*.part frees them)", DIR quoted for a shell when
// it has to be; "" when there is none.
std::string freeingHint(const KeptFiles& kept, const std::string& dir);

}  // namespace tagcrawl

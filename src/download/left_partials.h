// The partial files ".NAME.part" that a download directory holds for later runs to go on from
// (see file_registry.h). They are hidden, so the run says what it left there: the summary counts
// the ones this run left, and a write that fails for lack of room says how much they hold and, when
// nothing else would go with them, how to remove them. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/file_registry.h"

namespace tagcrawl {

struct LeftPartials {
  int64_t count = 0;
  uint64_t bytes = 0;
  // `rm DIR/.*.part` removes these files and nothing else: no other entry of the directory
  // has a name that the pattern takes (a user's ".notes.part", another run's partial file).
  bool onlyThese = false;
};

// How many files `left` names (the partial files this run left in `dir`: partialFilesLeft in
// file_registry.h), the bytes they hold, and whether they are all that the shell pattern takes in
// `dir`; a directory whose entries cannot be read counts as holding others.
LeftPartials tallyLeftPartials(const std::string& dir, const std::vector<PartialFileOfRun>& left);

// What to add to a message about a file system without room, when `left` holds anything:
// " (12 partial files hold 41.2 MiB: rm DIR/.*.part frees them)", DIR quoted for a shell when
// it has to be (shellWord), when that removes nothing else (onlyThese); else only what they
// hold, " (2 partial files this run kept hold 1.2 MiB)"; "" when there is none.
std::string freeingHint(const LeftPartials& left, const std::string& dir);

}  // namespace tagcrawl

/*
 * Tells what partial files a run leaves behind and whether one shell command would remove exactly
 * those. The tally counts the files the run lists, then reads the directory for other names that
 * the pattern takes; the hint offers the command only when there are none.
 */
#include "download/left_partials.h"

#include <dirent.h>

#include <cerrno>
#include <set>

#include "download/file_registry.h"
#include "download/part_names.h"
#include "download/run_dir.h"
#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl {

LeftPartials tallyLeftPartials(const std::string& dir, const std::vector<PartialFileOfRun>& left) {
  LeftPartials found;
  std::set<std::string> names;
  for (const PartialFileOfRun& file : left) {
    ++found.count;
    found.bytes += file.bytes;
    names.insert(file.name);
  }
  DIR* d = openEntries(dir);
  // onlyThese is still false here, so a directory that cannot be opened gets no rm command.
  if (d == nullptr) return found;
  found.onlyThese = true;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) found.onlyThese = false;
      break;
    }
    if (matchesPartFilePattern(entry->d_name) && names.count(entry->d_name) == 0)
      found.onlyThese = false;
  }
  ::closedir(d);
  return found;
}

std::string freeingHint(const LeftPartials& left, const std::string& dir) {
  if (left.count == 0) return {};
  const bool one = left.count == 1;
  const std::string files = counted(left.count, "partial file");
  const std::string amount = byteAmount(static_cast<double>(left.bytes));
  if (!left.onlyThese) {
    return " (" + files + " this run kept " + (one ? "holds " : "hold ") + amount + ")";
  }
  return " (" + files + (one ? " holds " : " hold ") + amount + ": rm " + shellWord(dir) + "/" +
         std::string(kPartFilePattern) + " frees " + (one ? "it)" : "them)");
}

}  // namespace tagcrawl

/*
 * Counts a directory's partial files in one pass over its entries, by name first and then by what
 * fstatat reports, and words the hint that tells how to remove them. The totals travel from
 * keptPartialFiles to freeingHint in a KeptFiles; nothing is remembered between calls.
 */
#include "download/kept_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "download/store.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

// `word` as a shell takes it as one word with no expansion: as it is when it holds only
// letters, digits and / . _ - + : , @ % =, else in single quotes.
std::string shellWord(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) &&
        std::string_view("/._-+:,@%=").find(c) == std::string_view::npos) {
      plain = false;
    }
  }
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace

bool partialFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  // At least one character must stand between the dot and the suffix: "..part" (6) fails,
  // ".x.part" (7) passes.
  return name.size() > 1 + kSuffix.size() && name.starts_with('.') && name.ends_with(kSuffix) &&
         !tempFileName(name);
}

KeptFiles keptPartialFiles(const std::string& dir) {
  KeptFiles kept;
  DIR* d = openEntries(dir);
  if (d == nullptr) return kept;
  while (dirent* entry = ::readdir(d)) {
    if (!partialFileName(entry->d_name)) continue;
    struct stat st;
    // Links are not followed, so a symbolic link fails S_ISREG instead of adding its target's
    // size.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      continue;
    }
    ++kept.count;
    kept.bytes += static_cast<uint64_t>(st.st_size);
  }
  ::closedir(d);
  return kept;
}

std::string freeingHint(const KeptFiles& kept, const std::string& dir) {
  if (kept.count == 0) return {};
  const bool one = kept.count == 1;
  // The pattern stays outside shellWord's quotes, or the shell would not expand it.
  return " (" + counted(kept.count, "partial file") + (one ? " holds " : " hold ") +
         byteAmount(static_cast<double>(kept.bytes)) + ": rm " + shellWord(dir) +
         "/.*.part frees " + (one ? "it)" : "them)");
}

}  // namespace tagcrawl

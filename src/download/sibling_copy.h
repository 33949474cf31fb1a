// The rules of a picture stored under another query of the same site: where the run looks for
// it and which file there counts as the same picture, so that it is copied instead of fetched
// (copier.h carries them out). Pure: none of these reads or writes anything but its arguments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagcrawl {

// A directory as the file system knows it: two spellings of one directory are equal.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

// One entry of the site's directory, its status taken without following a symbolic link.
struct SiteEntry {
  std::string name;
  bool directory = false;  // a directory itself, not a link to one
  DirId id;
};

// What start-up found of the site's directory HOME/pictures/SITE and the download directory.
struct QueryLayout {
  std::optional<DirId> site =
      {};  // none when HOME is unknown or the site's directory does not stand
  DirId download;
  std::optional<DirId> downloadParent = {};  // the directory that holds the download directory
  std::vector<SiteEntry> entries = {};       // the site's directory's entries, "." and ".." aside
};

// The directories whose pictures may be copied, named relative to the site's directory ("."
// for itself): when the download directory is the site's directory, every directory directly
// in it; when the download directory is directly in it, the site's directory and every other
// directory directly in it. The download directory itself is never one of them, however it is
// spelt. Nothing when the download directory is anywhere else, and never a symbolic link.
std::vector<std::string> otherQueryDirs(const QueryLayout& layout);

// Whether a picture is looked for under the other queries at all: only when its record gives
// the MD5 that the copy's bytes can be checked against, and its name is none of the program's
// own partial or temporary files.
bool mayBeCopied(std::string_view name, std::string_view md5);

// A file of the picture's name in another query's directory, as opened without following a
// symbolic link.
struct Candidate {
  int openError = 0;     // the errno of opening it; 0 when it is open
  bool regular = false;  // a regular file
  int64_t size = 0;
};

enum class CandidateVerdict {
  kCopy,        // copy it, and check the copy's bytes against the MD5
  kAbsent,      // no such file there
  kUnreadable,  // it cannot be opened: a symbolic link, no permission, ...
  kNotFile,     // a directory, a FIFO, a device
  kOtherSize,   // not of the record's file_size, or larger than any picture may be
};

// What to do with `candidate` for a picture whose record gives `fileSize` (when it does);
// `maxBytes` bounds a picture without one.
CandidateVerdict judgeCandidate(const Candidate& candidate, const std::optional<int64_t>& fileSize,
                                uint64_t maxBytes);

}  // namespace tagcrawl

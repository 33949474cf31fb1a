/*
 * Decides from device and inode pairs, names, sizes and errno values gathered beforehand, so the
 * answers hold only for the moment those facts were taken.
 */
#include "download/sibling_copy.h"

#include <cerrno>

#include "download/part_names.h"

namespace tagcrawl {

std::vector<std::string> otherQueryDirs(const QueryLayout& layout) {
  std::vector<std::string> dirs;
  if (!layout.site) return dirs;
  const bool isSite = layout.download == *layout.site;
  const bool inSite = layout.downloadParent && *layout.downloadParent == *layout.site;
  if (!isSite && !inSite) return dirs;
  if (!isSite) dirs.push_back(".");
  for (const SiteEntry& e : layout.entries) {
    // A listed "." would repeat the one added above, and ".." would lead out of the site's
    // directory.
    if (e.directory && e.id != layout.download && e.name != "." && e.name != "..") {
      dirs.push_back(e.name);
    }
  }
  return dirs;
}

bool mayBeCopied(std::string_view name, std::string_view md5) {
  return !md5.empty() && !isPartialFileName(name) && !isTempFileName(name);
}

CandidateVerdict judgeCandidate(const Candidate& c, const std::optional<int64_t>& fileSize,
                                uint64_t maxBytes) {
  if (c.openError == ENOENT || c.openError == ENOTDIR) return CandidateVerdict::kAbsent;
  if (c.openError != 0) return CandidateVerdict::kUnreadable;
  if (!c.regular) return CandidateVerdict::kNotFile;
  // The negative test comes first, so the cast cannot turn -1 into a huge size. A recorded size
  // must match exactly, and maxBytes is then not consulted.
  if (c.size < 0 || (fileSize ? c.size != *fileSize : static_cast<uint64_t>(c.size) > maxBytes)) {
    return CandidateVerdict::kOtherSize;
  }
  return CandidateVerdict::kCopy;
}

}  // namespace tagcrawl

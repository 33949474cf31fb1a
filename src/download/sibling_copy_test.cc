/*
 * Checks the three rules on made-up facts, so no test touches the file system. The directory and
 * candidate tests are tables run in a loop, each row naming itself in the failure message. All
 * directory rows but the last share one listing, so their results differ only through the
 * identities of the site, the download directory and its parent.
 */
#include "download/sibling_copy.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tagcrawl {
namespace {

const DirId kSite{.dev = 1, .ino = 10};
const DirId kHome{.dev = 1, .ino = 5};
const DirId kQuery{.dev = 1, .ino = 11};  // the download directory, when it is a query's
const DirId kOther{.dev = 1, .ino = 12};
const DirId kElsewhere{.dev = 2, .ino = 11};  // same inode, another file system

// Mixes entries to keep with entries to drop. "link_to_scenic" and "a.jpg" are no directories, so
// no row may return them. "mounted" has inode 11 like kQuery and is kept only because its device
// is 2, not 1: a comparison by inode alone would lose it.
const std::vector<SiteEntry> kEntries = {
    {.name = "blue_sky", .directory = true, .id = kQuery},
    {.name = "scenic", .directory = true, .id = kOther},
    {.name = "link_to_scenic", .directory = false, .id = {.dev = 1, .ino = 13}},
    {.name = "a.jpg", .directory = false, .id = {.dev = 1, .ino = 14}},
    {.name = "mounted", .directory = true, .id = kElsewhere},
};

// In the first row the parent equals the site, so "." goes in first; "blue_sky" is then skipped
// because its id is the download directory's. Two levels down, neither {1, 20} nor its parent
// kOther equals kSite, so the listing is not even read.
TEST(SiblingCopyTest, OtherQueryDirsAreTheSitesDirectoryAndTheDirectoriesDirectlyInIt) {
  const struct {
    const char* name;
    QueryLayout layout;
    std::vector<std::string> want;
  } cases[] = {
      {.name = "a query's directory: the site's own and the other queries'",
       .layout = {.site = kSite, .download = kQuery, .downloadParent = kSite, .entries = kEntries},
       .want = {".", "scenic", "mounted"}},
      {.name = "the site's directory itself: every directory in it",
       .layout = {.site = kSite, .download = kSite, .downloadParent = kHome, .entries = kEntries},
       .want = {"blue_sky", "scenic", "mounted"}},
      {.name = "a directory elsewhere: nothing",
       .layout = {.site = kSite,
                  .download = {.dev = 3, .ino = 1},
                  .downloadParent = kHome,
                  .entries = kEntries},
       .want = {}},
      {.name = "two levels down: nothing",
       .layout = {.site = kSite,
                  .download = {.dev = 1, .ino = 20},
                  .downloadParent = kOther,
                  .entries = kEntries},
       .want = {}},
      {.name = "no site directory (HOME unknown): nothing",
       .layout = {.download = kQuery, .downloadParent = kSite, .entries = kEntries},
       .want = {}},
      {.name = "a site directory with no other query: only its own",
       .layout = {.site = kSite,
                  .download = kQuery,
                  .downloadParent = kSite,
                  .entries = {{.name = "blue_sky", .directory = true, .id = kQuery}}},
       .want = {"."}},
  };
  // Vectors compare element by element, so this also fixes the order: "." first, then the order of
  // the listing.
  for (const auto& c : cases) EXPECT_EQ(otherQueryDirs(c.layout), c.want) << c.name;
}

TEST(SiblingCopyTest, OnlyAPictureWithAnMd5AndAPictureNameIsLookedFor) {
  // Only its not being empty counts here; mayBeCopied does not look at its form.
  const std::string md5 = "4783e784b4fa2fba9e4d6502dbc64f8f";
  EXPECT_TRUE(mayBeCopied("a.jpg", md5));
  EXPECT_FALSE(mayBeCopied("a.jpg", ""));
  EXPECT_FALSE(mayBeCopied(".a.jpg.part", md5));
  EXPECT_FALSE(mayBeCopied(".tagcrawl-abcd1234.part", md5));
}

// The rows with an open error keep regular false and size 0, so they would come out as kNotFile if
// the error were not judged first. The last row has the recorded size of 8, which does not make up
// for its not being a regular file.
TEST(SiblingCopyTest, ACandidateCountsWhenItIsARegularFileOfTheRightSize) {
  // The bound is inclusive: without a recorded size, 1000 bytes pass and 1001 do not.
  constexpr uint64_t kMax = 1000;
  const struct {
    const char* name;
    Candidate candidate;
    std::optional<int64_t> fileSize = std::nullopt;
    CandidateVerdict want;
  } cases[] = {
      {.name = "of the record's size",
       .candidate = {.regular = true, .size = 8},
       .fileSize = 8,
       .want = CandidateVerdict::kCopy},
      {.name = "no size in the record, within the bound",
       .candidate = {.regular = true, .size = 1000},
       .want = CandidateVerdict::kCopy},
      {.name = "another size",
       .candidate = {.regular = true, .size = 7},
       .fileSize = 8,
       .want = CandidateVerdict::kOtherSize},
      {.name = "no size in the record, beyond the bound",
       .candidate = {.regular = true, .size = 1001},
       .want = CandidateVerdict::kOtherSize},
      {.name = "absent",
       .candidate = {.openError = ENOENT},
       .fileSize = 8,
       .want = CandidateVerdict::kAbsent},
      {.name = "a symbolic link, not followed",
       .candidate = {.openError = ELOOP},
       .fileSize = 8,
       .want = CandidateVerdict::kUnreadable},
      {.name = "no permission",
       .candidate = {.openError = EACCES},
       .fileSize = 8,
       .want = CandidateVerdict::kUnreadable},
      {.name = "a directory or a FIFO",
       .candidate = {.regular = false, .size = 8},
       .fileSize = 8,
       .want = CandidateVerdict::kNotFile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgeCandidate(c.candidate, c.fileSize, kMax), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tagcrawl

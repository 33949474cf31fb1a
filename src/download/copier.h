// Pictures copied from the site's other query directories instead of fetched (sibling_copy.h
// says where the run looks and what counts). Start-up lists the site's directory once; then a
// copy thread of its own, started by the first copyPicture, looks each picture's name up in
// those directories, all of a batch first so that a picture with nothing to copy goes back to
// be fetched at once, and copies the first file that counts into a new file of the download
// directory: shared extents (FICLONE) where the file system has them, else copy_file_range,
// else read and write. The copy's own bytes are then read back and checked against the MD5;
// the copy thread posts the picture to its page, which hands it to the store thread as a
// fetched one, to be flushed, named and announced. Never a link: the copy is a file of its own, and
// the source is only read (opened without changing its access time where the run may ask for that).
// Nothing of this runs on an event loop, nor on the page's thread once start-up has listed the
// directories (findOtherQueries). All functions are safe to call from any thread once
// findOtherQueries has run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "download/store_thread.h"

namespace tagcrawl {

// Finds the other query directories of the download directory `filepath` (see otherQueryDirs)
// in `homedir`/pictures/`site`, listing it once; none when `homedir` is empty, `site` is no
// single name (empty, ".", "..", or holding "/") or the directory cannot be read. Call once at
// start-up, on the main thread, before any page. Returns how many it found.
size_t findOtherQueries(const std::string& homedir, const std::string& site,
                        const std::string& filepath);

// Whether findOtherQueries found any directory to look in.
bool otherQueriesFound();

// A picture absent from the download directory, to be looked for under the other queries.
struct CopyJob {
  std::string name;  // its file name
  std::string md5;   // what its bytes must have: never empty (see mayBeCopied)
  std::optional<int64_t> fileSize;
  std::string dir;                             // the download directory
  const std::atomic<bool>* abandon = nullptr;  // when set, the picture is not copied
};

enum class CopyResult {
  kCopied,    // the picture is whole and checked in a new file of the download directory
  kNotFound,  // no file counts, every copy came out wrong, or the page abandoned it: fetch it
  kFailed,    // the download directory could not be written (a full disk, ...): the error
};

// Queues `job` for the copy thread, which takes it up at the next wakeCopier() or when it ends
// the batch it is on. `done` runs there once: kCopied with the file open, its descriptor and
// temporary path ("" for an unnamed file) filled in, ready for storePicture; kNotFound; or
// kFailed with the message ("write PATH: reason", "open DIR: reason", "starting a thread:
// reason" when no copy thread can be started: then `done` runs at once, on the caller's
// thread), the file removed.
void copyPicture(CopyJob job, std::function<void(CopyResult, Finished, std::string)> done);

// Sets an idle copy thread to work on the pictures queued since: once after a batch.
void wakeCopier();

// How copyBytes copies.
enum class CopyWay { kClone, kRange, kReadWrite };

enum class CopyOutcome {
  kDone,         // `to` holds the bytes (the whole of `from`, when cloned)
  kSourceShort,  // `from` ended before `size` bytes: it changed since its size was taken
  kReadFailed,   // `from` could not be read
  kWriteFailed,  // `to` could not be written: errno says why
};

// Copies the first `size` bytes of the open file `from` into the empty file `to`, trying the
// ways from `first` on in the order of CopyWay, each that the file systems refuse giving way to
// the next. Tells in `used` the way that copied.
CopyOutcome copyBytes(int from, int to, uint64_t size, CopyWay first, CopyWay* used);

}  // namespace tagcrawl

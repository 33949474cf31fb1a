// The run's download directory. Once openDownloadDir has opened it, every file in it is
// created, opened, looked up, linked, renamed and removed relative to that one descriptor
// (entryAt, dirAt), while messages and the paths these functions take and give still name
// files by their full path. Opening it also sweeps it: the stale temporary files of runs that
// ended without removing them go, and the partial files there are noted. All functions are
// safe to call from any thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace tagcrawl {

// Opens the download directory `dir` for the rest of the run (called once, at start-up, before
// any other thread names a file in it): the paths below that name an entry of `dir` are then
// reached through its descriptor, which saves a walk of the whole path on every call and
// stays on the directory the run began with. In the same pass over its entries it removes the
// stale temporary files (as removeStaleTempFiles) and notes which partial files are there, so
// that a picture with none costs no look for one (mayHaveHeldPartial). False, with errno set,
// when it cannot be opened: then every path is taken as it is and nothing is removed (the
// caller may still sweep it by its path, removeStaleTempFiles).
bool openDownloadDir(const std::string& dir);

// The presence check: looks up `name` in `dir`, following a symbolic link. 0 when an entry of
// that name is there, whatever it is; else the errno of the lookup.
int lookUp(const std::string& dir, const std::string& name);

// Opens `dir` for reading its entries (closedir ends it), or nullptr with errno set.
DIR* openEntries(const std::string& dir);

// Removes the temporary files ".tagcrawl-XXXXXXXX.part" in `dir` that no running program
// holds: those that runs ended by SIGKILL or a power cut left. Errors are ignored.
void removeStaleTempFiles(const std::string& dir);

// Where a call finds the entry a path names: relative to the run's directory descriptor when
// the path is an entry of the run's directory, else the path as it is.
struct At {
  int dirFd = AT_FDCWD;
  const char* name = nullptr;
};

// Where the entry `path` is found. `name` points into `path`, which must outlive it.
At entryAt(const std::string& path);

// The directory `dir` itself, as entryAt finds an entry of it.
At dirAt(const std::string& dir);

// Whether the run's directory may have held a partial file at `path` when the run began: false
// only when `path` names an entry of the run's directory, whose entries were all read when it
// was opened, and none was there under that name.
bool mayHaveHeldPartial(const std::string& path);

// Takes the lock of the file open as `fd`, found as `where`, and leaves the file's status in
// `st`: 0 once this run holds it and `where` still names that file; EWOULDBLOCK when another
// holder has it; ESTALE when the file was renamed or removed while it was being opened (its
// holder stored or removed it). For a file this call's caller has just created (`created`)
// its own status answers, without looking the name up again: it was made empty, and another
// run that took it up meanwhile has removed it (no link left) or written it before renaming
// it (bytes in it); only a picture of no byte at all could be renamed unseen, and writing it
// then writes nothing.
int lockOwn(int fd, At where, bool created, struct stat* st);

// Links the unnamed file open as `fd` under `path`, which must be free. 0, or the errno.
// Straight from the descriptor first, one call that walks no path; where the kernel refuses
// that (older kernels grant it only to a privileged process), through /proc, which any user
// may do, and so for the rest of the run once the refusal is seen.
int linkUnder(int fd, const std::string& path);

// Renames `from` onto `to`, both entries of one directory. 0, or the errno.
int renameWithin(const std::string& from, const std::string& to);

// Removes the entry `path`. Errors are ignored.
void removeEntry(const std::string& path);

// For the tests only: forgets the directory openDownloadDir opened, and closes it, so that
// every path is taken as it is again, as before openDownloadDir. Call it only while no other
// thread names a file.
void forgetRunDirForTests();

}  // namespace tagcrawl

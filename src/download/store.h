// Where pictures become files. Temporary files are created in the download directory and
// registered, so that an error or a signal can remove every one of them. A picture whose
// record gives its MD5 is written to its partial file ".NAME.part" instead, which stays for a
// later run to go on from when the run ends before the picture is stored; a ".NAME.part" that
// is not a file of ours alone (a second name of a file elsewhere, a FIFO, ...) is never
// written, and the picture goes to a temporary file. Every one of these files, temporary or
// partial, is locked (flock) by the run that writes it, so that another run neither writes it
// too nor takes it for a leftover. A fetched picture's file is created and written on the
// event loop that runs its transfer, but the partial file an earlier run left is opened on the
// page's thread before the first GET, which also closes a file set aside while its picture
// waits and opens it again (see attempt.h); a copied picture's file is created and written on
// the copy thread (see copier.h). A picture whose body is complete goes to the one store
// thread, which makes it durable, renames it onto its name and announces it: flushing and
// renaming never hold up an event loop, and a picture is never under its name before its
// bytes are on disk. A picture without an MD5, which no later run goes on from, is written to
// an unnamed file instead where the file system has them: it gets a name only when the store
// links it under the picture's, and a run that ends in any way leaves nothing of it. Once
// openDownloadDir has opened the run's download directory, every file in it is created,
// opened, looked up, linked, renamed and removed relative to that one descriptor, while
// messages and the paths these functions take and give still name files by their full path.
// A picture's file is named in the same few words everywhere: it is created or opened
// (createTempFile, createUnnamedFile, openPartialFile, reopenRemembered); what it holds is kept
// for the next attempt, or dropped, the file emptied (keepOrDrop, dropKept in attempt.h); it is
// closed while its picture waits (closeRemembered); and its course ends with it stored under the
// picture's name (storePicture), removed (removeFile; removeTempFiles for every one), or left for
// a later run when it holds bytes that run may go on from and else removed (leaveOrRemove).
// All functions are safe to call from any thread.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tagcrawl {

// Opens the download directory `dir` for the rest of the run (called once, at start-up, before
// any other thread names a file in it): the paths below that name an entry of `dir` are then
// reached through its descriptor, which saves a walk of the whole path on every call and
// stays on the directory the run began with. In the same pass over its entries it removes the
// stale temporary files (as removeStaleTempFiles) and notes which partial files are there, so
// that a picture with none costs no look for one (openPartialFile). False, with errno set, when
// it cannot be opened: then every path is taken as it is and nothing is removed.
bool openDownloadDir(const std::string& dir);

// The presence check: looks up `name` in `dir`, following a symbolic link. 0 when an entry of
// that name is there, whatever it is; else the errno of the lookup.
int lookUp(const std::string& dir, const std::string& name);

// Opens `dir` for reading its entries (closedir ends it), or nullptr with errno set.
DIR* openEntries(const std::string& dir);

// Creates a file in `dir` that no other transfer or run uses, with a picture's permissions
// (0666 less the umask), named ".tagcrawl-XXXXXXXX.part", open for reading and writing and
// locked. Returns its descriptor and path, or -1 with errno set (ECANCELED once
// removeTempFiles has run).
int createTempFile(const std::string& dir, std::string* tempPath);

// Creates an unnamed file in `dir` with a picture's permissions, open for reading and
// writing: it is under no name until linkUnnamedFile or nameUnnamedFile gives it one, and goes
// when closed before. Not locked: no other run can find it. Returns its descriptor, or -1 with
// errno set: EOPNOTSUPP when the file system has no unnamed files (then createTempFile).
int createUnnamedFile(const std::string& dir);

// Gives the unnamed file open as `fd` a temporary name in `dir`, as createTempFile's and
// locked, registered as one, so that a picture waiting with kept bytes can close it
// (closeRemembered). False with errno set when that fails; the file stays unnamed and open.
bool nameUnnamedFile(int fd, const std::string& dir, std::string* tempPath);

// Opens the partial file ".NAME.part" of the picture `name` in `dir` for reading and writing,
// creating it when `create` (or emptying the one a run that ended left there since the run
// began), and locks it. Without `create`, a name the run's directory did not hold when the run
// began and the run has not left since is not looked up. Returns its descriptor, path and,
// when `size` is given, the bytes it holds; or -1 with errno
// set: EWOULDBLOCK when another run (or transfer) holds it, ENOENT when it is absent and not
// to be created, EEXIST when the name holds anything but a regular file of this user with no
// other name (a hard link, a FIFO, another user's file: never written nor emptied), EISDIR
// for a directory, ENAMETOOLONG when the name is too long for it, ECANCELED once
// removeTempFiles has run. A symbolic link is never followed.
int openPartialFile(const std::string& dir, const std::string& name, bool create, std::string* path,
                    uint64_t* size = nullptr);

// Removes the partial file of the picture `name` in `dir`, which is present under its name:
// unless another run holds it or it is not ours to write (see openPartialFile). Errors are
// ignored.
void removePartialFile(const std::string& dir, const std::string& name);

// Closes `fd` (when not negative) and removes the file, temporary or partial; an unnamed
// file (`tempPath` empty) is only closed.
void removeFile(int fd, const std::string& tempPath);

// Ends a picture's file that will not be stored in this run: a partial file that holds bytes
// is closed and stays for a later run, as does one set aside (closeRemembered); any other file
// is removed as by removeFile. `fd` is -1 for a file set aside.
void leaveOrRemove(int fd, const std::string& tempPath);

// Closes the file of a picture that waits for its next attempt with bytes kept in it, so that
// the wait holds no descriptor. The file stays, and stays the run's: leaveOrRemove and
// removeTempFiles treat it as before, and reopenRemembered opens it again. Meanwhile it is not
// locked: another run may take up a partial file, or remove a temporary one as a leftover.
void closeRemembered(int fd, const std::string& path);

// Opens again, for reading and writing, and locks the file that closeRemembered closed. Returns
// its descriptor and says in `unchanged` whether it is the file as it was closed, with
// nothing written to it or emptied since. -1 with errno set, the path no longer the run's,
// when it is gone, another run holds it, it is no longer ours to write (EEXIST, see
// openPartialFile), or once removeTempFiles has run.
int reopenRemembered(const std::string& path, bool* unchanged);

// Removes every temporary file not yet stored, and every partial file that holds no byte;
// partial files that hold bytes, and those set aside, stay. None can be created after it.
// Waits for creations under way to end first (at most a few seconds).
void removeTempFiles();

// A partial file this run left for a later run: its name in the download directory and the
// bytes it holds.
struct PartialFileOfRun {
  std::string name;
  uint64_t bytes = 0;
};

// The partial files this run itself left holding bytes for a later run, those it created or
// went on from and then left (leaveOrRemove) or at the way out (removeTempFiles), that are
// still there as it left them: the same regular file, with a single link. In the order of
// their names; what cannot be looked up counts as gone.
std::vector<PartialFileOfRun> partialFilesKept();

// Removes the temporary files ".tagcrawl-XXXXXXXX.part" in `dir` that no running program
// holds: those that runs ended by SIGKILL or a power cut left. Errors are ignored.
void removeStaleTempFiles(const std::string& dir);

// The path a message names for a picture's file: its temporary or partial file, an unnamed one
// by `finalPath`, the name it is to get.
std::string shownPath(const std::string& tempPath, const std::string& finalPath);

// A picture whose whole body is in its temporary file, still open as `fd`.
struct Finished {
  int fd = -1;
  std::string tempPath;  // "" for an unnamed file, which is linked under finalPath
  std::string finalPath;
  // The picture's name as it is, control bytes and all: announced as "Downloading: " + name,
  // the line's control bytes escaped when it is written (printLine).
  std::string name;
  const std::atomic<bool>* abandon = nullptr;  // when set, the file is removed, not stored
};

enum class StoreResult { kStored, kRemoved, kNameTooLong, kFailed };

// Hands `picture` to the store thread, which stores it with the group it gathers (see
// comingToStore). `done` runs there once the picture is under its name
// and announced (kStored), removed because it was abandoned (kRemoved), removed because the
// file system refused its name as too long (kNameTooLong), or removed after a failure of the
// file system (kFailed, with the message: "sync PATH: reason", "rename PATH: reason", ...).
// An unnamed file is linked under its name instead of renamed ("link PATH: reason"); when
// something has come under the name meanwhile, it is replaced as by a rename. The `done` calls
// of a group run in one turn (http/turn.h): a page waiting for them is woken once. When the
// store thread cannot be started, `done` runs at once, on the caller's thread, with kFailed and
// why ("starting a thread: REASON"), the file removed.
void storePicture(Finished picture, std::function<void(StoreResult, std::string)> done);

// Counts pictures on their way to the store: +1 for each picture whose GET starts (or that is
// handed over without one), -1 for each whose GET ends without handing it over; the store
// counts off each picture it is done with. The store thread gathers the pictures handed to it
// into a group and stores it once it holds every picture on its way, or 100 pictures, or 10 ms
// after its first came: the group's flushes share the disk's work, and one wake-up serves it.
// Pictures handed over without being counted are stored at once.
void comingToStore(int delta);

}  // namespace tagcrawl

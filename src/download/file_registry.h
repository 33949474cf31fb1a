// The run's own files in the download directory, from their creation to their end: a
// picture's temporary, partial or unnamed file. Temporary files are created in the download
// directory and registered, so that an error or a signal can remove every one of them. A
// picture whose record gives its MD5 is written to its partial file ".NAME.part" instead, which
// stays for a later run to go on from when the run ends before the picture is stored; a
// ".NAME.part" that is not a file of ours alone (a second name of a file elsewhere, a FIFO,
// ...) is never written, and the picture goes to a temporary file. Every one of these files,
// temporary or partial, is locked (flock) by the run that writes it, so that another run
// neither writes it too nor takes it for a leftover. A fetched picture's file is created and
// written on the event loop that runs its transfer, but the partial file an earlier run left
// is opened on the page's thread before the first GET, which also closes a file set aside
// while its picture waits and opens it again (see attempt.h); a copied picture's file is
// created and written on the copy thread (see copier.h); the store thread stores it (see
// store_thread.h). A picture without an MD5, which no later run goes on from, is written to an
// unnamed file instead where the file system has them: it gets a name only when the store
// links it under the picture's, and a run that ends in any way leaves nothing of it. Every
// file is named and reached as run_dir.h says.
// A picture's file is named in the same few words everywhere: it is created or opened
// (createTempFile, createUnnamedFile, openPartialFile, reopenRemembered); what it holds is kept
// for the next attempt, or dropped, the file emptied (keepOrDrop, dropKept in attempt.h); it is
// closed while its picture waits (closeRemembered); and its course ends with it stored under the
// picture's name (storePicture in store_thread.h, then markStored), removed (removeFile;
// removeTempFiles for every one), or left for a later run when it holds bytes that run may go
// on from and else removed (leaveOrRemove).
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tagcrawl {

// Creates a file in `dir` that no other transfer or run uses, with a picture's permissions
// (0666 less the umask), named ".tagcrawl-XXXXXXXX.part", open for reading and writing and
// locked. Returns its descriptor and path, or -1 with errno set (ECANCELED once
// removeTempFiles has run).
int createTempFile(const std::string& dir, std::string* tempPath);

// Creates an unnamed file in `dir` with a picture's permissions, open for reading and
// writing: it is under no name until the store thread links it under the picture's
// (storePicture) or nameUnnamedFile gives it one, and goes when closed before. Not locked: no other
// run can find it. Returns its descriptor, or -1 with errno set: EOPNOTSUPP when the file system
// has no unnamed files (then createTempFile).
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
// for a directory, ELOOP for a symbolic link (never followed), ENAMETOOLONG when the name is
// too long for it, ECANCELED once removeTempFiles has run.
int openPartialFile(const std::string& dir, const std::string& name, bool create, std::string* path,
                    uint64_t* size = nullptr);

// Removes the partial file of the picture `name` in `dir`, which is present under its name:
// unless another run holds it or it is not ours to write (see openPartialFile). Errors are
// ignored.
void removePartialFile(const std::string& dir, const std::string& name);

// Closes `fd` (when not negative) and removes the file, temporary or partial; an unnamed
// file (`tempPath` empty) is only closed.
void removeFile(int fd, const std::string& tempPath);

// The file at `tempPath` is stored under its picture's name: it is no longer the run's to
// remove or to leave for a later run.
void markStored(const std::string& tempPath);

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
std::vector<PartialFileOfRun> partialFilesLeft();

// For the tests only: forgets every file registered or left for a later run, and takes files
// again after removeTempFiles, as at the start of a run. The files themselves stay as they are.
// Call it only while no other thread creates, opens or ends a file.
void resetRegistryForTests();

// The path a message names for a picture's file: its temporary or partial file, an unnamed one
// by `finalPath`, the name it is to get.
std::string shownPath(const std::string& tempPath, const std::string& finalPath);

}  // namespace tagcrawl

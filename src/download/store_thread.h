// The store thread: where a picture whose body is complete becomes a picture under its name.
// The one store thread makes it durable, renames it onto its name (or links an unnamed file
// under it) and announces it: flushing and renaming never hold up an event loop, and a picture
// is never under its name before its bytes are on disk. It gathers the pictures handed to it
// into groups that share their flushes and one wake-up of the pages waiting for them. Its
// place among the program's threads is listed in main.cc. All functions are safe to call from
// any thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace tagcrawl {

// A picture whose whole body is in its file (temporary, partial or unnamed), still open as `fd`.
struct Finished {
  int fd = -1;
  std::string tempPath;  // "" for an unnamed file, which is linked under finalPath
  std::string finalPath;
  // The picture's name as it is, control bytes and all: announced as "Downloading: " + name,
  // the line's control bytes escaped when it is written (printLine).
  std::string name;
  const std::atomic<bool>* abandon = nullptr;  // when set, the file is removed, not stored
};

enum class StoreResult { kStored, kAbandoned, kNameTooLong, kFailed };

// Hands `picture` to the store thread, which stores it with the group it gathers (see
// comingToStore). `done` runs there once the picture is under its name
// and announced (kStored), removed because it was abandoned (kAbandoned), removed because the
// file system refused its name as too long (kNameTooLong), or removed after a failure of the
// file system (kFailed, with the message: "sync PATH: reason", "rename PATH: reason", ...);
// a close that fails after the rename is kFailed too ("close PATH: reason"), the picture then
// under its name but not announced.
// An unnamed file is linked under its name instead of renamed ("link PATH: reason"); when
// something has come under the name meanwhile, it takes a temporary name (nameUnnamedFile,
// file_registry.h) and is renamed onto it. The `done` calls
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

// The sink of one GET of a picture: what it does with the answer's status and body, which for
// a 200 go to the picture's file and, when the site gave an MD5, to the digest as well. The
// file and the digest last across a picture's attempts while the file holds bytes worth going
// on from: then the next GET asks for the rest (see resume.h), and its answer either goes on
// after them, starts the file over, or drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/digest.h"
#include "http/client.h"

namespace tagcrawl {

// A refusal's body is only read to keep the connection reusable; past this it is dropped.
inline constexpr size_t kMaxRefusalBytes = 1u << 20;
// A body of at least this many bytes (or of unknown length) is hashed beside the event loop;
// a smaller one costs less hashed on the loop than copied and handed over.
inline constexpr int64_t kHashBesideFrom = int64_t{1} << 20;
// The most a picture's body may hold when the listing does not give its size.
inline constexpr uint64_t kMaxPictureBytes = uint64_t{2} << 30;

// What one GET of a picture brings: its answer, how far its body went and why it stopped.
// Made afresh for each GET (nextGet); the event loop running the GET writes it until the GET's
// outcome is posted, and the page reads it after that, until the next GET.
struct PictureGet {
  bool ranged = false;  // it asked for the bytes from the attempt's `kept` on
  long status = 0;
  long long contentLength = -1;  // as http::Response gives it: -1 for none, or a coded body
  bool storing = false;          // its body goes to the file: a 200, or a 206 that goes on
  std::string rangeError;        // why a 206 does not go on after the kept bytes
  // Why the body cannot be stored: no file, a failed write, no MD5. The steps between GETs that
  // change the file leave their failure here too, for the page to read before the next GET.
  std::string fileError;
  std::string tooLong;  // why the body cannot be the picture, though another may: beyond its bound
  // Why a 200's body that came to its end is not the whole picture, by its own count: the
  // transfer was cut where nothing told libcurl (see bodyLengthMisfit).
  std::string cutShort;
  uint64_t restBytes = 0;  // a 206 that goes on: the bytes its Content-Range gives
  uint64_t bodyBytes = 0;  // of this answer, written to the file
  size_t discarded = 0;
  // Decided once, at the GET's end on its event loop (endGet): the whole body is in the file,
  // so that it is the picture when its digest matches, or at once when the site gave no MD5
  // (bodyArrived).
  bool arrived = false;
};

// One picture's file and its GETs, one at a time: what lasts across them, and the GET under
// way (`get`). The page makes it for the picture's first GET and keeps it between GETs. During
// a GET the event loop running it writes `get` and, of what lasts, the file (`fd`, `tempPath`),
// what is known of its bytes (`kept` and the fields after it, as beginBody starts the file over
// or goes on) and the digest, until the GET's outcome is posted; between GETs only the page reads
// and changes the record, both parts (the threads are listed in main.cc). The file's descriptor,
// stage by stage:
// - before the first GET, the page opens the partial file that an earlier run left, if any,
//   and stores it without a GET when it already holds the whole picture (checkLeftover);
// - during a GET, the event loop creates the file in beginBody when a 200 comes and there is
//   none (the partial file, an unnamed file for a picture without an MD5, or a temporary
//   one), writes it, and may empty it; it never closes it;
// - after a GET, before its verdict, the page keeps or empties it (keepOrDrop, dropKept); after
//   the verdict, when it holds nothing to go on from, or the picture is given up or found
//   present, or the page fails, the page closes it (leaveOrRemove: a partial file holding bytes
//   stays, any other file is removed); a file that holds bytes to go on from is closed too while
//   its picture waits (setAsideWhileWaiting), and opened again by name, locked, before the next GET
//   (reopenSetAside): a picture waiting for its next GET holds no descriptor (an unnamed file takes
//   a temporary name first);
// - once the body is whole and its digest matches, the page hands the descriptor to the store
//   thread (storePicture), which closes it after the rename, or removes the file when the page
//   abandoned it or flushing or renaming failed; a picture without an MD5 is handed over by the
//   event loop at the end of its GET (straightToStore), the page hearing of it from the store;
// - at the way out nobody closes it: removeTempFiles removes the file unless it is a partial
//   file holding bytes, and the process's end closes the descriptor (which ends an unnamed
//   file).
struct Attempt {
  // The picture's, set by the page when it makes the record.
  const std::string* md5 = nullptr;   // the digest the body must have; empty for none
  const std::string* name = nullptr;  // the picture's file name
  // The path the store puts the file under, which a message about an unnamed file names.
  const std::string* finalPath = nullptr;
  std::optional<int64_t> fileSize;  // the picture's length as the listing gives it, if it does
  // The file, across the picture's GETs.
  int fd = -1;
  // A temporary name, or the picture's partial file ".NAME.part"; "" for an unnamed file
  // (createUnnamedFile), which the store links under the picture's name.
  std::string tempPath;
  // Another run holds the partial file, or it is not ours to write: a temporary name instead.
  bool partialBusy = false;
  bool setAside = false;  // the file holds kept bytes and is closed while the picture waits
  // What the file holds from earlier answers (forgetKept forgets the first four).
  uint64_t kept = 0;      // bytes, from the first on
  bool digested = false;  // `digest` has taken them in
  std::string validator;  // If-Range for asking for the rest; "" for none
  int64_t total = -1;     // the whole picture's length, when an answer or else the listing told it
  bool plain = false;     // the answer that began the file had no content coding
  // Fed on the event loop and hashed beside it (digest.h), and on the page's thread with the
  // bytes an earlier run left (checkLeftover); the page settles it after each GET.
  Md5Digest digest;
  PictureGet get;  // the GET under way, or the last one
};

// Why a picture's body of `bytes` bytes cannot be the picture: longer than the `fileSize` the
// listing gives or, without one, than kMaxPictureBytes. "" when it fits.
std::string bodyBeyondBound(uint64_t bytes, const std::optional<int64_t>& fileSize);

// Why the body of a 200 that came to its end, `received` bytes, is not the whole picture: not
// the `contentLength` bytes its Content-Length gives (-1: none, or a coded body), or fewer
// than the `fileSize` the listing gives (a longer one is beyond its bound). "" when it is
// whole, and when nothing tells its length. Where the site gave an MD5, a body whose digest
// matches is the picture all the same (bodyArrived).
std::string bodyLengthMisfit(uint64_t received, long long contentLength,
                             const std::optional<int64_t>& fileSize);

// Readies `a` for its picture's next GET, `a.get` made afresh, and returns the request headers
// it needs: a Range (and If-Range) when the file holds bytes to go on from, else none. Called
// by the page.
std::vector<std::string> nextGet(Attempt& a);

// The sink's start: takes the answer's status. For a 200 the file starts over (created in
// `dir` when there is none: the partial file when `a.md5` names a digest and it is not
// `partialBusy`, else an unnamed file for a picture without an MD5; a temporary one when the
// partial file cannot be had or the file system has no unnamed files) and the digest begins. For a
// ranged GET, a 206 that goes on from the kept bytes continues the file and the digest; one that
// does not drops them and stops the transfer
// (`a.get.rangeError` says why); any other status drops them. False, with `a.get.fileError` set,
// when the file or the digest fails; false with `a.get.tooLong` set, before any byte is written,
// when the answer's Content-Length would take the file beyond its bound.
bool beginBody(Attempt& a, const std::string& dir, const http::Response& response);

// The sink's write: for a body that goes to the file, appends `piece` to it and the digest,
// false with `a.get.fileError` set when the write fails, or, writing nothing of it, with
// `a.get.rangeError` set when a 206 would bring more than its Content-Range gives or with
// `a.get.tooLong` set when the file would go beyond its bound; for any other, drops it, false
// once more than kMaxRefusalBytes were dropped.
bool writeBody(Attempt& a, std::string_view piece);

// After a GET whose answer came whole by libcurl's word: a 206 that went on but brought fewer
// bytes than its Content-Range gives sets `a.get.rangeError`, and its body is not the rest of the
// picture; a 200 whose body is not the whole picture (bodyLengthMisfit) sets `a.get.cutShort`,
// and the attempt counts as cut.
void endBody(Attempt& a);

// Whether the whole body of the GET `outcome` of `a`'s picture arrived: the answer came whole,
// went to the file, a byte at least, a 206's body fits its Content-Range and a 200's has the
// length that its Content-Length and the listing give (see endBody), or the site gave an MD5,
// whose match alone proves the body whole. Only then is its digest worth computing. Reads what
// endBody found, and what the file holds before the page keeps or drops it.
bool bodyArrived(const http::Outcome& outcome, const Attempt& a);

// The end of a GET, on its event loop once its transfer is over, before its outcome is posted:
// endBody when the answer came whole, then whether the body arrived (bodyArrived), decided
// here once for the file step and the verdict to read in `a.get.arrived`.
void endGet(const http::Outcome& outcome, Attempt& a);

// After a GET that did not deliver the whole picture: keeps what the file holds for the next
// GET when that is worth going on from (see worthResuming), else drops it. Called by the
// page; false with `a.get.fileError` set when the file cannot be emptied.
bool keepOrDrop(Attempt& a);

// Forgets what is known of the bytes the file holds (`kept`, `digested`, `validator`, `total`),
// leaving the file as it is: the next GET asks for the whole picture.
void forgetKept(Attempt& a);

// Drops what the file holds: empties it and forgets its bytes (forgetKept). False with
// `a.get.fileError` set when it fails.
bool dropKept(Attempt& a);

// Before the picture waits for its next GET with bytes kept: closes the file (closeRemembered),
// so that a waiting picture holds no descriptor. An unnamed file is given a temporary name in
// `dir`, the one it was created in, first (nameUnnamedFile); when that fails it is closed and the
// kept bytes are forgotten.
void setAsideWhileWaiting(Attempt& a, const std::string& dir);

// Before the next GET of a picture whose file setAsideWhileWaiting closed: opens it again. When it
// is gone or another run has taken it, or something wrote to it meanwhile, the kept bytes are
// forgotten and the GET asks for the whole picture (in a temporary file when the partial file
// is another's); else the digest takes the kept bytes in again from the file when the rest
// comes. False with `a.get.fileError` set when the file cannot be emptied.
bool reopenSetAside(Attempt& a);

// Before a picture's first GET, judges the bytes that an earlier run left in its partial
// file against the length the listing gives: as many, and of its MD5, they are the picture
// (`whole`); more, or as many of another MD5, they are dropped and the GET asks for the whole
// picture; fewer are gone on from. The page has opened the file (openPartialFile) into `fd`,
// `tempPath` and `kept`, and set `plain` (download.cc's openAttempt). False with
// `a.get.fileError` set when the file cannot be read or emptied.
bool checkLeftover(Attempt& a, bool* whole);

}  // namespace tagcrawl

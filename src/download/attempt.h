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
// The most a picture's body may hold when the listing does not give its size.
inline constexpr uint64_t kMaxPictureBytes = uint64_t{2} << 30;

// One picture's file and its GETs, one at a time. The page makes it for the picture's first
// GET and keeps it between GETs; the event loop running a GET writes here until its outcome
// is posted, and the page reads and changes it only between GETs (the threads are listed in
// main.cc). The file's descriptor, stage by stage:
// - before the first GET, the page opens the partial file that an earlier run left, if any;
// - during a GET, the event loop creates the file in beginBody when a 200 comes and there is
//   none (the partial file, or a temporary one), writes it, and may empty it; it never closes
//   it;
// - after a GET, the page keeps or empties it (keepOrDrop, dropKept) and, when it holds nothing
//   to go on from, or the picture is given up or found present, or the page fails, closes it
//   (releaseTempFile: a partial file holding bytes stays, any other file is removed), so that a
//   picture waiting for its next GET with nothing kept holds no descriptor;
// - once the body is whole and its digest matches, the page hands the descriptor to the store
//   thread (storePicture), which closes it after the rename, or removes the file when the page
//   abandoned it or flushing or renaming failed;
// - at the way out nobody closes it: removeTempFiles removes the file unless it is a partial
//   file holding bytes, and the process's end closes the descriptor.
struct Attempt {
  const std::string* md5 = nullptr;   // the digest the body must have; empty for none
  const std::string* name = nullptr;  // the picture's file name
  std::optional<int64_t> fileSize;    // the picture's length as the listing gives it, if it does
  int fd = -1;
  std::string tempPath;      // a temporary name, or the picture's partial file ".NAME.part"
  bool partialBusy = false;  // another run holds the partial file: a temporary name instead
  // What the file holds from earlier answers.
  uint64_t kept = 0;      // bytes, from the first on
  bool digested = false;  // `digest` has taken them in
  std::string validator;  // If-Range for asking for the rest; "" for none
  int64_t total = -1;     // the whole picture's length, when an answer told it
  bool plain = false;     // the answer that began the file had no content coding
  // This GET's.
  bool ranged = false;  // it asked for the bytes from `kept` on
  long status = 0;
  bool storing = false;    // its body goes to the file: a 200, or a 206 that goes on
  std::string rangeError;  // why a 206 does not go on after the kept bytes
  Md5Digest digest;
  std::string fileError;   // why the body cannot be stored: no file, a failed write, no MD5
  std::string cause;       // why the attempt failed though another may pass: a body too long
  uint64_t bodyBytes = 0;  // of this answer, written to the file
  size_t discarded = 0;
};

// Why a picture's body of `bytes` bytes cannot be the picture: longer than the `fileSize` the
// listing gives or, without one, than kMaxPictureBytes. "" when it fits.
std::string bodyBeyondBound(uint64_t bytes, const std::optional<int64_t>& fileSize);

// Readies `a` for its picture's next GET and returns the request headers it needs: a Range
// (and If-Range) when the file holds bytes to go on from, else none. Called by the page.
std::vector<std::string> nextGet(Attempt& a);

// The sink's start: takes the answer's status. For a 200 the file starts over (created in
// `dir` when there is none: the partial file when `a.md5` names a digest, else a temporary
// one) and the digest begins. For a ranged GET, a 206 that goes on from the kept bytes
// continues the file and the digest; one that does not drops them and stops the transfer
// (`a.rangeError` says why); any other status drops them. False, with `a.fileError` set, when
// the file or the digest fails; false with `a.cause` set, before any byte is written, when the
// answer's Content-Length would take the file beyond its bound.
bool beginBody(Attempt& a, const std::string& dir, const http::Response& response);

// The sink's write: for a body that goes to the file, appends `piece` to it and the digest,
// false with `a.fileError` set when the write fails, or with `a.cause` set, writing nothing of
// it, when the file would go beyond its bound; for any other, drops it, false once more than
// kMaxRefusalBytes were dropped.
bool writeBody(Attempt& a, std::string_view piece);

// After a GET that did not deliver the whole picture: keeps what the file holds for the next
// GET when that is worth going on from (see worthResuming), else drops it. Called by the
// page; false with `a.fileError` set when the file cannot be emptied.
bool keepOrDrop(Attempt& a);

// Empties the file and forgets what it held. False with `a.fileError` set when it fails.
bool dropKept(Attempt& a);

}  // namespace tagcrawl

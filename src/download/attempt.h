// The sink of one GET of a picture: what it does with the answer's status and body, which for
// a 200 go to a temporary file and, when the site gave an MD5, to the digest as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/digest.h"
#include "http/client.h"

namespace tagcrawl {

// A refusal's body is only read to keep the connection reusable; past this it is dropped.
inline constexpr size_t kMaxRefusalBytes = 1u << 20;
// The most a picture's body may hold when the listing does not give its size.
inline constexpr uint64_t kMaxPictureBytes = uint64_t{2} << 30;

// One GET of a picture. The event loop running it writes here until its outcome is posted;
// the page reads it only after that.
struct Attempt {
  const std::string* md5 = nullptr;  // the digest the body must have; empty for none
  std::optional<int64_t> fileSize;   // the body's length as the listing gives it, if it does
  Md5Digest digest;
  long status = 0;
  int fd = -1;
  std::string tempPath;
  std::string fileError;    // why the body cannot be stored: no file, a failed write, no MD5
  bool notCreated = false;  // the temporary file could not be created
  std::string cause;        // why the attempt failed though another may pass: a body too long
  uint64_t bodyBytes = 0;
  size_t discarded = 0;
};

// Why a picture's body of `bytes` bytes cannot be the picture: longer than the `fileSize` the
// listing gives or, without one, than kMaxPictureBytes. "" when it fits.
std::string bodyBeyondBound(uint64_t bytes, const std::optional<int64_t>& fileSize);

// The sink's start: takes the answer's status and, for a 200, creates the temporary file in
// `dir` and begins the digest when `a.md5` names one. False, with `a.fileError` set, when
// either fails (`a.notCreated` too when the file could not be created); false with `a.cause`
// set, before any file is made, when the answer's Content-Length is beyond the bound.
bool beginBody(Attempt& a, const std::string& dir, const http::Response& response);

// The sink's write: for a 200, appends `piece` to the temporary file and the digest, false
// with `a.fileError` set when the write fails, or with `a.cause` set, writing nothing of it,
// when the body would go beyond its bound; for any other status, drops it, false once more
// than kMaxRefusalBytes were dropped.
bool writeBody(Attempt& a, std::string_view piece);

}  // namespace tagcrawl

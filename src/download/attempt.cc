#include "download/attempt.h"

#include <unistd.h>

#include <cerrno>

#include "download/file_registry.h"
#include "download/resume.h"
#include "text/text.h"

namespace tagcrawl {
namespace {

// The path a message names for the picture's file (see shownPath in file_registry.h).
std::string shownPath(const Attempt& a) {
  return tagcrawl::shownPath(a.tempPath, a.dir == nullptr ? std::string() : *a.dir + "/" + *a.name);
}

// Creates the file for a first body: the partial file when the picture has an MD5 to check
// what a later run goes on from; else an unnamed file, which no later run could go on from
// and none has to remove; else (or when neither can be had) a temporary one.
bool createFile(Attempt& a, const std::string& dir) {
  a.dir = &dir;
  if (!a.md5->empty() && !a.partialBusy) {
    a.fd = openPartialFile(dir, *a.name, true, &a.tempPath);
    if (a.fd >= 0) return true;
  }
  if (a.md5->empty()) {
    a.tempPath.clear();
    a.fd = createUnnamedFile(dir);
    if (a.fd >= 0) return true;
    if (errno != EOPNOTSUPP) {
      a.fileError = systemError("open", dir, errno);
      return false;
    }
  }
  a.fd = createTempFile(dir, &a.tempPath);
  if (a.fd >= 0) return true;
  a.fileError = systemError("open", a.tempPath, errno);
  return false;
}

// Whether a body of `bytes` (-1: unknown) is hashed beside the event loop, by a hashing thread
// (the loop only copies its pieces); a small one costs less hashed on the loop than handed over.
bool hashBeside(int64_t bytes) { return bytes < 0 || bytes >= kHashBesideFrom; }

bool startDigest(Attempt& a, bool beside) {
  if (a.md5->empty() || a.digest.start(beside)) return true;
  a.fileError = "cannot compute the MD5 of a picture";
  return false;
}

// Whether an answer whose body goes after `from` kept bytes fits the picture's bound, as far
// as its Content-Length tells; else `a.tooLong` says why not.
bool withinBound(Attempt& a, uint64_t from, const http::Response& response) {
  if (response.contentLength < 0) return true;
  a.tooLong = bodyBeyondBound(from + static_cast<uint64_t>(response.contentLength), a.fileSize);
  return a.tooLong.empty();
}

// A 200: the file holds this body only.
bool startOver(Attempt& a, const std::string& dir, const http::Response& response) {
  if (a.fd < 0 ? !createFile(a, dir) : !dropKept(a)) return false;
  a.storing = true;
  a.plain = http::noContentCoding(response.contentEncoding);
  a.validator = chooseValidator(response);
  a.total = response.contentLength;
  return startDigest(a, hashBeside(a.total >= 0 ? a.total : a.fileSize.value_or(-1)));
}

// Takes the kept bytes into a digest begun afresh, as when they were left by an earlier run.
bool digestKept(Attempt& a, bool beside) {
  if (!startDigest(a, beside)) return false;
  std::string buffer(1 << 16, '\0');
  for (uint64_t at = 0; at < a.kept;) {
    ssize_t n = ::pread(a.fd, buffer.data(), std::min<uint64_t>(buffer.size(), a.kept - at), at);
    if (n <= 0) {
      a.fileError = systemError("read", shownPath(a), n == 0 ? EIO : errno);
      return false;
    }
    if (!a.digest.add(std::string_view(buffer.data(), n))) {
      a.fileError = a.digest.error();
      return false;
    }
    at += n;
  }
  a.digested = true;
  return true;
}

// A 206 from the kept bytes on: the body goes on after them.
bool goOn(Attempt& a, const http::Response& response) {
  if (::lseek(a.fd, static_cast<off_t>(a.kept), SEEK_SET) < 0) {
    a.fileError = systemError("seek", shownPath(a), errno);
    return false;
  }
  ContentRange range;
  parseContentRange(response.contentRange, &range);  // judgeRangedAnswer has read it
  const bool beside = hashBeside(static_cast<int64_t>(a.kept) + range.last - range.first + 1);
  if (!a.md5->empty() && !a.digested && !digestKept(a, beside)) return false;
  if (range.total >= 0) a.total = range.total;
  a.restBytes = range.last - range.first + 1;
  if (std::string validator = chooseValidator(response); !validator.empty()) {
    a.validator = validator;
  }
  a.storing = true;
  return true;
}

}  // namespace

std::string bodyBeyondBound(uint64_t bytes, const std::optional<int64_t>& fileSize) {
  if (fileSize) {
    if (bytes <= static_cast<uint64_t>(*fileSize)) return {};
    return "body longer than the " + std::to_string(*fileSize) + " bytes the listing gives";
  }
  if (bytes <= kMaxPictureBytes) return {};
  return "body longer than " + std::to_string(kMaxPictureBytes >> 30) + " GiB";
}

std::string bodyLengthMisfit(uint64_t received, long long contentLength,
                             const std::optional<int64_t>& fileSize) {
  const std::string body = "body of " + std::to_string(received) + " bytes";
  if (contentLength >= 0 && received != static_cast<uint64_t>(contentLength)) {
    return body + ", the Content-Length gives " + std::to_string(contentLength);
  }
  // A server can lie in its Content-Length as in its body: a picture short of the listing's
  // size is not the picture either.
  if (!fileSize || received >= static_cast<uint64_t>(*fileSize)) return {};
  return body + ", the listing gives " + std::to_string(*fileSize);
}

std::vector<std::string> nextGet(Attempt& a) {
  a.ranged = a.kept > 0;
  a.status = 0;
  a.contentLength = -1;
  a.storing = false;
  a.rangeError.clear();
  a.fileError.clear();
  a.tooLong.clear();
  a.cutShort.clear();
  a.restBytes = 0;
  a.bodyBytes = 0;
  a.discarded = 0;
  if (!a.ranged) return {};
  return rangeHeaders(a.kept, a.validator);
}

bool beginBody(Attempt& a, const std::string& dir, const http::Response& response) {
  a.status = response.status;
  a.contentLength = response.contentLength;
  if (a.ranged) {
    switch (judgeRangedAnswer(response, a.kept, a.total, a.validator, &a.rangeError)) {
      case RangedAnswer::kAppend:
        return withinBound(a, a.kept, response) && goOn(a, response);
      case RangedAnswer::kStartOver:
        break;
      case RangedAnswer::kWrongRange:
        dropKept(a);
        return false;
      case RangedAnswer::kRefused:
        return dropKept(a);
    }
  }
  if (a.status != 200) return true;
  return withinBound(a, 0, response) && startOver(a, dir, response);
}

bool writeBody(Attempt& a, std::string_view piece) {
  if (!a.storing) {
    a.discarded += piece.size();
    return a.discarded <= kMaxRefusalBytes;
  }
  if (a.restBytes > 0) {
    a.rangeError = rangedBodyMisfit(a.kept, a.restBytes, a.bodyBytes + piece.size(), false);
    if (!a.rangeError.empty()) return false;
  }
  a.tooLong = bodyBeyondBound(a.kept + a.bodyBytes + piece.size(), a.fileSize);
  if (!a.tooLong.empty()) return false;
  // The digest first: when it cannot take the piece in, the file has not changed either.
  if (!a.md5->empty() && !a.digest.add(piece)) {
    a.fileError = a.digest.error();
    return false;
  }
  size_t written = 0;
  if (!writeAll(a.fd, piece, &written)) {
    a.fileError = systemError("write", shownPath(a), errno);
    // What reached the file before the failure counts: a run of pieces the event loop gathered
    // may fail part of the way, and the bytes before stay to be gone on from.
    a.bodyBytes += written;
    return false;
  }
  a.bodyBytes += piece.size();
  return true;
}

void endBody(Attempt& a) {
  if (a.restBytes > 0) {
    a.rangeError = rangedBodyMisfit(a.kept, a.restBytes, a.bodyBytes, true);
  } else if (a.storing) {
    a.cutShort = bodyLengthMisfit(a.bodyBytes, a.contentLength, a.fileSize);
  }
}

bool keepOrDrop(Attempt& a) {
  uint64_t held = a.storing ? a.kept + a.bodyBytes : a.kept;
  if (!worthResuming(held, a.plain, a.validator, !a.md5->empty())) return dropKept(a);
  a.kept = held;
  if (a.storing) a.digested = !a.md5->empty();  // it took in every byte of the file
  return true;
}

bool dropKept(Attempt& a) {
  a.kept = 0;
  a.digested = false;
  a.validator.clear();
  a.total = -1;
  if (a.fd < 0) return true;
  if (::ftruncate(a.fd, 0) != 0 || ::lseek(a.fd, 0, SEEK_SET) < 0) {
    a.fileError = systemError("truncate", shownPath(a), errno);
    return false;
  }
  return true;
}

void setAsideWhileWaiting(Attempt& a) {
  if (a.fd < 0) return;
  // An unnamed file cannot be opened again: it takes a temporary name first, or, failing
  // that, the picture starts over.
  if (a.tempPath.empty() && (a.dir == nullptr || !nameUnnamedFile(a.fd, *a.dir, &a.tempPath))) {
    removeFile(a.fd, {});
    a.fd = -1;
    a.kept = 0;
    a.digested = false;
    a.validator.clear();
    a.total = -1;
    return;
  }
  closeRemembered(a.fd, a.tempPath);
  a.fd = -1;
  a.setAside = true;
}

bool reopenSetAside(Attempt& a) {
  if (!a.setAside) return true;
  a.setAside = false;
  bool unchanged = false;
  a.fd = reopenRemembered(a.tempPath, &unchanged);
  if (a.fd < 0) {
    // Gone, or another run's now: the picture starts over, in a file of its own.
    a.partialBusy = a.partialBusy || errno != ENOENT;
    a.tempPath.clear();
    return dropKept(a);
  }
  if (!unchanged) return dropKept(a);  // another run wrote to it meanwhile
  // A write within the same clock tick and of the same length leaves no trace in the file's
  // status: the digest takes the kept bytes in again as they are on disk.
  a.digested = false;
  return true;
}

bool checkLeftover(Attempt& a, bool* whole) {
  *whole = false;
  if (a.kept == 0 || !a.fileSize || a.md5->empty()) return true;
  const uint64_t size = static_cast<uint64_t>(*a.fileSize);
  if (a.kept > size) return dropKept(a);
  if (a.kept < size) return true;
  if (!digestKept(a, false)) return false;
  *whole = a.digest.hex() == *a.md5;
  return *whole || dropKept(a);
}

}  // namespace tagcrawl

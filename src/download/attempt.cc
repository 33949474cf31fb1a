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
  return tagcrawl::shownPath(a.tempPath, a.finalPath == nullptr ? std::string() : *a.finalPath);
}

// Creates the file for a first body: the partial file when the picture has an MD5 to check
// what a later run goes on from; without an MD5, an unnamed file, which no later run could go
// on from and none has to remove; a temporary one when the partial file cannot be had, or the
// file system has no unnamed files (any other failure to make an unnamed file fails).
bool createFile(Attempt& a, const std::string& dir) {
  if (!a.md5->empty() && !a.partialBusy) {
    a.fd = openPartialFile(dir, *a.name, true, &a.tempPath);
    if (a.fd >= 0) return true;
  }
  if (a.md5->empty()) {
    a.tempPath.clear();
    a.fd = createUnnamedFile(dir);
    if (a.fd >= 0) return true;
    if (errno != EOPNOTSUPP) {
      a.get.fileError = systemError("open", dir, errno);
      return false;
    }
  }
  a.fd = createTempFile(dir, &a.tempPath);
  if (a.fd >= 0) return true;
  a.get.fileError = systemError("open", a.tempPath, errno);
  return false;
}

// Whether a body of `bytes` (-1: unknown) is hashed beside the event loop, by a hashing thread
// (the loop only copies its pieces); a small one costs less hashed on the loop than handed over.
bool hashBeside(int64_t bytes) { return bytes < 0 || bytes >= kHashBesideFrom; }

bool startDigest(Attempt& a, bool beside) {
  if (a.md5->empty() || a.digest.start(beside)) return true;
  a.get.fileError = "cannot compute the MD5 of a picture";
  return false;
}

// Whether an answer whose body goes after `from` kept bytes fits the picture's bound, as far
// as its Content-Length tells; else `a.get.tooLong` says why not.
bool withinBound(Attempt& a, uint64_t from, const http::Response& response) {
  if (response.contentLength < 0) return true;
  a.get.tooLong = bodyBeyondBound(from + static_cast<uint64_t>(response.contentLength), a.fileSize);
  return a.get.tooLong.empty();
}

// A 200: the file holds this body only.
bool startOver(Attempt& a, const std::string& dir, const http::Response& response) {
  if (a.fd < 0 ? !createFile(a, dir) : !dropKept(a)) return false;
  a.get.storing = true;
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
      a.get.fileError = systemError("read", shownPath(a), n == 0 ? EIO : errno);
      return false;
    }
    if (!a.digest.add(std::string_view(buffer.data(), n))) {
      a.get.fileError = a.digest.error();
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
    a.get.fileError = systemError("seek", shownPath(a), errno);
    return false;
  }
  ContentRange range;
  parseContentRange(response.contentRange, &range);  // judgeRangedAnswer has read it
  const bool beside = hashBeside(static_cast<int64_t>(a.kept) + range.last - range.first + 1);
  if (!a.md5->empty() && !a.digested && !digestKept(a, beside)) return false;
  if (range.total >= 0) a.total = range.total;
  a.get.restBytes = range.last - range.first + 1;
  if (std::string validator = chooseValidator(response); !validator.empty()) {
    a.validator = validator;
  }
  a.get.storing = true;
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
  a.get = {};  // what the last GET brought is forgotten
  a.get.ranged = a.kept > 0;
  if (!a.get.ranged) return {};
  return rangeHeaders(a.kept, a.validator);
}

bool beginBody(Attempt& a, const std::string& dir, const http::Response& response) {
  a.get.status = response.status;
  a.get.contentLength = response.contentLength;
  if (a.get.ranged) {
    switch (judgeRangedAnswer(response, a.kept, a.total, a.validator, &a.get.rangeError)) {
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
  if (a.get.status != 200) return true;
  return withinBound(a, 0, response) && startOver(a, dir, response);
}

bool writeBody(Attempt& a, std::string_view piece) {
  PictureGet& g = a.get;
  if (!g.storing) {
    g.discarded += piece.size();
    return g.discarded <= kMaxRefusalBytes;
  }
  if (g.restBytes > 0) {
    g.rangeError = rangedBodyMisfit(a.kept, g.restBytes, g.bodyBytes + piece.size(), false);
    if (!g.rangeError.empty()) return false;
  }
  g.tooLong = bodyBeyondBound(a.kept + g.bodyBytes + piece.size(), a.fileSize);
  if (!g.tooLong.empty()) return false;
  // The digest first: when it cannot take the piece in, the file has not changed either.
  if (!a.md5->empty() && !a.digest.add(piece)) {
    g.fileError = a.digest.error();
    return false;
  }
  size_t written = 0;
  if (!writeAll(a.fd, piece, &written)) {
    g.fileError = systemError("write", shownPath(a), errno);
    // What reached the file before the failure counts: a run of pieces the event loop gathered
    // may fail part of the way, and the bytes before stay to be gone on from.
    g.bodyBytes += written;
    return false;
  }
  g.bodyBytes += piece.size();
  return true;
}

void endBody(Attempt& a) {
  PictureGet& g = a.get;
  if (g.restBytes > 0) {
    g.rangeError = rangedBodyMisfit(a.kept, g.restBytes, g.bodyBytes, true);
  } else if (g.storing) {
    g.cutShort = bodyLengthMisfit(g.bodyBytes, g.contentLength, a.fileSize);
  }
}

bool bodyArrived(const http::Outcome& o, const Attempt& a) {
  // A body short of a length is not the picture, unless its MD5 says it is: then the length
  // was wrong (a listing's size larger than the file), not the body.
  return o.ok && a.get.storing && a.kept + a.get.bodyBytes > 0 && a.get.rangeError.empty() &&
         (a.get.cutShort.empty() || !a.md5->empty());
}

void endGet(const http::Outcome& o, Attempt& a) {
  if (o.ok) endBody(a);
  a.get.arrived = bodyArrived(o, a);
}

bool keepOrDrop(Attempt& a) {
  uint64_t held = a.get.storing ? a.kept + a.get.bodyBytes : a.kept;
  if (!worthResuming(held, a.plain, a.validator, !a.md5->empty())) return dropKept(a);
  a.kept = held;
  if (a.get.storing) a.digested = !a.md5->empty();  // it took in every byte of the file
  return true;
}

void forgetKept(Attempt& a) {
  a.kept = 0;
  a.digested = false;
  a.validator.clear();
  a.total = -1;
}

bool dropKept(Attempt& a) {
  forgetKept(a);
  if (a.fd < 0) return true;
  if (::ftruncate(a.fd, 0) != 0 || ::lseek(a.fd, 0, SEEK_SET) < 0) {
    a.get.fileError = systemError("truncate", shownPath(a), errno);
    return false;
  }
  return true;
}

void setAsideWhileWaiting(Attempt& a, const std::string& dir) {
  if (a.fd < 0) return;
  // An unnamed file cannot be opened again: it takes a temporary name first, or, failing
  // that, the picture starts over.
  if (a.tempPath.empty() && !nameUnnamedFile(a.fd, dir, &a.tempPath)) {
    removeFile(a.fd, {});
    a.fd = -1;
    forgetKept(a);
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

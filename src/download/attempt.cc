#include "download/attempt.h"

#include <cerrno>

#include "download/store.h"
#include "text/text.h"

namespace tagcrawl {

std::string bodyBeyondBound(uint64_t bytes, const std::optional<int64_t>& fileSize) {
  if (fileSize) {
    if (bytes <= static_cast<uint64_t>(*fileSize)) return {};
    return "body longer than the " + std::to_string(*fileSize) + " bytes the listing gives";
  }
  if (bytes <= kMaxPictureBytes) return {};
  return "body longer than " + std::to_string(kMaxPictureBytes >> 30) + " GiB";
}

bool beginBody(Attempt& a, const std::string& dir, const http::Response& response) {
  a.status = response.status;
  if (a.status != 200) return true;
  if (response.contentLength >= 0) {
    a.cause = bodyBeyondBound(static_cast<uint64_t>(response.contentLength), a.fileSize);
    if (!a.cause.empty()) return false;
  }
  a.fd = createTempFile(dir, &a.tempPath);
  if (a.fd < 0) {
    a.fileError = systemError("open", a.tempPath, errno);
    a.notCreated = true;
    return false;
  }
  if (!a.md5->empty() && !a.digest.start()) {
    a.fileError = "cannot compute the MD5 of a picture";
    return false;
  }
  return true;
}

bool writeBody(Attempt& a, std::string_view piece) {
  if (a.status != 200) {
    a.discarded += piece.size();
    return a.discarded <= kMaxRefusalBytes;
  }
  a.cause = bodyBeyondBound(a.bodyBytes + piece.size(), a.fileSize);
  if (!a.cause.empty()) return false;
  if (!writeAll(a.fd, piece)) {
    a.fileError = systemError("write", a.tempPath, errno);
    return false;
  }
  if (!a.md5->empty()) a.digest.add(piece);
  a.bodyBytes += piece.size();
  return true;
}

}  // namespace tagcrawl

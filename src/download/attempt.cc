#include "download/attempt.h"

#include <cerrno>

#include "download/store.h"
#include "text/text.h"

namespace tagcrawl {

bool beginBody(Attempt& a, const std::string& dir, const http::Response& response) {
  a.status = response.status;
  if (a.status != 200) return true;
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
  if (!writeAll(a.fd, piece)) {
    a.fileError = systemError("write", a.tempPath, errno);
    return false;
  }
  if (!a.md5->empty()) a.digest.add(piece);
  a.bodyBytes += piece.size();
  return true;
}

}  // namespace tagcrawl

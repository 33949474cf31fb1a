// Decoding of a compressed answer body (gzip, x-gzip, deflate with or without its zlib
// header). libcurl 7.88 takes a gzip or deflate stream that stops short of its end as a whole
// body, so a picture cut that way would be stored as if whole; decoding here tells a complete
// stream from a cut one. Not thread-safe: one decoder serves one answer.
#pragma once

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

namespace tagcrawl::http {

// What the client offers in Accept-Encoding: exactly the codings BodyDecoder decodes.
inline constexpr char kAcceptEncoding[] = "gzip, deflate";

class BodyDecoder {
 public:
  BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder();

  // Takes the answer's Content-Encoding (any letter case, spaces and tabs around it aside; none
  // as noContentCoding says).
  // False, with `cause`, for a coding that was not offered.
  bool start(std::string_view encoding, std::string* cause);

  // Hands the decoded form of `in` to `out`, in pieces of at most 64 KiB. False on corrupt data
  // (with `cause`) or when `out` refuses a piece (`cause` left empty). The bytes that follow a
  // gzip member, in the same `in` or a later one, are decoded as the next member; bytes that
  // come after the end of a deflate stream are dropped.
  bool feed(std::string_view in, const std::function<bool(std::string_view)>& out,
            std::string* cause);

  // Whether the body ended where its coding says (an empty body counts as whole).
  bool whole() const { return !coded_ || ended_ || memberEnded_ || (!active_ && pending_.empty()); }

 private:
  // Starts zlib on the coding, a deflate stream's form told by its first two bytes (which
  // `pending_` holds). False, with `cause`, when zlib cannot start.
  bool open(std::string* cause);
  // Decodes all of `pending_` into `out`, as feed says; records the end of the stream or of a
  // gzip member.
  bool inflatePending(const std::function<bool(std::string_view)>& out, std::string* cause);

  bool coded_ = false;
  bool active_ = false;
  bool ended_ = false;
  bool memberEnded_ = false;  // a gzip member ended with the input: another one may follow
  int windowBits_ = 0;
  std::string pending_;
  z_stream z_{};
};

}  // namespace tagcrawl::http

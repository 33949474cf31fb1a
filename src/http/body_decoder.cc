/*
 * Decodes a body as it arrives and remembers whether its coding reached its end. start() must come
 * first and picks the zlib mode; each feed() then passes uncoded bytes straight on, or adds coded
 * ones to pending_, opens zlib once the mode is settled, and inflates until the input is used up.
 * The flags this leaves behind are what whole() answers from.
 */
#include "http/body_decoder.h"

#include "http/client.h"
#include "text/text.h"

namespace tagcrawl::http {

BodyDecoder::~BodyDecoder() {
  if (active_) inflateEnd(&z_);
}

bool noContentCoding(std::string_view contentEncoding) {
  contentEncoding = trim(contentEncoding);
  return contentEncoding.empty() || equalsIgnoringAsciiCase(contentEncoding, "identity");
}

bool BodyDecoder::start(std::string_view encoding, std::string* cause) {
  if (noContentCoding(encoding)) return true;
  const std::string coding = lowerAscii(trim(encoding));
  if (coding == "gzip" || coding == "x-gzip") {
    windowBits_ = 16 + MAX_WBITS;
  } else if (coding == "deflate") {
    windowBits_ = 0;  // zlib-wrapped or raw, told by the first two bytes
  } else {
    *cause = "unsupported Content-Encoding \"" + coding + "\"";
    return false;
  }
  coded_ = true;
  return true;
}

bool BodyDecoder::feed(std::string_view in, const std::function<bool(std::string_view)>& out,
                       std::string* cause) {
  if (!coded_) return out(in);
  if (ended_) return true;
  // The reset waits until more bytes come, so that whole() stays true when this member was the
  // last.
  if (memberEnded_ && !in.empty()) {
    inflateReset(&z_);  // what comes after a gzip member is the next member
    memberEnded_ = false;
  }
  pending_.append(in);
  if (!active_) {
    // One byte cannot tell the two deflate forms apart; it stays in pending_, which also keeps
    // whole() false.
    if (windowBits_ == 0 && pending_.size() < 2) return true;
    if (!open(cause)) return false;
  }
  if (!inflatePending(out, cause)) return false;
  pending_.clear();
  return true;
}

bool BodyDecoder::open(std::string* cause) {
  if (windowBits_ == 0) {
    unsigned b0 = static_cast<unsigned char>(pending_[0]);
    unsigned b1 = static_cast<unsigned char>(pending_[1]);
    // A zlib header has 8 in the low four bits of its first byte and, as a big-endian number, is a
    // multiple of 31: 0x78 0x9c gives 30876 = 31 * 996. Anything else is taken as raw, which zlib
    // asks for by a negative value.
    windowBits_ = (b0 & 0x0f) == 8 && (b0 * 256 + b1) % 31 == 0 ? MAX_WBITS : -MAX_WBITS;
  }
  if (inflateInit2(&z_, windowBits_) != Z_OK) {
    *cause = "cannot start decoding the body";
    return false;
  }
  active_ = true;
  return true;
}

bool BodyDecoder::inflatePending(const std::function<bool(std::string_view)>& out,
                                 std::string* cause) {
  z_.next_in = reinterpret_cast<Bytef*>(pending_.data());
  z_.avail_in = static_cast<uInt>(pending_.size());
  unsigned char buffer[64 * 1024];
  for (;;) {
    z_.next_out = buffer;
    z_.avail_out = sizeof buffer;
    int rc = inflate(&z_, Z_NO_FLUSH);
    // Z_BUF_ERROR is no corruption: zlib could make no progress, as when the last round filled the
    // buffer and used up the input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      *cause = std::string("decoding the body: ") + (z_.msg ? z_.msg : "corrupt data");
      return false;
    }
    size_t produced = sizeof buffer - z_.avail_out;
    if (produced > 0 && !out(std::string_view(reinterpret_cast<char*>(buffer), produced))) {
      return false;
    }
    if (rc == Z_STREAM_END && windowBits_ > 16) {
      // gzip bodies may hold several members, one after the other, and a member may end
      // exactly where a piece of the body does
      if (z_.avail_in > 0) {
        inflateReset(&z_);
        continue;
      }
      memberEnded_ = true;
      return true;
    }
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return true;
    }
    // All output of this input is out; more needs more input.
    if (z_.avail_out != 0) return true;
  }
}

}  // namespace tagcrawl::http

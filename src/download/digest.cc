#include "download/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "text/text.h"

namespace tagcrawl {

namespace {

// Looked up once: asking the providers for MD5 again for every picture costs more than
// hashing a small one.
const EVP_MD* md5() {
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return method;
}

}  // namespace

std::string usableDigest(std::string_view md5) {
  if (md5.size() != 32 || !std::all_of(md5.begin(), md5.end(), isHexDigit)) return {};
  return lowerAscii(md5);
}

Md5Digest::~Md5Digest() {
  settle();
  EVP_MD_CTX_free(ctx_);
}

bool Md5Digest::start(bool beside) {
  settle();
  beside_ = beside;
  if (md5() == nullptr) return false;
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md5(), nullptr) == 1;
}

bool Md5Digest::add(std::string_view piece) {
  if (!beside_) {
    EVP_DigestUpdate(ctx_, piece.data(), piece.size());
    return true;
  }
  if (piece.empty()) return true;
  HashRing* ring = ringOfThisThread(&error_);
  if (ring == nullptr) return false;
  if (ring != ring_) {
    settle();  // the pieces sent to another thread's ring come first
    ring_ = ring;
  }
  sent_ = sendToHash(ring_, ctx_, piece);
  return true;
}

void Md5Digest::settle() {
  if (ring_ != nullptr) awaitHashed(ring_, sent_);
}

std::string Md5Digest::hex() {
  settle();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A copy ends, so that the digest can go on when the bytes it took are kept for the rest.
  EVP_MD_CTX* ended = EVP_MD_CTX_new();
  if (ended == nullptr || EVP_MD_CTX_copy_ex(ended, ctx_) != 1 ||
      EVP_DigestFinal_ex(ended, sum, &length) != 1) {
    length = 0;  // no digest matches ""
  }
  EVP_MD_CTX_free(ended);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) appendHex(&out, sum[i], 2);
  return out;
}

}  // namespace tagcrawl

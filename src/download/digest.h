// The MD5 of a picture's body, computed as the body streams past, and which digests a record
// gives that can be checked.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

namespace tagcrawl {

// The MD5 a record gives in a form that can be checked (32 hexadecimal digits in any case),
// in lower case; "" for anything else.
std::string usableDigest(std::string_view md5);

class Md5Digest {
 public:
  Md5Digest() = default;
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;
  ~Md5Digest();

  // Begins a digest, dropping any earlier one. False when OpenSSL cannot.
  bool start();

  // Adds `piece` to the digest begun by start().
  void add(std::string_view piece);

  // Ends the digest begun by start() and returns it in lower-case hexadecimal.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace tagcrawl

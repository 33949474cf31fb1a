// The MD5 of a picture's body, computed as the body streams past, and which digests a record
// gives that can be checked. A digest is fed by one thread at a time; it takes pieces in on
// that thread, or beside it on a hashing thread (see hasher.h), as its start() chose.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "download/hasher.h"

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

  // Waits until every piece added is taken in (see settle), then begins a digest, dropping
  // any earlier one: its pieces are taken in by the adding thread, or `beside` it, by that
  // thread's hashing thread. False when OpenSSL cannot.
  bool start(bool beside = false);

  // Adds `piece` to the digest begun by start(). Beside, it only copies the piece into the
  // adding thread's ring (waiting when the ring is full); false, with error() set and nothing
  // taken in, when that thread's ring cannot be had (see ringOfThisThread).
  bool add(std::string_view piece);

  // Why the last add failed: a whole message.
  const std::string& error() const { return error_; }

  // Waits until every piece added so far is taken in; after it no hashing thread touches the
  // digest until the next add. The thread that calls it may then use the digest.
  void settle();

  // The digest of every piece added since start() (after settle()), in lower-case hexadecimal;
  // "" when OpenSSL cannot tell. The digest goes on: later pieces still add to it.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  bool beside_ = false;
  // Where the pieces added beside went, and the ring's position after the last one.
  HashRing* ring_ = nullptr;
  uint64_t sent_ = 0;
  std::string error_;
};

}  // namespace tagcrawl

// The MD5 of a picture's body, computed as the body streams past, and which digests a record
// gives that can be checked. HashStream computes it on one of the hashing threads (listed in
// main.cc), so that the event loops that receive a body only copy its bytes beside writing
// them; Md5Digest is the same digest on the caller's thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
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

// The most bytes waiting for a hashing thread; add() waits for room beyond it, so that a body
// that arrives faster than it is hashed holds up its transfer instead of taking memory.
inline constexpr size_t kHashQueuedBytes = size_t{4} << 20;
// An idle hashing thread is woken once this many bytes wait for it, or by finish() and
// after(): one wake-up for many pieces rather than one each.
inline constexpr size_t kHashWakeBytes = size_t{256} << 10;

// One digest after another, each computed on the hashing thread the stream was given when it
// was made. Its own calls come from one thread at a time (an event loop while a GET runs, the
// page between GETs); the hashing thread takes in what it is handed in the order given.
class HashStream {
 public:
  HashStream();
  HashStream(const HashStream&) = delete;
  HashStream& operator=(const HashStream&) = delete;
  // Waits until its hashing thread is done with what it was handed.
  ~HashStream();

  // Begins a digest, dropping any earlier one, once the hashing thread is done with the
  // stream. False when OpenSSL cannot.
  bool start();

  // Hands a copy of `piece` over for the digest begun by start(). May wait while
  // kHashQueuedBytes wait already.
  void add(std::string_view piece);

  // Ends the digest: once every byte given to add() is taken in, `then` runs on the hashing
  // thread with the digest in lower-case hexadecimal. The hashing thread is done with the
  // stream before `then` begins, so `then` may hand on what ends the stream's life.
  void finish(std::function<void(std::string)> then);

  // Runs `then` on the hashing thread once every byte given to add() so far is taken in; the
  // digest goes on. As for finish(), the stream may end once `then` begins.
  void after(std::function<void()> then);

  // finish() on the caller's thread: waits for the digest and returns it.
  std::string hex();

 private:
  // Waits until the hashing thread is done with everything handed over.
  void drain();

  size_t worker_;       // which hashing thread
  size_t pending_ = 0;  // handed over and not yet done; guarded by the hashing thread's mutex
  Md5Digest digest_;    // used by the hashing thread while anything is pending
};

}  // namespace tagcrawl

// Hashing beside the transfers: a thread that writes a picture's body (an event loop) copies
// each piece into a ring of bytes of its own, and a hashing thread of that ring takes the
// pieces into their digests, in the order they were sent. The writing thread never waits for
// the hash unless the ring is full, and wakes the hashing thread only once a good part of the
// ring waits (or when someone waits for a digest), not for every piece. Each ring has one
// writing thread and one hashing thread; both, and the ring, last until the process ends.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tagcrawl {

struct HashRing;

// The ring the calling thread sends pieces to, made with its hashing thread on its first use.
// The ring is the thread's only once its hashing thread stands: when the ring or the thread
// cannot be had, nullptr with `cause` set ("out of memory", "starting a thread: REASON"), and
// the next call tries again.
HashRing* ringOfThisThread(std::string* cause);

// Copies `piece` into `ring` (the calling thread's own), for `ctx` to take in after everything
// sent before it; waits only while the ring is full. Returns the ring's position just after the
// piece, which awaitHashed waits for. `ctx` must stay until then.
uint64_t sendToHash(HashRing* ring, EVP_MD_CTX* ctx, std::string_view piece);

// Waits until the hashing thread of `ring` has taken in everything sent to it up to `position`
// (waking it when it sleeps meanwhile); afterwards it no longer touches those pieces' digests.
// Any thread may call it.
void awaitHashed(HashRing* ring, uint64_t position);

}  // namespace tagcrawl

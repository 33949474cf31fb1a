#include "download/hasher.h"

#include <linux/futex.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "report/fatal.h"

namespace tagcrawl {

namespace {

// The ring's size: large enough that the writing thread wakes the hashing thread only every
// 64 KiB of a large picture, small enough that the rings of both event loops add only half a
// MiB to the program's peak memory (measured on 8 MiB pictures: 1 MiB rings added 2 MiB and
// hashed no faster).
constexpr uint64_t kRingBytes = uint64_t{256} << 10;
// The writing thread wakes a sleeping hashing thread once this much waits in the ring.
constexpr uint64_t kWakeAt = kRingBytes / 4;
// A piece goes into the ring in records of at most this much, so that one always fits.
constexpr uint64_t kMaxRecordBytes = 64 << 10;
constexpr uint64_t kAlign = 16;

// What comes before a record's bytes; records start at multiples of kAlign, so that a header
// never wraps around the ring's end.
struct Header {
  EVP_MD_CTX* ctx;
  uint64_t length;
};
static_assert(sizeof(Header) == kAlign);

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

uint64_t padded(uint64_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

// Positions count bytes from the ring's start and never wrap; a byte at position p lies at
// p % kRingBytes. Only the writing thread moves `head`, only the hashing thread `tail`.
struct HashRing {
  // Never freed, as the ring; aligned so that every record starts on a multiple of kAlign.
  char* bytes = static_cast<char*>(std::aligned_alloc(64, kRingBytes));
  std::atomic<uint64_t> head{0};  // the end of what was sent
  std::atomic<uint64_t> tail{0};  // the end of what was taken in
  // The hashing thread sleeps on `hasherBell`, having set `asleep`, only with the ring empty.
  std::atomic<bool> asleep{false};
  std::atomic<uint32_t> hasherBell{0};
  // Threads waiting for `tail` to reach a position sleep on `tailBell`; `wanted` is the
  // farthest position any of them waits for.
  std::atomic<uint32_t> waiters{0};
  std::atomic<uint64_t> wanted{0};
  std::atomic<uint32_t> tailBell{0};
};

namespace {

void wakeHasher(HashRing& r) {
  if (!r.asleep.exchange(false)) return;
  r.hasherBell.fetch_add(1);
  futexWakeAll(&r.hasherBell);
}

// Sleeps while the ring stays empty. `asleep` is set before `head` is looked at, and a writer
// stores `head` before it looks at `asleep`, so that one of the two sees the other: a piece
// sent meanwhile is either seen here or finds the thread asleep (the writer then wakes it once
// kWakeAt waits, and anyone waiting for the hash at once).
void sleepWhileEmpty(HashRing& r, uint64_t tail) {
  const uint32_t bell = r.hasherBell.load();
  r.asleep.store(true);
  if (r.head.load() != tail) {
    r.asleep.store(false);
    return;
  }
  futexWait(&r.hasherBell, bell);
  r.asleep.store(false);
}

// Takes the bytes at [at, at + length) of the ring into `ctx`, in two spans when they wrap.
void hashSpan(HashRing& r, EVP_MD_CTX* ctx, uint64_t at, uint64_t length) {
  const uint64_t start = at % kRingBytes;
  const uint64_t first = std::min(length, kRingBytes - start);
  EVP_DigestUpdate(ctx, r.bytes + start, first);
  if (first < length) EVP_DigestUpdate(ctx, r.bytes, length - first);
}

void runHasher(HashRing* ring) {
  HashRing& r = *ring;
  uint64_t tail = r.tail.load();
  for (;;) {
    const uint64_t head = r.head.load();
    if (head == tail) {
      sleepWhileEmpty(r, tail);
      continue;
    }
    while (tail != head) {
      Header h;
      std::memcpy(&h, r.bytes + tail % kRingBytes, sizeof h);
      hashSpan(r, h.ctx, tail + sizeof h, h.length);
      tail += sizeof h + padded(h.length);
      r.tail.store(tail);
      if (r.waiters.load() > 0 && (tail >= r.wanted.load() || tail == r.head.load())) {
        r.tailBell.fetch_add(1);
        futexWakeAll(&r.tailBell);
      }
    }
  }
}

// Copies `n` bytes to `to`, a multiple of kAlign within the ring. Where the processor has
// them, with stores that bypass the caches: the hashing thread reads the bytes on another
// core, and ordinary stores first fetch each line of the ring from the core that read it last,
// which costs more than the copy itself (measured on 8 MiB pictures: the CPU time rose by about
// a quarter of the hash's own cost with them, by next to nothing without).
void copyTo(char* to, const char* from, uint64_t n) {
#if defined(__SSE2__)
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
  std::memcpy(to + i, from + i, n - i);
#else
  std::memcpy(to, from, n);
#endif
}

// Copies `data` into the ring at position `at`, in two spans when it wraps.
void copyIn(HashRing& r, uint64_t at, const void* data, uint64_t length) {
  const uint64_t start = at % kRingBytes;
  const uint64_t first = std::min(length, kRingBytes - start);
  copyTo(r.bytes + start, static_cast<const char*>(data), first);
  if (first < length) copyTo(r.bytes, static_cast<const char*>(data) + first, length - first);
}

// Makes the bytes copied in visible before the head that publishes them.
void fenceCopies() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Sends one record of at most kMaxRecordBytes.
uint64_t sendRecord(HashRing& r, EVP_MD_CTX* ctx, std::string_view piece) {
  const uint64_t head = r.head.load(std::memory_order_relaxed);
  const uint64_t size = sizeof(Header) + padded(piece.size());
  if (head + size - r.tail.load() > kRingBytes) {
    awaitHashed(&r, head + size - kRingBytes);
  }
  const Header h{ctx, piece.size()};
  copyIn(r, head, &h, sizeof h);
  copyIn(r, head + sizeof h, piece.data(), piece.size());
  fenceCopies();
  r.head.store(head + size);
  if (r.asleep.load() && head + size - r.tail.load() >= kWakeAt) wakeHasher(r);
  return head + size;
}

}  // namespace

HashRing* ringOfThisThread(std::string* cause) {
  thread_local HashRing* ring = nullptr;
  if (ring != nullptr) return ring;
  // Never freed once its hashing thread runs: the thread runs until the process ends.
  auto* made = new (std::nothrow) HashRing;
  if (made == nullptr || made->bytes == nullptr) {
    delete made;
    *cause = "out of memory";
    return nullptr;
  }
  *cause = startThread([made] { runHasher(made); });
  if (!cause->empty()) {
    std::free(made->bytes);
    delete made;
    return nullptr;
  }
  ring = made;
  return ring;
}

uint64_t sendToHash(HashRing* ring, EVP_MD_CTX* ctx, std::string_view piece) {
  uint64_t end = ring->head.load(std::memory_order_relaxed);
  do {
    const size_t n = std::min<size_t>(piece.size(), kMaxRecordBytes);
    end = sendRecord(*ring, ctx, piece.substr(0, n));
    piece.remove_prefix(n);
  } while (!piece.empty());
  return end;
}

// A waiter counts itself in `waiters` and publishes `wanted` before it looks at `tail` again;
// the hashing thread stores `tail` before it looks at them: one of the two sees the other.
void awaitHashed(HashRing* ring, uint64_t position) {
  HashRing& r = *ring;
  while (r.tail.load() < position) {
    const uint32_t bell = r.tailBell.load();
    r.waiters.fetch_add(1);
    for (uint64_t w = r.wanted.load();
         w < position && !r.wanted.compare_exchange_weak(w, position);) {
    }
    if (r.tail.load() < position) {
      wakeHasher(r);
      futexWait(&r.tailBell, bell);
    }
    r.waiters.fetch_sub(1);
  }
}

}  // namespace tagcrawl

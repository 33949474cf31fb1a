#include "download/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "text/text.h"

namespace tagcrawl {

namespace {

// Looked up once: asking the providers for MD5 again for every picture costs more than
// hashing a small one.
const EVP_MD* md5() {
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return method;
}

// Two: one thread hashes about 400 MB/s, more than one event loop receives.
constexpr size_t kHashers = 2;
// Handed-over jobs waiting at most; past that a sender waits, as for bytes.
constexpr size_t kMaxJobs = 512;

// A piece of a stream's bytes in its hashing thread's ring, or a mark in the stream: the end
// of its digest, or a point the sender wants to hear of.
struct HashJob {
  Md5Digest* digest = nullptr;
  size_t* pending = nullptr;
  size_t at = 0;  // the bytes' place in the ring
  size_t size = 0;
  bool finish = false;                        // end the digest and hand it to `finished`
  std::function<void(std::string)> finished;  // run after a finish
  std::function<void()> then;                 // run after a mark that is not a finish
};

// The bytes are copied into a ring that the hashing thread empties in order, and the jobs
// kept in another, so that neither side allocates or frees memory for a piece.
struct Hasher {
  std::mutex mu;                 // guards everything below but ring's bytes, and every
                                 // stream's pending count
  std::condition_variable work;  // signalled for an idle hashing thread
  std::condition_variable done;  // signalled when jobs are done, for senders that wait
  std::vector<char> ring = std::vector<char>(kHashQueuedBytes);
  size_t head = 0;    // where the next piece goes
  size_t queued = 0;  // bytes in the ring, ending at head
  std::vector<HashJob> jobs = std::vector<HashJob>(kMaxJobs);
  size_t firstJob = 0;  // the oldest job's place in jobs
  size_t jobCount = 0;
  bool idle = false;
  int waiters = 0;  // senders and streams waiting on `done`
};

void hashLoop(Hasher& h) {
  for (;;) {
    HashJob job;
    {
      std::unique_lock<std::mutex> lock(h.mu);
      h.idle = true;
      h.work.wait(lock, [&] { return h.jobCount > 0; });
      h.idle = false;
      job = std::move(h.jobs[h.firstJob]);
      h.jobs[h.firstJob] = HashJob{};
      h.firstJob = (h.firstJob + 1) % kMaxJobs;
      --h.jobCount;
    }
    // The sender writes only to the ring's free part: these bytes stay as they are until the
    // job is done below.
    std::string sum;
    if (job.size > 0) job.digest->add(std::string_view(h.ring.data() + job.at, job.size));
    if (job.finish) sum = job.digest->hex();
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(h.mu);
      h.queued -= job.size;
      --*job.pending;
      wake = h.waiters > 0;
    }
    if (wake) h.done.notify_all();
    // The stream may be gone from here on: its owner learns from these that it is done.
    if (job.finish) job.finished(std::move(sum));
    if (job.then) job.then();
  }
}

// Never destroyed: the hashing threads run until the process exits.
Hasher* hashers() {
  static Hasher* const all = [] {
    Hasher* h = new Hasher[kHashers];
    for (size_t i = 0; i < kHashers; ++i) std::thread(hashLoop, std::ref(h[i])).detach();
    return h;
  }();
  return all;
}

// Waits on `done` until `ready`, first waking an idle hashing thread: what waits for it may be
// too little for a wake-up of its own.
template <typename Ready>
void waitFor(Hasher& h, std::unique_lock<std::mutex>& lock, Ready ready) {
  if (ready()) return;
  if (h.idle) {
    h.idle = false;
    h.work.notify_one();
  }
  ++h.waiters;
  h.done.wait(lock, ready);
  --h.waiters;
}

// Queues `job` with as much of `bytes` copied into the ring as fits before its end; returns
// how much that is.
size_t handOver(Hasher& h, HashJob job, std::string_view bytes = {}) {
  bool wake = false;
  size_t size = 0;
  {
    std::unique_lock<std::mutex> lock(h.mu);
    waitFor(h, lock, [&] {
      size = std::min(bytes.size(), h.ring.size() - h.head);
      return h.queued + size <= h.ring.size() && h.jobCount < kMaxJobs;
    });
    if (size > 0) {
      job.at = h.head;
      job.size = size;
      // Copied under the lock: the hashing thread reads only what is queued before this.
      std::memcpy(h.ring.data() + h.head, bytes.data(), size);
      h.head = (h.head + size) % h.ring.size();
      h.queued += size;
    }
    ++*job.pending;
    const bool mark = job.finish || job.then;
    h.jobs[(h.firstJob + h.jobCount) % kMaxJobs] = std::move(job);
    ++h.jobCount;
    wake = h.idle && (mark || h.queued >= kHashWakeBytes);
    if (wake) h.idle = false;
  }
  if (wake) h.work.notify_one();
  return size;
}

}  // namespace

std::string usableDigest(std::string_view md5) {
  if (md5.size() != 32 || !std::all_of(md5.begin(), md5.end(), isHexDigit)) return {};
  return lowerAscii(md5);
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(ctx_); }

bool Md5Digest::start() {
  if (md5() == nullptr) return false;
  if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
  return ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md5(), nullptr) == 1;
}

void Md5Digest::add(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }

std::string Md5Digest::hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, sum, &length);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) appendHex(&out, sum[i], 2);
  return out;
}

}  // namespace tagcrawl

namespace tagcrawl {

HashStream::HashStream() {
  static std::atomic<size_t> next{0};
  worker_ = next.fetch_add(1, std::memory_order_relaxed) % kHashers;
}

HashStream::~HashStream() { drain(); }

void HashStream::drain() {
  Hasher& h = hashers()[worker_];
  std::unique_lock<std::mutex> lock(h.mu);
  waitFor(h, lock, [&] { return pending_ == 0; });
}

bool HashStream::start() {
  drain();
  return digest_.start();
}

void HashStream::add(std::string_view piece) {
  // A piece that would pass the ring's end goes in two: the part up to the end, then the rest.
  while (!piece.empty()) {
    HashJob job;
    job.digest = &digest_;
    job.pending = &pending_;
    piece.remove_prefix(handOver(hashers()[worker_], std::move(job), piece));
  }
}

void HashStream::finish(std::function<void(std::string)> then) {
  HashJob job;
  job.digest = &digest_;
  job.pending = &pending_;
  job.finish = true;
  job.finished = std::move(then);
  handOver(hashers()[worker_], std::move(job));
}

void HashStream::after(std::function<void()> then) {
  HashJob job;
  job.digest = &digest_;
  job.pending = &pending_;
  job.then = std::move(then);
  handOver(hashers()[worker_], std::move(job));
}

std::string HashStream::hex() {
  auto sum = std::make_shared<std::promise<std::string>>();
  std::future<std::string> future = sum->get_future();
  finish([sum](std::string hex) { sum->set_value(std::move(hex)); });
  return future.get();
}

}  // namespace tagcrawl

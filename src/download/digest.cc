#include "download/digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "text/text.h"

namespace tagcrawl {

namespace {

// Looked up once: asking the providers for MD5 again for every picture costs more than
// hashing a small one.
const EVP_MD* md5() {
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return method;
}

// Two: one thread hashes about 600 MB/s, about what one event loop receives.
constexpr size_t kHashers = 2;

struct HashJob {
  Md5Digest* digest = nullptr;
  size_t* pending = nullptr;
  std::string bytes;                          // to take in
  std::function<void(std::string)> finished;  // set: end the digest and hand it over
  std::function<void()> then;                 // set: run once the bytes before are in
};

struct Hasher {
  std::mutex mu;                 // guards jobs, queued, idle and every stream's pending count
  std::condition_variable work;  // signalled for an idle hashing thread
  std::condition_variable done;  // signalled when jobs are done: room, or a stream drained
  std::deque<HashJob> jobs;
  size_t queued = 0;  // bytes in jobs
  bool idle = false;
};

void hashLoop(Hasher& h) {
  for (;;) {
    HashJob job;
    {
      std::unique_lock<std::mutex> lock(h.mu);
      h.idle = true;
      h.work.wait(lock, [&] { return !h.jobs.empty(); });
      h.idle = false;
      job = std::move(h.jobs.front());
      h.jobs.pop_front();
    }
    std::string sum;
    if (!job.bytes.empty()) job.digest->add(job.bytes);
    if (job.finished) sum = job.digest->hex();
    {
      std::lock_guard<std::mutex> lock(h.mu);
      h.queued -= job.bytes.size();
      --*job.pending;
    }
    h.done.notify_all();
    // The stream may be gone from here on: its owner learns from these that it is done.
    if (job.finished) job.finished(std::move(sum));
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

void handOver(Hasher& h, HashJob job) {
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(h.mu);
    if (!job.bytes.empty() && h.queued > 0 && h.queued + job.bytes.size() > kHashQueuedBytes) {
      if (h.idle) {  // too few bytes for a wake-up wait, but too many for this piece
        h.idle = false;
        h.work.notify_one();
      }
      h.done.wait(lock,
                  [&] { return h.queued == 0 || h.queued + job.bytes.size() <= kHashQueuedBytes; });
    }
    h.queued += job.bytes.size();
    ++*job.pending;
    const bool marker = job.finished || job.then;
    h.jobs.push_back(std::move(job));
    wake = h.idle && (marker || h.queued >= kHashWakeBytes);
    if (wake) h.idle = false;
  }
  if (wake) h.work.notify_one();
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
  if (pending_ == 0) return;
  if (h.idle) {  // what waits may be too little for a wake-up of its own
    h.idle = false;
    h.work.notify_one();
  }
  h.done.wait(lock, [&] { return pending_ == 0; });
}

bool HashStream::start() {
  drain();
  return digest_.start();
}

void HashStream::add(std::string_view piece) {
  if (piece.empty()) return;
  HashJob job;
  job.digest = &digest_;
  job.pending = &pending_;
  job.bytes.assign(piece);
  handOver(hashers()[worker_], std::move(job));
}

void HashStream::finish(std::function<void(std::string)> then) {
  HashJob job;
  job.digest = &digest_;
  job.pending = &pending_;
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

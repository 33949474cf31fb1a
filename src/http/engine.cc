// The event loops behind client.h: each is a thread that owns, for the whole run, a libcurl
// multi handle, the easy handles it reuses and the GETs it runs with their redirect chains;
// only its own thread touches them. Other threads only hand it work, ask it to keep more
// connections and ask it to cancel, through the fields its mutex guards and
// curl_multi_wakeup; its load is an atomic count that anyone reads. Each turn of a loop ends
// with its staging buffer written out and is a Turn (turn.h): the `done` calls of a turn wake
// their readers once. The loop, the redirect chains and the hand-over work on the same records,
// so they stay in one file.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/client.h"
#include "http/hop.h"
#include "http/stage.h"
#include "http/target.h"
#include "http/trust.h"
#include "http/turn.h"
#include "report/fatal.h"

namespace tagcrawl::http {

namespace {

// Two loops: one is bound by a core when large pictures arrive; a third gains little.
constexpr size_t kLoops = 2;
// Descriptors kept back from the budget: standard streams, the listing's connection and name
// lookup, the loops' wake-up pairs, the download directory, files libc and OpenSSL open.
constexpr size_t kReservedDescriptors = 32;
// A transfer may hold its connection, its temporary file and a name lookup's socket pair.
constexpr size_t kDescriptorsPerTransfer = 4;
constexpr size_t kMaxBudget = 4096;
constexpr size_t kIdleHandlesKept = 256;
// Each loop's staging buffer (stage.h), chosen by the peak memory: with 256 KiB the two
// buffers took a run of 256 KiB pictures above curl's peak; 128 KiB stays below it, and was as
// fast as 64 KiB on those and 3 % faster on 8 MiB pictures.
constexpr size_t kStageBytes = size_t{128} << 10;

const char* env(const char* name) { return std::getenv(name); }

struct Job {
  std::string url;      // as asked for; errors name it
  std::string current;  // the address of the hop under way
  int redirects = 0;
  Sink sink;
  std::function<void(Outcome)> done;
  std::unique_ptr<Hop> hop;
};

struct Loop {
  CURLM* multi = nullptr;
  std::mutex mu;  // guards incoming, wakePending, cancelWanted, cancelDone, wantedMaxConnects
  std::condition_variable cv;  // signalled when a cancel has been carried out
  std::vector<std::unique_ptr<Job>> incoming;
  bool wakePending = false;  // a wake-up is on its way and the loop has not taken incoming yet
  uint64_t cancelWanted = 0;
  uint64_t cancelDone = 0;
  long wantedMaxConnects = 0;
  std::atomic<size_t> load{0};  // GETs handed to this loop and not done yet

  // Owned by the loop's thread.
  std::unordered_map<Job*, std::unique_ptr<Job>> active;
  std::vector<CURL*> idleHandles;
  long maxConnects = 0;
  Stage stage{kStageBytes};
};

struct Engine {
  // share, netrc, budget and perLoopConnections are written once by init() before the loops
  // start, then only read.
  CURLSH* share = nullptr;
  Netrc netrc;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  Loop loops[kLoops];
  size_t budget = 1;
  long perLoopConnections = 1;
  std::atomic<unsigned long long> receivedBytes{0};  // body bytes of final answers, as they came
};

// Never destroyed: the loops run until the process exits.
Engine& engine() {
  static Engine& e = *new Engine;
  return e;
}

// libcurl's callbacks: nothing may be thrown through them (see report/fatal.h).
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  try {
    static_cast<Engine*>(user)->shareLocks[data].lock();
  } catch (...) {
    endRunWith(thrownMessage());
  }
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Engine*>(user)->shareLocks[data].unlock();
}

CURL* takeHandle(Loop& loop) {
  if (loop.idleHandles.empty()) return curl_easy_init();
  CURL* h = loop.idleHandles.back();
  loop.idleHandles.pop_back();
  curl_easy_reset(h);
  return h;
}

void giveBack(Loop& loop, CURL* h) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (loop.idleHandles.size() < kIdleHandlesKept) {
    loop.idleHandles.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
}

void complete(Loop& loop, std::unique_ptr<Job> job, Outcome outcome) {
  job->done(std::move(outcome));
  loop.load.fetch_sub(1);
}

// Starts the hop to job->current, or completes the job when that address cannot be asked for.
void beginHop(Loop& loop, std::unique_ptr<Job> job) {
  Prepared target = prepareURL(job->current);
  if (!target.ok) {
    Outcome out = failedOutcome(Failure::kAddress, target.op, job->url, target.cause);
    complete(loop, std::move(job), std::move(out));
    return;
  }
  Engine& e = engine();
  if (std::string refusal = netrcRefusal(e.netrc, target.url); !refusal.empty()) {
    complete(loop, std::move(job), failedOutcome(Failure::kFatal, "Get", job->url, refusal));
    return;
  }
  CURL* h = takeHandle(loop);
  if (h == nullptr) {
    Outcome out =
        failedOutcome(Failure::kFatal, "Get", job->url, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    complete(loop, std::move(job), std::move(out));
    return;
  }
  job->hop = std::make_unique<Hop>();
  job->hop->sink = &job->sink;
  job->hop->netrc = &e.netrc;
  job->hop->receivedBytes = &e.receivedBytes;
  job->hop->stage = &loop.stage;
  setUpHop(*job->hop, h, e.share, target.url, chooseProxy(target.url, env), chooseNoProxy(env));
  curl_easy_setopt(h, CURLOPT_PRIVATE, job.get());
  curl_multi_add_handle(loop.multi, h);
  Job* key = job.get();
  loop.active.emplace(key, std::move(job));
}

void endHop(Loop& loop, CURL* h, CURLcode rc) {
  Job* key = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &key);
  auto it = loop.active.find(key);
  if (it == loop.active.end()) return;
  std::unique_ptr<Job> job = std::move(it->second);
  loop.active.erase(it);
  curl_multi_remove_handle(loop.multi, h);
  HopEnd end = finishHop(*job->hop, rc, job->url);
  giveBack(loop, h);
  job->hop.reset();
  if (!end.redirect) {
    complete(loop, std::move(job), std::move(end.outcome));
    return;
  }
  if (++job->redirects > kMaxRedirects) {
    Outcome out =
        failedOutcome(Failure::kAddress, "Get", job->url,
                      "stopped after " + std::to_string(kMaxRedirects + 1) + " redirects");
    complete(loop, std::move(job), std::move(out));
    return;
  }
  std::string next, cause;
  if (!resolveRedirect(job->current, end.location, &next, &cause)) {
    Outcome out = failedOutcome(Failure::kAddress, "Get", job->url, cause);
    complete(loop, std::move(job), std::move(out));
    return;
  }
  job->current = std::move(next);
  beginHop(loop, std::move(job));
}

void cancelEverything(Loop& loop, std::vector<std::unique_ptr<Job>>& arrived) {
  Outcome cancelled;
  cancelled.cancelled = true;
  cancelled.failure = Failure::kTransient;
  cancelled.cause = "cancelled";
  for (auto& [key, job] : loop.active) {
    CURL* h = job->hop->handle;
    curl_multi_remove_handle(loop.multi, h);
    giveBack(loop, h);
    job->hop.reset();
    complete(loop, std::move(job), cancelled);
  }
  loop.active.clear();
  for (auto& job : arrived) complete(loop, std::move(job), cancelled);
  arrived.clear();
}

// Stops every transfer whose bytes the stage held and its sink refused, once libcurl's own ends
// are handled: it ends as if it had refused a piece of its own.
void stopRefused(Loop& loop) {
  std::vector<CURL*> refused;
  for (auto& [key, job] : loop.active) {
    if (job->hop->staged.failed) refused.push_back(job->hop->handle);
  }
  for (CURL* h : refused) endHop(loop, h, CURLE_WRITE_ERROR);
}

// One turn of the loop: the hand-over, libcurl's work on every transfer, and the ends of those
// that ended, every answer of the turn reaching its reader in one wake-up.
void runTurn(Loop& loop) {
  Turn turn;
  std::vector<std::unique_ptr<Job>> arrived;
  bool cancel = false;
  long maxConnects = 0;
  {
    std::lock_guard<std::mutex> lock(loop.mu);
    arrived.swap(loop.incoming);
    loop.wakePending = false;
    cancel = loop.cancelDone != loop.cancelWanted;
    maxConnects = loop.wantedMaxConnects;
  }
  if (maxConnects != loop.maxConnects) {
    loop.maxConnects = maxConnects;
    curl_multi_setopt(loop.multi, CURLMOPT_MAXCONNECTS, maxConnects);
  }
  if (cancel) {
    cancelEverything(loop, arrived);
    std::lock_guard<std::mutex> lock(loop.mu);
    loop.cancelDone = loop.cancelWanted;
    loop.cv.notify_all();
  }
  for (auto& job : arrived) beginHop(loop, std::move(job));
  int running = 0;
  curl_multi_perform(loop.multi, &running);
  loop.stage.flush();
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(loop.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) endHop(loop, msg->easy_handle, msg->data.result);
  }
  if (loop.stage.takeFailures() > 0) stopRefused(loop);
}

void runLoop(Loop& loop) {
  for (;;) {
    runTurn(loop);
    curl_multi_poll(loop.multi, nullptr, 0, 1000, nullptr);
  }
}

// Raises the soft limit on open files to the hard one and derives the transfer budget.
size_t descriptorBudget() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  rlim_t soft = limit.rlim_cur;
  if (soft == RLIM_INFINITY) return kMaxBudget;
  if (soft <= kReservedDescriptors + kDescriptorsPerTransfer) return 1;
  return std::min<size_t>(kMaxBudget, (soft - kReservedDescriptors) / kDescriptorsPerTransfer);
}

}  // namespace

std::string init(const std::string& credentials) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  loadTrust(env);
  Engine& e = engine();
  e.netrc = findNetrc(credentials);
  e.share = curl_share_init();
  curl_share_setopt(e.share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(e.share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(e.share, CURLSHOPT_USERDATA, &e);
  curl_share_setopt(e.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(e.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  e.budget = descriptorBudget();
  e.perLoopConnections = static_cast<long>(std::max<size_t>(1, e.budget / kLoops));
  for (Loop& loop : e.loops) {
    loop.multi = curl_multi_init();
    curl_multi_setopt(loop.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(loop.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, e.perLoopConnections);
    loop.wantedMaxConnects = std::min<long>(e.perLoopConnections, 16);
    if (std::string cause = startThread([&loop] { runLoop(loop); }); !cause.empty()) {
      return cause;
    }
  }
  return {};
}

void startGet(std::string url, Sink sink, std::function<void(Outcome)> done) {
  Engine& e = engine();
  Loop* loop = &e.loops[0];  // ties go to the first, so the listing keeps its connection
  for (Loop& l : e.loops) {
    if (l.load.load() < loop->load.load()) loop = &l;
  }
  auto job = std::make_unique<Job>();
  job->current = url;
  job->url = std::move(url);
  job->sink = std::move(sink);
  job->done = std::move(done);
  loop->load.fetch_add(1);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(loop->mu);
    loop->incoming.push_back(std::move(job));
    wake = !loop->wakePending;  // one wake-up serves every GET handed over before it is seen
    loop->wakePending = true;
  }
  if (wake) curl_multi_wakeup(loop->multi);
}

Outcome get(const std::string& url, Sink sink) {
  // Shared with the callback, which may still be inside set_value when get() returns.
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  startGet(url, std::move(sink), [promise](Outcome o) { promise->set_value(std::move(o)); });
  return future.get();
}

void cancelAll() {
  Engine& e = engine();
  uint64_t wanted[kLoops];
  for (size_t i = 0; i < kLoops; ++i) {
    std::lock_guard<std::mutex> lock(e.loops[i].mu);
    wanted[i] = ++e.loops[i].cancelWanted;
  }
  for (size_t i = 0; i < kLoops; ++i) {
    Loop& loop = e.loops[i];
    curl_multi_wakeup(loop.multi);
    std::unique_lock<std::mutex> lock(loop.mu);
    loop.cv.wait(lock, [&] { return loop.cancelDone >= wanted[i]; });
  }
}

size_t transferBudget() { return engine().budget; }

void expectTransfers(size_t count) {
  Engine& e = engine();
  long wanted = std::min<long>(e.perLoopConnections, static_cast<long>(2 * count));
  for (Loop& loop : e.loops) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(loop.mu);
      if (wanted > loop.wantedMaxConnects) {
        loop.wantedMaxConnects = wanted;
        changed = true;
      }
    }
    if (changed) curl_multi_wakeup(loop.multi);
  }
}

bool hasCredentials() { return !engine().netrc.file.empty(); }

unsigned long long bytesReceived() {
  return engine().receivedBytes.load(std::memory_order_relaxed);
}

}  // namespace tagcrawl::http

#include "http/client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "http/target.h"

namespace tagcrawl::http {
namespace {

constexpr int kMaxRedirectAnswers = 10;  // the 10th redirect answer in a row is an error
constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kStallSeconds = 60;
constexpr size_t kMaxIdleHandles = 512;
constexpr char kUserAgent[] = "tagcrawl/" TAGCRAWL_VERSION;
constexpr char kAcceptEncoding[] = "gzip, deflate";  // what BodyDecoder decodes

// DNS answers and TLS sessions are shared between all handles; the connection cache is not,
// because sharing it is not thread-safe in libcurl 7.88. Each handle keeps its own idle
// connections instead, and the pool hands handles out again, so connections are reused.
// A pooled handle and the origin (with its proxy) whose connection it last used.
struct IdleHandle {
  CURL* handle;
  std::string origin;
};

struct Client {
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  std::mutex poolMutex;                        // guards idle
  std::vector<IdleHandle> idle;                // most recently returned last
};

// Never destroyed: threads may still be inside a request when the process exits.
Client& client() {
  static Client& c = *new Client;
  return c;
}

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client*>(user)->shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<Client*>(user)->shareLocks[data].unlock();
}

// "scheme://authority" of a prepared address, plus the proxy it goes through: requests with
// the same key can share a connection.
std::string connectionKey(const std::string& url, const std::string& proxy) {
  size_t start = url.find("://");
  size_t end = start == std::string::npos ? url.size() : url.find_first_of("/?", start + 3);
  return url.substr(0, end) + " " + proxy;
}

// Takes the handle that last talked to the same origin, since each handle keeps its own idle
// connections; with none idle for that origin a new handle is cheaper than one whose
// connections lead elsewhere (taking it would also cost that origin its warm connection).
CURL* takeHandle(const std::string& key) {
  Client& c = client();
  {
    std::lock_guard<std::mutex> lock(c.poolMutex);
    for (auto it = c.idle.rbegin(); it != c.idle.rend(); ++it) {
      if (it->origin != key) continue;
      CURL* h = it->handle;
      c.idle.erase(std::next(it).base());
      curl_easy_reset(h);
      return h;
    }
  }
  return curl_easy_init();
}

void giveBack(CURL* h, std::string key) {
  Client& c = client();
  CURL* oldest = nullptr;
  {
    std::lock_guard<std::mutex> lock(c.poolMutex);
    c.idle.push_back({h, std::move(key)});
    if (c.idle.size() > kMaxIdleHandles) {
      oldest = c.idle.front().handle;
      c.idle.erase(c.idle.begin());
    }
  }
  if (oldest != nullptr) curl_easy_cleanup(oldest);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The raw value of the last answer's header `name`, or "" when absent. CONNECT answers and
// 1xx answers are not the last answer, so their headers are never seen here.
std::string header(CURL* h, const char* name) {
  curl_header* hd = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hd) != CURLHE_OK || !hd->value) return {};
  // libcurl 7.88 leaves the line's "\r" as the value of an empty header ("Location: \r\n").
  std::string value = hd->value;
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                            value.back() == ' ' || value.back() == '\t')) {
    value.pop_back();
  }
  return value;
}

long originPort(const std::string& url) {
  long port = 0;
  CURLU* u = curl_url();
  char* text = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    port = std::atol(text);
  }
  curl_free(text);
  curl_url_cleanup(u);
  return port;
}

const char* env(const char* name) { return std::getenv(name); }

// Decodes a compressed body. libcurl 7.88 takes a gzip or deflate stream that stops short of
// its end as a whole body, so a picture cut that way would be stored as if whole; decoding here
// tells a complete stream from a cut one.
class BodyDecoder {
 public:
  BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder() {
    if (active_) inflateEnd(&z_);
  }

  // Takes the answer's Content-Encoding; false (with `error`) for one that was not offered.
  bool start(std::string encoding, std::string* error) {
    for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (encoding.empty() || encoding == "identity") return true;
    if (encoding == "gzip" || encoding == "x-gzip") {
      windowBits_ = 16 + MAX_WBITS;
    } else if (encoding == "deflate") {
      windowBits_ = 0;  // zlib-wrapped or raw, told by the first two bytes
    } else {
      *error = "unsupported Content-Encoding \"" + encoding + "\"";
      return false;
    }
    coded_ = true;
    return true;
  }

  // Hands the decoded form of `in` to `out`. False on corrupt data (with `error`) or when `out`
  // refuses a piece (`error` left empty).
  template <typename Out>
  bool feed(std::string_view in, Out&& out, std::string* error) {
    if (!coded_) return out(in);
    if (ended_) return true;  // bytes after the end of the stream are not part of the body
    pending_.append(in);
    if (!active_) {
      if (windowBits_ == 0 && pending_.size() < 2) return true;
      if (windowBits_ == 0) {
        unsigned b0 = static_cast<unsigned char>(pending_[0]);
        unsigned b1 = static_cast<unsigned char>(pending_[1]);
        windowBits_ = (b0 & 0x0f) == 8 && (b0 * 256 + b1) % 31 == 0 ? MAX_WBITS : -MAX_WBITS;
      }
      if (inflateInit2(&z_, windowBits_) != Z_OK) {
        *error = "cannot start decoding the body";
        return false;
      }
      active_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(pending_.data());
    z_.avail_in = static_cast<uInt>(pending_.size());
    unsigned char buffer[64 * 1024];
    for (;;) {
      z_.next_out = buffer;
      z_.avail_out = sizeof buffer;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        *error = std::string("decoding the body: ") + (z_.msg ? z_.msg : "corrupt data");
        return false;
      }
      size_t produced = sizeof buffer - z_.avail_out;
      if (produced > 0 &&
          !out(std::string_view(reinterpret_cast<char*>(buffer), produced))) {
        return false;
      }
      if (rc == Z_STREAM_END && windowBits_ > 16 && z_.avail_in > 0) {
        inflateReset(&z_);  // gzip bodies may hold several members, one after the other
        continue;
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (z_.avail_out != 0) break;  // all output of this input is out; more needs more input
    }
    pending_.clear();
    return true;
  }

  // Whether the body ended where its encoding says (an empty body counts as whole).
  bool whole() const { return !coded_ || ended_ || (!active_ && pending_.empty()); }

 private:
  bool coded_ = false;
  bool active_ = false;
  bool ended_ = false;
  int windowBits_ = 0;
  std::string pending_;
  z_stream z_{};
};

// One request/answer exchange on one hop.
struct Hop {
  CURL* handle = nullptr;
  const Sink* sink = nullptr;
  bool https = false;
  bool tunnel = false;  // https with a proxy set: CONNECT may come before the handshake
  long port = 0;        // the origin's port, to tell a proxy connection from a direct one
  bool decided = false;
  bool discard = false;  // a redirect answer, whose body nobody reads
  bool begun = false;
  bool stoppedBySink = false;
  bool handshakeTimedOut = false;
  std::chrono::steady_clock::time_point handshakeStart{};
  Response response;
  bool decoding = false;    // the decoder has seen the answer's Content-Encoding
  BodyDecoder decoder;
  std::string bodyError;    // the body could not be decoded
};

// Settles, once the answer's headers are in, whether it is a redirect to follow or the
// answer the sink receives, and starts the sink on the latter.
bool decide(Hop& hop) {
  if (hop.decided) return true;
  hop.decided = true;
  curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &hop.response.status);
  if (isRedirect(hop.response.status) && !header(hop.handle, "Location").empty()) {
    hop.discard = true;
    return true;
  }
  hop.response.retryAfter = header(hop.handle, "Retry-After");
  hop.begun = true;
  if (!hop.sink->begin(hop.response)) {
    hop.stoppedBySink = true;
    return false;
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t n = size * count;
  if (!decide(hop)) return 0;
  if (hop.discard || n == 0) return n;
  if (!hop.decoding) {
    hop.decoding = true;
    if (!hop.decoder.start(header(hop.handle, "Content-Encoding"), &hop.bodyError)) return 0;
  }
  auto write = [&hop](std::string_view piece) { return hop.sink->write(piece); };
  if (!hop.decoder.feed(std::string_view(data, n), write, &hop.bodyError)) {
    if (hop.bodyError.empty()) hop.stoppedBySink = true;
    return 0;
  }
  return n;
}

// libcurl has no limit of its own for the TLS handshake; this keeps one. The handshake runs
// from the moment a TCP connection stands (and, through a proxy, the tunnel is granted) until
// the request can go out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  if (!hop.https) return 0;
  long port = 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(hop.handle, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(hop.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  bool handshaking = port != 0 && pretransfer == 0;
  if (handshaking && hop.tunnel) {
    // Waiting for the proxy's CONNECT answer is not the handshake. NO_PROXY may have sent the
    // request direct, though, and then the connection is to the origin's port.
    long connectCode = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 0 && port != hop.port) handshaking = false;
  }
  if (!handshaking) return 0;
  auto now = std::chrono::steady_clock::now();
  if (hop.handshakeStart == std::chrono::steady_clock::time_point{}) {
    hop.handshakeStart = now;
  } else if (now - hop.handshakeStart > kHandshakeLimit) {
    hop.handshakeTimedOut = true;
    return 1;
  }
  return 0;
}

Outcome failed(const std::string& op, const std::string& url, const std::string& cause) {
  Outcome out;
  out.error = op + " \"" + url + "\": " + cause;
  return out;
}

void setOptions(CURL* h, const std::string& url, const std::string& proxy,
                const std::string& noProxy, Hop& hop, char* errors) {
  curl_easy_setopt(h, CURLOPT_SHARE, client().share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // BodyDecoder does it
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  // Like other OpenSSL-based tools, these replace the system's roots; setting only one of
  // CAINFO and CAPATH would leave the other default in use.
  const char* file = env("SSL_CERT_FILE");
  const char* dir = env("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir)) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file && *file ? file : nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, dir && *dir ? dir : nullptr);
  }
}

}  // namespace

void init() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Client& c = client();
  c.share = curl_share_init();
  curl_share_setopt(c.share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(c.share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(c.share, CURLSHOPT_USERDATA, &c);
  curl_share_setopt(c.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(c.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Outcome get(const std::string& url, const Sink& sink) {
  std::string current = url;
  for (int redirects = 0;;) {
    Prepared target = prepareURL(current);
    if (!target.ok) return failed(target.op, url, target.cause);
    std::string proxy = chooseProxy(target.url, env);
    std::string noProxy = chooseNoProxy(env);

    std::string key = connectionKey(target.url, proxy);
    CURL* h = takeHandle(key);
    if (!h) return failed("Get", url, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    Hop hop;
    hop.handle = h;
    hop.sink = &sink;
    hop.https = target.url.starts_with("https:");
    hop.tunnel = hop.https && !proxy.empty();
    if (hop.tunnel) hop.port = originPort(target.url);
    char errors[CURL_ERROR_SIZE] = "";
    setOptions(h, target.url, proxy, noProxy, hop, errors);
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) decide(hop);  // an answer without a body never reached onBody
    std::string location = hop.discard ? header(h, "Location") : std::string();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    giveBack(h, std::move(key));

    if (hop.stoppedBySink) {
      Outcome out;
      out.stoppedBySink = true;
      out.response = hop.response;
      return out;
    }
    if (rc == CURLE_OK && !hop.discard && !hop.decoder.whole()) {
      hop.bodyError = "compressed body ends before its end of stream";
    }
    if (!hop.bodyError.empty()) return failed("Get", url, hop.bodyError);
    if (rc != CURLE_OK) {
      std::string cause = hop.handshakeTimedOut ? "TLS handshake timeout"
                          : *errors             ? errors
                                                : curl_easy_strerror(rc);
      return failed("Get", url, cause);
    }
    if (!hop.discard) {
      Outcome out;
      out.ok = true;
      out.response = hop.response;
      return out;
    }
    if (++redirects == kMaxRedirectAnswers) {
      return failed("Get", url, "stopped after 10 redirects");
    }
    std::string next, cause;
    if (!resolveRedirect(current, location, &next, &cause)) return failed("Get", url, cause);
    current = std::move(next);
  }
}

}  // namespace tagcrawl::http

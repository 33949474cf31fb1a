#include "http/hop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/trust.h"
#include "report/fatal.h"
#include "text/text.h"

namespace tagcrawl::http {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kLowSpeedBytes = 1024;  // a transfer slower than this for kStallSeconds fails
constexpr long kStallSeconds = 60;
constexpr char kUserAgent[] = "tagcrawl/" TAGCRAWL_VERSION;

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
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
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
  hop.response.etag = header(hop.handle, "ETag");
  hop.response.lastModified = header(hop.handle, "Last-Modified");
  hop.response.contentRange = header(hop.handle, "Content-Range");
  hop.response.contentEncoding = header(hop.handle, "Content-Encoding");
  hop.response.browserCheck = asksBrowserCheck(header(hop.handle, "cf-mitigated"));
  if (noContentCoding(hop.response.contentEncoding)) {
    curl_off_t length = -1;
    curl_easy_getinfo(hop.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    hop.response.contentLength = length;
  }
  if (!hop.sink->begin(hop.response)) {
    hop.stoppedBySink = true;
    return false;
  }
  return true;
}

size_t takeBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t n = size * count;
  if (hop.staged.failed) return 0;  // the stage's write of its bytes failed: it stops
  if (!decide(hop)) return 0;
  if (hop.discard || n == 0) return n;
  hop.receivedBytes->fetch_add(n, std::memory_order_relaxed);
  if (!hop.decoding) {
    hop.decoding = true;
    if (!hop.decoder.start(hop.response.contentEncoding, &hop.bodyError)) return 0;
  }
  const auto& out = hop.stage != nullptr ? hop.toStage : hop.sink->write;
  if (!hop.decoder.feed(std::string_view(data, n), out, &hop.bodyError)) {
    if (hop.bodyError.empty()) hop.stoppedBySink = true;
    return 0;
  }
  return n;
}

// libcurl's write callback. Nothing may be thrown through libcurl: what the sink throws (an
// allocation that fails) ends the run here (see report/fatal.h).
size_t onBody(char* data, size_t size, size_t count, void* user) {
  try {
    return takeBody(data, size, count, user);
  } catch (...) {
    endRunWith(thrownMessage());
  }
}

// libcurl has no limit of its own for the TLS handshake; this keeps one. The handshake runs
// from the moment a TCP connection stands (and, through a proxy, the tunnel is granted) until
// the request can go out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  if (!hop.https || hop.handshakeDone) return 0;
  long port = 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(hop.handle, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(hop.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer != 0) {
    hop.handshakeDone = true;  // the request is out: nothing more to watch on this hop
    return 0;
  }
  bool handshaking = port != 0;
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

// Opens the connection's socket ourselves, so that running out of descriptors is told apart
// from a server that cannot be reached (libcurl reports both as "Couldn't connect").
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  Hop& hop = *static_cast<Hop*>(user);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    hop.socketError = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// The cause that the netrc file `file`, which cannot be read, gives every https hop.
std::string credentialsCause(const std::string& file, const std::string& reason) {
  return "cannot read the credentials in \"" + file + "\": " + reason;
}

}  // namespace

Netrc findNetrc(const std::string& path) {
  Netrc netrc;
  if (path.empty()) return netrc;
  // Opened without reading: a pipe (NETRC=<(...)) keeps its bytes for libcurl, and a FIFO
  // that nobody writes does not hold up the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  int error = fd < 0 ? errno : 0;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (fd >= 0) ::close(fd);
  if (error == ENOENT || error == ENOTDIR) return netrc;  // no such file: no credentials
  netrc.file = path;
  if (error != 0) netrc.cause = credentialsCause(path, std::strerror(error));
  return netrc;
}

std::string netrcRefusal(const Netrc& netrc, const std::string& url) {
  return url.starts_with("https:") ? netrc.cause : std::string();
}

Outcome failedOutcome(Failure failure, const std::string& op, const std::string& url,
                      const std::string& cause) {
  Outcome out;
  out.failure = failure;
  out.cause = cause;
  out.error = op + " \"" + url + "\": " + cause;
  return out;
}

namespace {

// What the request goes to and how: the address, the protocols it may use, the proxy, the
// coding and HTTP version asked for, and the limits on connecting and on stalling.
void setRequest(CURL* h, CURLSH* share, const std::string& url, const std::string& proxy,
                const std::string& noProxy, bool https) {
  curl_easy_setopt(h, CURLOPT_SHARE, share);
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
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over https, wait for a connection that can multiplex: the wait ends with the handshake.
  // Over plain http nothing can be multiplexed, and waiting would hold every other transfer
  // to the host until a first answer arrives.
  if (https) curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
}

// The hop's own callbacks: its body, its progress (the handshake's limit) and its sockets.
void setCallbacks(Hop& hop, CURL* h) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, hop.errors);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
}

// The sink's request headers, all of them or none: a Range without its If-Range could append
// another file's bytes.
void setHeaders(Hop& hop, CURL* h) {
  for (const std::string& line : hop.sink->headers) {
    curl_slist* more = curl_slist_append(hop.headers, line.c_str());
    if (more == nullptr) {
      curl_slist_free_all(hop.headers);
      hop.headers = nullptr;
      break;
    }
    hop.headers = more;
  }
  if (hop.headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hop.headers);
}

// Credentials go out over TLS only, and only to the host the file names for them (or all
// hosts, for its default entry): libcurl matches each hop's host anew.
void setCredentials(Hop& hop, CURL* h) {
  hop.usesNetrc = hop.https && !hop.netrc->file.empty();
  if (hop.usesNetrc) {
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    curl_easy_setopt(h, CURLOPT_NETRC_FILE, hop.netrc->file.c_str());
  }
}

}  // namespace

void setUpHop(Hop& hop, CURL* h, CURLSH* share, const std::string& url, const std::string& proxy,
              const std::string& noProxy) {
  hop.handle = h;
  if (hop.stage != nullptr) {
    hop.staged.write = &hop.sink->write;
    hop.toStage = [&hop](std::string_view piece) { return hop.stage->put(hop.staged, piece); };
  }
  hop.https = url.starts_with("https:");
  hop.tunnel = hop.https && !proxy.empty();
  if (hop.tunnel) hop.port = originPort(url);
  setRequest(h, share, url, proxy, noProxy, hop.https);
  setCallbacks(hop, h);
  useTrust(h);
  setHeaders(hop, h);
  setCredentials(hop, h);
}

HopEnd finishHop(Hop& hop, CURLcode rc, const std::string& url) {
  HopEnd end;
  if (rc == CURLE_OK) decide(hop);  // an answer without a body never reached onBody
  if (hop.stoppedBySink || hop.staged.failed) {
    end.outcome.stoppedBySink = true;
    end.outcome.response = hop.response;
    return end;
  }
  if (rc == CURLE_OK && !hop.discard && !hop.decoder.whole()) {
    hop.bodyError = "compressed body ends before its end of stream";
  }
  if (!hop.bodyError.empty()) {
    end.outcome = failedOutcome(Failure::kTransient, "Get", url, hop.bodyError);
    return end;
  }
  if (rc != CURLE_OK) {
    HopFailure failed = hopFailure(hop, rc, trustError());
    end.outcome = failedOutcome(failed.failure, "Get", url, failed.cause);
    return end;
  }
  if (hop.discard) {
    end.redirect = true;
    end.location = header(hop.handle, "Location");
    return end;
  }
  end.outcome.ok = true;
  end.outcome.response = hop.response;
  return end;
}

bool asksBrowserCheck(std::string_view value) {
  return equalsIgnoringAsciiCase(value, "challenge");
}

std::string refusalCause(long status, bool browserCheck) {
  std::string cause = "status " + std::to_string(status);
  if (browserCheck) cause += ": the site asks for a browser check (cf-mitigated: challenge)";
  return cause;
}

Failure classify(int curlCode) {
  switch (curlCode) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_URL_MALFORMAT:
      return Failure::kAddress;
    case CURLE_NOT_BUILT_IN:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::kFatal;
    // Addresses and schemes are checked before libcurl sees them, so what libcurl reports as
    // an unsupported protocol is a server's answer it cannot read (HTTP/0.9, a bad version):
    // a transient failure like any other bad answer.
    case CURLE_UNSUPPORTED_PROTOCOL:
    default:
      return Failure::kTransient;
  }
}

HopFailure hopFailure(const Hop& hop, CURLcode rc, const std::string& trust) {
  HopFailure failed;
  failed.failure = classify(rc);
  failed.cause = hop.handshakeTimedOut ? "TLS handshake timeout"
                 : *hop.errors         ? hop.errors
                                       : curl_easy_strerror(rc);
  if (hop.usesNetrc && rc == CURLE_READ_ERROR && std::strstr(hop.errors, "netrc") != nullptr) {
    failed.failure = Failure::kFatal;
    failed.cause = credentialsCause(hop.netrc->file, failed.cause);
  } else if (hop.socketError == EMFILE || hop.socketError == ENFILE) {
    failed.failure = Failure::kFatal;
    failed.cause = std::string("opening a connection: ") + std::strerror(hop.socketError);
  } else if (rc == CURLE_SSL_CACERT_BADFILE && !trust.empty()) {
    failed.cause = trust;
  }
  return failed;
}

}  // namespace tagcrawl::http

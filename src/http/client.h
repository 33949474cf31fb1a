// The process-wide HTTP client over libcurl: GET only, safe for concurrent requests from any
// number of threads. Idle connections are kept in a pool of easy handles and reused across
// requests; DNS answers and TLS sessions are shared. Redirects (301, 302, 303, 307, 308 with a
// Location) are followed by our own loop, at most 9 in a row; the proxy is chosen again on each
// hop from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case winning over lower case). Only http
// and https are fetched. Certificates are verified against the system roots, or against
// SSL_CERT_FILE / SSL_CERT_DIR when either is set. Connection set-up is limited to 30 s, the TLS
// handshake to 10 s, and a transfer fails after 60 s without data. Compressed bodies arrive
// decoded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tagcrawl::http {

struct Response {
  long status = 0;
  std::string retryAfter;  // the final answer's Retry-After header, empty when absent
};

// Receives the final answer (redirect answers never reach it).
struct Sink {
  // Called once, when the final answer's headers are in and before any body byte (also when
  // the body is empty). Returning false stops the transfer there.
  std::function<bool(const Response&)> begin;
  // Called with each piece of the decoded body. Returning false stops the transfer.
  std::function<bool(std::string_view piece)> write;
};

struct Outcome {
  bool ok = false;             // an answer came and its whole body went to the sink
  bool stoppedBySink = false;  // the sink returned false; `error` is then empty
  std::string error;           // "Get \"URL\": cause" or "parse \"URL\": cause"
  Response response;
};

// Sets libcurl up. Call once from main before any thread starts.
void init();

// One GET of `url` with the given sink. Thread-safe.
Outcome get(const std::string& url, const Sink& sink);

}  // namespace tagcrawl::http

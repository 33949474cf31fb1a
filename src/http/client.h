// The process-wide HTTP client over libcurl: GET only. Transfers run on a small fixed number
// of event loops, each a thread driving its own libcurl multi handle for the whole run, so
// connections stay open across pages and any number of transfers share a few threads. DNS
// answers and TLS sessions are shared between the loops; connections are not. HTTP/2 is used
// when a server offers it, the transfers of one loop to one host sharing one connection.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed by our own chain, at most
// kMaxRedirects in a row; the proxy is chosen again on each hop from HTTPS_PROXY / HTTP_PROXY /
// NO_PROXY (upper case winning over lower case). Only http and https are fetched.
// Certificates are verified against one store built at start (see trust.h). Requests over
// https carry the credentials that the netrc file named at init gives for their host;
// a missing file gives none, one that cannot be read is fatal. Connection set-up
// is limited to 30 s, the TLS handshake to 10 s, and a transfer fails when it receives less
// than 1 KiB/s for 60 s. Compressed bodies arrive decoded.
//
// Descriptors are a budget: at start the soft limit on open files is raised to the hard one,
// and transferBudget() says how many transfers may hold a connection and a file at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tagcrawl::http {

inline constexpr int kMaxRedirects = 9;  // followed in a row; the next redirect answer fails

// The final answer's status and the headers its receiver acts on, each "" when absent.
struct Response {
  long status = 0;
  std::string retryAfter;
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::string contentEncoding;
  // The body's length as the Content-Length gives it, for an answer sent without a content
  // coding (whose decoded length it then is); -1 when absent or coded.
  long long contentLength = -1;
  // The answer carries "cf-mitigated: challenge": the CDN in front of the site answered in its
  // place and asks for a browser check, its body a page for a browser.
  bool browserCheck = false;
};

// Whether a "cf-mitigated" header of value `value` asks for a browser check: "challenge", in
// any letter case. Pure.
bool asksBrowserCheck(std::string_view value);

// A refusal's cause, for a message: "status 403", with ": the site asks for a browser check
// (cf-mitigated: challenge)" after it when the answer asked for one (`browserCheck`). Pure.
std::string refusalCause(long status, bool browserCheck);

// Whether an answer whose Content-Encoding is `contentEncoding` has no content coding, its body
// being the resource's bytes as they are: the header absent or empty, or "identity" in any
// letter case, spaces and tabs around the value aside. Pure (defined with the decoder).
bool noContentCoding(std::string_view contentEncoding);

// Receives the final answer (redirect answers never reach it). Called on an event loop.
struct Sink {
  // Called once, when the final answer's headers are in and before any body byte (also when
  // the body is empty). Returning false stops the transfer there.
  std::function<bool(const Response&)> begin;
  // Called with the decoded body in order, in runs of pieces that the event loop gathers while
  // they come one after another (see stage.h); a run is written before the transfer's end, or
  // that of any other transfer of the loop, is handled. Returning false stops the transfer.
  std::function<bool(std::string_view piece)> write;
  // Request headers sent on every hop of the GET, each a whole line without its end, such as
  // "Range: bytes=100-".
  std::vector<std::string> headers;
};

// How a request that did not deliver its answer failed.
enum class Failure {
  kNone,       // it did not fail
  kTransient,  // another attempt may pass: resets, stalls, cut bodies, lookups, ...
  kAddress,    // the address, or one its redirects lead to, cannot be asked for: malformed,
               // a scheme other than http and https, or past the redirect limit. Another
               // attempt cannot pass; whether that ends the run is the caller's to say
  kFatal,      // another attempt cannot pass, or must not be made, and nothing else can go
               // on: a certificate that does not verify, no descriptor left, no memory
};

struct Outcome {
  bool ok = false;             // an answer came and its whole body went to the sink
  bool stoppedBySink = false;  // the sink returned false; `error` is then empty
  bool cancelled = false;      // cancelAll() stopped it
  Failure failure = Failure::kNone;
  std::string cause;  // why it failed, e.g. "Recv failure: Connection reset by peer"
  std::string error;  // "Get \"URL\": cause" or "parse \"URL\": cause"
  Response response;
};

// Sets libcurl up, builds the certificate store, raises the open-file limit and starts the
// event loops; https requests carry the credentials that the netrc file `credentials` gives
// ("" for none). Call once from main, after signals are blocked: the only thread that may run
// before it is the signal thread, which calls no libcurl function (see main.cc). Returns "", or
// why an event loop cannot be started (see startThread): the client cannot be used then.
std::string init(const std::string& credentials);

// Starts one GET of `url`; returns at once. `done` runs exactly once, on an event loop, after
// the last call to the sink. The transfer runs on the loop with the fewest transfers.
void startGet(std::string url, Sink sink, std::function<void(Outcome)> done);

// One GET of `url`, waiting for its outcome. Thread-safe.
Outcome get(const std::string& url, Sink sink);

// Stops every transfer in flight at once; each one's `done` gets a cancelled outcome before
// this returns.
void cancelAll();

// How many transfers may be in progress at once within the descriptor budget, counting for
// each its connection, its file and a name lookup's descriptors. At least 1.
size_t transferBudget();

// Tells the loops how many pictures a page asks for, so that they keep that many idle
// connections (twice as many, within the budget) for the next page.
void expectTransfers(size_t count);

// Whether https requests may carry credentials: init found a netrc file.
bool hasCredentials();

// Bytes of final answers' bodies (a refusal's too, a redirect's not) received so far in this
// run, for progress figures: as they came, a compressed body counted before it is decoded.
unsigned long long bytesReceived();

// Whether a failure with this libcurl code may pass on another attempt. Pure.
Failure classify(int curlCode);

}  // namespace tagcrawl::http

// One request/answer exchange on one hop of a GET's redirect chain: the libcurl options for
// it, the callbacks that settle whether the answer is a redirect to follow or the final answer
// that the sink receives, and what the hop came to once libcurl is done with it. Used by the
// event loops only; a hop belongs to the loop that runs it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>

#include "http/body_decoder.h"
#include "http/client.h"
#include "http/stage.h"

namespace tagcrawl::http {

// The netrc file whose credentials https hops carry, as found at start.
struct Netrc {
  std::string file;  // "" for none
  // Why `file` cannot be read, the cause every https hop then fails with; "" when it can.
  std::string cause;
};

// Looks once for the netrc file at `path` ("" for none): `file` is `path` when it exists, ""
// when it does not. When it exists but cannot be read (no permission, a directory), `cause`
// says so and netrcRefusal then fails every https hop.
Netrc findNetrc(const std::string& path);

// For a hop to the prepared address `url`: "cannot read the credentials in \"FILE\": REASON"
// when it is an https hop and the netrc file cannot be read; "" otherwise.
std::string netrcRefusal(const Netrc& netrc, const std::string& url);

struct Hop {
  Hop() = default;
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() { curl_slist_free_all(headers); }

  CURL* handle = nullptr;
  // Set by the loop before setUpHop: the GET's sink, the run's netrc file and the count of body
  // bytes received in the run, which every hop adds to.
  const Sink* sink = nullptr;
  const Netrc* netrc = nullptr;
  std::atomic<unsigned long long>* receivedBytes = nullptr;
  // The loop's staging buffer, which gathers the body's pieces for the sink; nullptr for none.
  Stage* stage = nullptr;
  StageUser staged;                               // the hop's side of it: the sink's write
  std::function<bool(std::string_view)> toStage;  // hands a decoded piece to the stage
  bool https = false;
  bool tunnel = false;  // https with a proxy set: CONNECT may come before the handshake
  long port = 0;        // the origin's port, to tell a proxy connection from a direct one
  bool decided = false;
  bool discard = false;  // a redirect answer, whose body nobody reads
  bool stoppedBySink = false;
  bool handshakeTimedOut = false;
  bool handshakeDone = false;  // the request went out: the handshake limit no longer applies
  int socketError = 0;         // errno of a socket that could not be opened here
  bool usesNetrc = false;      // credentials may come from the netrc file
  std::chrono::steady_clock::time_point handshakeStart{};
  Response response;
  curl_slist* headers = nullptr;  // the sink's request headers for this hop; freed with the hop
  bool decoding = false;          // the decoder has seen the answer's Content-Encoding
  BodyDecoder decoder;
  std::string bodyError;  // the body could not be decoded
  char errors[CURL_ERROR_SIZE] = "";
};

// Sets every option of the easy handle `h` for one hop to the prepared address `url`, through
// `proxy` ("" for none) unless `noProxy` names the host, sharing what `share` shares. The
// handle must be fresh or reset.
void setUpHop(Hop& hop, CURL* h, CURLSH* share, const std::string& url, const std::string& proxy,
              const std::string& noProxy);

struct HopEnd {
  bool redirect = false;
  std::string location;  // for a redirect: the raw Location header
  Outcome outcome;       // otherwise: the GET's outcome; errors name `url`
};

// What the hop came to after libcurl finished it with `rc`; `url` is the address the GET was
// asked for, as its errors name it. A failure is hopFailure's, `trust` being trustError().
HopEnd finishHop(Hop& hop, CURLcode rc, const std::string& url);

struct HopFailure {
  Failure failure = Failure::kNone;
  std::string cause;
};

// Why `hop` failed, which libcurl ended with `rc` (not CURLE_OK): the code's class (classify)
// and libcurl's message for it, unless what the hop saw says more. A netrc file that libcurl
// could not read, and a socket refused for want of descriptors, are fatal whatever the code;
// a TLS handshake stopped at its limit says so; a certificate store that could not be built
// gives its own cause, `trust` (trustError()), to the code that its absence causes. Pure.
HopFailure hopFailure(const Hop& hop, CURLcode rc, const std::string& trust);

// An outcome that failed with `cause` before or between hops.
Outcome failedOutcome(Failure failure, const std::string& op, const std::string& url,
                      const std::string& cause);

}  // namespace tagcrawl::http

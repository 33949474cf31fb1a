/*
 * Checks the classes and messages that come out of a failed hop, a refused request and a netrc
 * file, without sending a request. The first test fills a Hop by hand from each row of a table and
 * passes it to hopFailure with a curl code and the certificate store's error. Several rows differ
 * from a neighbour in one input, which shows what decides the outcome. The last test puts real
 * files in a temporary directory, passes each path to findNetrc, and hands the Netrc it returns to
 * netrcRefusal.
 */
#include "http/hop.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "http/client.h"
#include "testing/files.h"

namespace tagcrawl::http {
namespace {

// Long for its table of cases, which a reader takes row by row; the steps are few.
TEST(HopFailureTest, WhatAFailedHopEndsWith) {
  const std::string reset = "Recv failure: Connection reset by peer";
  const std::string refused =
      "Failed to connect to h port 443 after 0 ms: Couldn't connect to server";
  const std::string unloaded = "cannot load trusted certificates from \"/h/ca.pem\": no file";
  // Designated initializers must follow the order of these members, so a new one has to be
  // declared where the rows will name it. Those with a default may be left out of a row.
  const struct {
    const char* name;
    CURLcode rc;
    std::string errors = "";  // libcurl's message in the hop's error buffer
    bool handshakeTimedOut = false;
    bool usesNetrc = false;  // the hop may take credentials from "/h/.netrc"
    // An errno value, 0 for none. EMFILE and ENFILE replace libcurl's message and make the failure
    // fatal; EAFNOSUPPORT changes neither.
    int socketError = 0;
    // Counts only together with CURLE_SSL_CACERT_BADFILE: the last row sets it beside a receive
    // error, and the cause stays libcurl's.
    std::string trust = "";  // why the certificate store could not be built
    Failure failure;
    std::string cause;
  } cases[] = {
      {.name = "a reset may pass",
       .rc = CURLE_RECV_ERROR,
       .errors = reset,
       .failure = Failure::kTransient,
       .cause = reset},
      {.name = "a malformed address cannot be asked for, told in libcurl's words for the code",
       .rc = CURLE_URL_MALFORMAT,
       .failure = Failure::kAddress,
       .cause = curl_easy_strerror(CURLE_URL_MALFORMAT)},
      {.name = "a certificate that does not verify is fatal",
       .rc = CURLE_PEER_FAILED_VERIFICATION,
       .errors = "SSL certificate problem: unable to get local issuer certificate",
       .failure = Failure::kFatal,
       .cause = "SSL certificate problem: unable to get local issuer certificate"},
      // Addresses are checked before libcurl sees them: this is an answer it cannot read.
      {.name = "an unsupported protocol may pass",
       .rc = CURLE_UNSUPPORTED_PROTOCOL,
       .errors = "Received HTTP/0.9 when not allowed",
       .failure = Failure::kTransient,
       .cause = "Received HTTP/0.9 when not allowed"},
      {.name = "a handshake stopped at its limit says so",
       .rc = CURLE_ABORTED_BY_CALLBACK,
       .errors = "Callback aborted",
       .handshakeTimedOut = true,
       .failure = Failure::kTransient,
       .cause = "TLS handshake timeout"},
      {.name = "a netrc file that libcurl cannot read is fatal, and named",
       .rc = CURLE_READ_ERROR,
       .errors = ".netrc parser error",
       .usesNetrc = true,
       .failure = Failure::kFatal,
       .cause = "cannot read the credentials in \"/h/.netrc\": .netrc parser error"},
      {.name = "only a read error is the netrc file's",
       .rc = CURLE_COULDNT_RESOLVE_HOST,
       .errors = "Could not resolve host: netrc",
       .usesNetrc = true,
       .failure = Failure::kTransient,
       .cause = "Could not resolve host: netrc"},
      {.name = "no descriptor left for a socket is fatal",
       .rc = CURLE_COULDNT_CONNECT,
       .errors = refused,
       .socketError = EMFILE,
       .failure = Failure::kFatal,
       .cause = "opening a connection: Too many open files"},
      {.name = "nor in the system",
       .rc = CURLE_COULDNT_CONNECT,
       .errors = refused,
       .socketError = ENFILE,
       .failure = Failure::kFatal,
       .cause = "opening a connection: Too many open files in system"},
      {.name = "a socket refused otherwise may pass",
       .rc = CURLE_COULDNT_CONNECT,
       .errors = refused,
       .socketError = EAFNOSUPPORT,
       .failure = Failure::kTransient,
       .cause = refused},
      {.name = "a certificate store that could not be built is the cause",
       .rc = CURLE_SSL_CACERT_BADFILE,
       .errors = "error setting certificate verify locations",
       .trust = unloaded,
       .failure = Failure::kFatal,
       .cause = unloaded},
      {.name = "with the store built, libcurl's cause",
       .rc = CURLE_SSL_CACERT_BADFILE,
       .errors = "error setting certificate verify locations",
       .failure = Failure::kFatal,
       .cause = "error setting certificate verify locations"},
      {.name = "the store is not the cause of a plain http hop's failure",
       .rc = CURLE_RECV_ERROR,
       .errors = reset,
       .trust = unloaded,
       .failure = Failure::kTransient,
       .cause = reset},
  };
  Netrc netrc;
  netrc.file = "/h/.netrc";
  for (const auto& c : cases) {
    Hop hop;
    // The "%s" keeps a percent sign in a message from being read as a format, and the size bounds
    // the copy to the buffer. A row without a message leaves the buffer empty, and the cause is
    // then curl_easy_strerror's text for the code.
    std::snprintf(hop.errors, sizeof hop.errors, "%s", c.errors.c_str());
    // Set for every row, so a netrc file being known is not enough to blame it: usesNetrc and the
    // curl code have to agree.
    hop.netrc = &netrc;
    hop.usesNetrc = c.usesNetrc;
    hop.handshakeTimedOut = c.handshakeTimedOut;
    hop.socketError = c.socketError;
    HopFailure failed = hopFailure(hop, c.rc, c.trust);
    EXPECT_EQ(failed.failure, c.failure) << c.name;
    EXPECT_EQ(failed.cause, c.cause) << c.name;
  }
}

TEST(RefusalCauseTest, ABrowserCheckIsNamedAfterTheStatus) {
  for (const char* value : {"challenge", "Challenge", "CHALLENGE"}) {
    EXPECT_TRUE(asksBrowserCheck(value)) << value;
  }
  // The whole value has to match: "challenged" only begins with the word, and "challenge, block"
  // only lists it first.
  for (const char* value : {"", "block", "challenged", "challenge, block"}) {
    EXPECT_FALSE(asksBrowserCheck(value)) << value;
  }
  EXPECT_EQ(refusalCause(503, false), "status 503");
  EXPECT_EQ(refusalCause(403, true),
            "status 403: the site asks for a browser check (cf-mitigated: challenge)");
}

using FindNetrcTest = TempDirTest;

TEST_F(FindNetrcTest, MissingIsNoneUnreadableRefusesHttpsHops) {
  std::ofstream(dir_ + "/netrc") << "machine h login a password b\n";
  // A directory exists but cannot be read as a file, even by root, whom permission bits would not
  // stop.
  ASSERT_EQ(::mkdir((dir_ + "/adir").c_str(), 0700), 0);
  static const struct {
    const char* path;    // below the temporary directory; "" for none at all
    bool found = false;  // the netrc file found is it
    const char* refusal = "";
  } cases[] = {
      {.path = ""},
      {.path = "/missing"},
      {.path = "/netrc/below-a-file"},  // no such file either
      {.path = "/netrc", .found = true},
      {.path = "/adir", .found = true, .refusal = "Is a directory"},
  };
  for (const auto& c : cases) {
    // The empty path must stay empty: with dir_ in front it would name the temporary directory
    // itself, which exists.
    std::string path = *c.path ? dir_ + c.path : "";
    Netrc netrc = findNetrc(path);
    // An unreadable file is still recorded as found, since the refusal has to name it.
    EXPECT_EQ(netrc.file, c.found ? path : "") << c.path;
    std::string want =
        *c.refusal ? "cannot read the credentials in \"" + path + "\": " + c.refusal : "";
    EXPECT_EQ(netrcRefusal(netrc, "https://h/x"), want) << c.path;
    // Holds for "/adir" too: the same Netrc that refuses the https address lets the http one pass.
    EXPECT_EQ(netrcRefusal(netrc, "http://h/x"), "") << c.path << ": credentials go over TLS only";
  }
}

}  // namespace
}  // namespace tagcrawl::http

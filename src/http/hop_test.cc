#include "http/hop.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "http/client.h"
#include "testing/files.h"

namespace tagcrawl::http {
namespace {

TEST(ClassifyTest, OnlyWhatAnotherAttemptCannotMendIsFinal) {
  static const struct {
    CURLcode code;
    Failure failure;
  } cases[] = {
      {.code = CURLE_OK, .failure = Failure::kNone},
      // The address or the certificate: the same again next time.
      {.code = CURLE_URL_MALFORMAT, .failure = Failure::kAddress},
      {.code = CURLE_PEER_FAILED_VERIFICATION, .failure = Failure::kFatal},
      {.code = CURLE_SSL_CACERT_BADFILE, .failure = Failure::kFatal},
      {.code = CURLE_SSL_CRL_BADFILE, .failure = Failure::kFatal},
      {.code = CURLE_SSL_ISSUER_ERROR, .failure = Failure::kFatal},
      {.code = CURLE_SSL_PINNEDPUBKEYNOTMATCH, .failure = Failure::kFatal},
      {.code = CURLE_SSL_INVALIDCERTSTATUS, .failure = Failure::kFatal},
      {.code = CURLE_NOT_BUILT_IN, .failure = Failure::kFatal},
      {.code = CURLE_FAILED_INIT, .failure = Failure::kFatal},
      {.code = CURLE_BAD_FUNCTION_ARGUMENT, .failure = Failure::kFatal},
      {.code = CURLE_UNKNOWN_OPTION, .failure = Failure::kFatal},
      // Resets, timeouts, stalls, cut or unreadable answers, lookups: another attempt may pass.
      {.code = CURLE_RECV_ERROR, .failure = Failure::kTransient},
      {.code = CURLE_SEND_ERROR, .failure = Failure::kTransient},
      {.code = CURLE_OPERATION_TIMEDOUT, .failure = Failure::kTransient},
      {.code = CURLE_PARTIAL_FILE, .failure = Failure::kTransient},
      {.code = CURLE_GOT_NOTHING, .failure = Failure::kTransient},
      {.code = CURLE_WEIRD_SERVER_REPLY, .failure = Failure::kTransient},
      {.code = CURLE_HTTP2, .failure = Failure::kTransient},
      {.code = CURLE_HTTP2_STREAM, .failure = Failure::kTransient},
      {.code = CURLE_COULDNT_CONNECT, .failure = Failure::kTransient},
      {.code = CURLE_COULDNT_RESOLVE_HOST, .failure = Failure::kTransient},
      {.code = CURLE_COULDNT_RESOLVE_PROXY, .failure = Failure::kTransient},
      {.code = CURLE_SSL_CONNECT_ERROR, .failure = Failure::kTransient},
      {.code = CURLE_ABORTED_BY_CALLBACK, .failure = Failure::kTransient},
      {.code = CURLE_WRITE_ERROR, .failure = Failure::kTransient},
      {.code = CURLE_READ_ERROR, .failure = Failure::kTransient},
      {.code = CURLE_BAD_CONTENT_ENCODING, .failure = Failure::kTransient},
      // The address is checked before libcurl sees it, so this is an answer it cannot read.
      {.code = CURLE_UNSUPPORTED_PROTOCOL, .failure = Failure::kTransient},
      {.code = CURLE_OUT_OF_MEMORY, .failure = Failure::kTransient},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.code), c.failure) << c.code << " " << curl_easy_strerror(c.code);
  }
}

using FindNetrcTest = TempDirTest;

TEST_F(FindNetrcTest, MissingIsNoneUnreadableRefusesHttpsHops) {
  std::ofstream(dir_ + "/netrc") << "machine h login a password b\n";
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
    std::string path = *c.path ? dir_ + c.path : "";
    Netrc netrc = findNetrc(path);
    EXPECT_EQ(netrc.file, c.found ? path : "") << c.path;
    std::string want =
        *c.refusal ? "cannot read the credentials in \"" + path + "\": " + c.refusal : "";
    EXPECT_EQ(netrcRefusal(netrc, "https://h/x"), want) << c.path;
    EXPECT_EQ(netrcRefusal(netrc, "http://h/x"), "") << c.path << ": credentials go over TLS only";
  }
}

}  // namespace
}  // namespace tagcrawl::http

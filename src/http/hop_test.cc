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
      {CURLE_OK, Failure::kNone},
      // The address, the redirect chain or the certificate: the same again next time.
      {CURLE_URL_MALFORMAT, Failure::kAddress},
      {CURLE_TOO_MANY_REDIRECTS, Failure::kAddress},
      {CURLE_PEER_FAILED_VERIFICATION, Failure::kFatal},
      {CURLE_SSL_CACERT_BADFILE, Failure::kFatal},
      {CURLE_SSL_CRL_BADFILE, Failure::kFatal},
      {CURLE_SSL_ISSUER_ERROR, Failure::kFatal},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Failure::kFatal},
      {CURLE_SSL_INVALIDCERTSTATUS, Failure::kFatal},
      {CURLE_NOT_BUILT_IN, Failure::kFatal},
      {CURLE_FAILED_INIT, Failure::kFatal},
      {CURLE_BAD_FUNCTION_ARGUMENT, Failure::kFatal},
      {CURLE_UNKNOWN_OPTION, Failure::kFatal},
      // Resets, timeouts, stalls, cut or unreadable answers, lookups: another attempt may pass.
      {CURLE_RECV_ERROR, Failure::kTransient},
      {CURLE_SEND_ERROR, Failure::kTransient},
      {CURLE_OPERATION_TIMEDOUT, Failure::kTransient},
      {CURLE_PARTIAL_FILE, Failure::kTransient},
      {CURLE_GOT_NOTHING, Failure::kTransient},
      {CURLE_WEIRD_SERVER_REPLY, Failure::kTransient},
      {CURLE_HTTP2, Failure::kTransient},
      {CURLE_HTTP2_STREAM, Failure::kTransient},
      {CURLE_COULDNT_CONNECT, Failure::kTransient},
      {CURLE_COULDNT_RESOLVE_HOST, Failure::kTransient},
      {CURLE_COULDNT_RESOLVE_PROXY, Failure::kTransient},
      {CURLE_SSL_CONNECT_ERROR, Failure::kTransient},
      {CURLE_ABORTED_BY_CALLBACK, Failure::kTransient},
      {CURLE_WRITE_ERROR, Failure::kTransient},
      {CURLE_READ_ERROR, Failure::kTransient},
      {CURLE_BAD_CONTENT_ENCODING, Failure::kTransient},
      // The address is checked before libcurl sees it, so this is an answer it cannot read.
      {CURLE_UNSUPPORTED_PROTOCOL, Failure::kTransient},
      {CURLE_OUT_OF_MEMORY, Failure::kTransient},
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
    const char* path;  // below the temporary directory; "" for none at all
    bool found;        // the netrc file found is it
    const char* refusal;
  } cases[] = {
      {"", false, ""},
      {"/missing", false, ""},
      {"/netrc/below-a-file", false, ""},  // no such file either
      {"/netrc", true, ""},
      {"/adir", true, "Is a directory"},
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

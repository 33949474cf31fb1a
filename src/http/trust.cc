/*
 * Builds one OpenSSL certificate store and lends it to the TLS contexts libcurl creates. loadTrust
 * leaves either `store` or `loadError` set, and useTrust registers onTLSContext, which attaches
 * the store. Without a store the callback returns an error, so a failed load stops TLS connections
 * instead of weakening their verification.
 */
#include "http/trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tagcrawl::http {
namespace {

// Written once by loadTrust, from init() before the event loops start, then only read.
X509_STORE* store = nullptr;
std::string loadError;

// Reports the oldest queued error of this thread and drops the rest, so they cannot be taken for
// the cause of a later failure.
std::string lastOpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

CURLcode onTLSContext(CURL*, void* sslctx, void*) {
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  // The context takes its own reference; freeing it leaves the shared store alive.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

bool nonEmpty(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

void loadTrust(const EnvLookup& env) {
  const char* file = env("SSL_CERT_FILE");
  const char* dir = env("SSL_CERT_DIR");
  if (!nonEmpty(file) && !nonEmpty(dir)) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    file = info->cainfo;
    dir = info->capath;
  } else {
    // With only SSL_CERT_FILE set, no directory is used: the built-in one does not fill the gap.
    file = nonEmpty(file) ? file : nullptr;
    dir = nonEmpty(dir) ? dir : nullptr;
  }
  X509_STORE* s = X509_STORE_new();
  if (s == nullptr) {
    loadError = "cannot make a certificate store: " + lastOpenSSLError();
    return;
  }
  if (nonEmpty(file) && X509_STORE_load_file(s, file) != 1) {
    loadError = std::string("cannot load trusted certificates from \"") + file +
                "\": " + lastOpenSSLError();
  } else if (nonEmpty(dir) && X509_STORE_load_path(s, dir) != 1) {
    loadError =
        std::string("cannot use the certificate directory \"") + dir + "\": " + lastOpenSSLError();
  }
  if (!loadError.empty()) {
    X509_STORE_free(s);
    return;
  }
  store = s;
}

const std::string& trustError() { return loadError; }

void useTrust(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onTLSContext);
}

}  // namespace tagcrawl::http

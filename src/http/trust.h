// The certificates that every TLS connection of the run verifies its server against, built
// once: the system's trusted roots (libcurl's built-in CA bundle and directory), or
// SSL_CERT_FILE and/or SSL_CERT_DIR in their place when either is set. Parsing a bundle of
// about 140 roots for each connection would cost more than a small picture's transfer.
#pragma once

#include <curl/curl.h>

#include <string>

#include "http/env_lookup.h"

namespace tagcrawl::http {

// Builds the store from the environment. Call once, before any request. A file or directory
// that cannot be loaded is remembered; every TLS connection then fails with trustError().
void loadTrust(const EnvLookup& env);

// Why the store could not be built, or "" when it could.
const std::string& trustError();

// Options for an easy handle: libcurl loads no CA file or directory of its own, and each new
// TLS context takes the shared store (reference-counted, never copied).
void useTrust(CURL* handle);

}  // namespace tagcrawl::http

// Pure address handling for the HTTP client: what is sent for an address, which proxy it
// goes through, and where a redirect leads.
#pragma once

#include <string>
#include <string_view>

#include "http/env_lookup.h"

namespace tagcrawl::http {

struct Prepared {
  bool ok = false;
  std::string url;    // what goes to libcurl: scheme, authority, encoded path, query as written
  std::string op;     // on failure: "parse" (malformed address) or "Get" (e.g. unsupported scheme)
  std::string cause;  // on failure: why
};

// The scheme that `url` starts with as RFC 3986 writes it (a letter, then letters, digits, '+',
// '-', '.', up to the first ':'), as written, or "" when it starts with none.
std::string_view schemeOf(std::string_view url);

// Prepares `url` for sending: refuses control bytes, requires an http or https scheme and a
// host, drops the fragment (whose escapes must still be valid), percent-encodes in the path
// every byte that may not stand there while keeping valid %XX escapes, keeps the query.
Prepared prepareURL(std::string_view url);

// The proxy for a prepared `url`: HTTPS_PROXY for https, HTTP_PROXY for http (the upper-case
// name winning when both forms are set), or "" for none.
std::string chooseProxy(std::string_view url, const EnvLookup& env);

// NO_PROXY or no_proxy (upper case winning), or "".
std::string chooseNoProxy(const EnvLookup& env);

// Resolves a Location header against the address it came from. False with `cause` when the
// result is not an address.
bool resolveRedirect(std::string_view base, std::string_view location, std::string* target,
                     std::string* cause);

}  // namespace tagcrawl::http

#include "http/target.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "text/quote.h"
#include "text/text.h"

namespace tagcrawl::http {
namespace {

// Bytes that may stand unescaped in a path: RFC 3986 unreserved, sub-delims, ':', '@', '/'.
bool pathSafe(char c) {
  if (isAsciiLetter(c) || isAsciiDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

Prepared failure(const char* op, std::string cause) {
  Prepared p;
  p.op = op;
  p.cause = std::move(cause);
  return p;
}

// The parts of an address reference (RFC 3986 section 3); a missing part is distinct from an
// empty one, as resolution tells them apart.
struct Reference {
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view authority;
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;
  bool hasFragment = false;
  std::string_view fragment;
};

Reference split(std::string_view s) {
  Reference r;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    r.hasFragment = true;
    r.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    r.hasQuery = true;
    r.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  r.scheme = schemeOf(s);
  if (!r.scheme.empty()) s.remove_prefix(r.scheme.size() + 1);
  if (s.starts_with("//")) {
    r.hasAuthority = true;
    s.remove_prefix(2);
    size_t slash = s.find('/');
    r.authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  r.path = s;
  return r;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// Appends `path` with every byte that may not stand in a path percent-encoded; valid escapes
// stay as written.
void appendPath(std::string* out, std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (pathSafe(c) || (c == '%' && validEscapeAt(path, i))) {
      *out += c;
    } else {
      *out += '%';
      appendUpperHex(out, static_cast<unsigned char>(c), 2);  // escapes are sent upper case
    }
  }
}

// Appends "?" and `query`. A space cannot go out in a request line; every other byte of the
// query is sent as written, since servers read it as they please.
void appendQuery(std::string* out, std::string_view query) {
  *out += '?';
  for (char c : query) {
    if (c == ' ') {
      *out += "%20";
    } else {
      *out += c;
    }
  }
}

// The parts of a resolved target, before they are joined.
struct Target {
  std::string_view scheme;
  std::string_view authority;
  std::string path;
  bool hasQuery = false;
  std::string_view query;
};

// The path of a reference's own non-empty path `ref` resolved against the base path `base`
// (RFC 3986 sections 5.2.2 and 5.2.3; the base has an authority).
std::string mergedPath(std::string_view base, std::string_view ref) {
  if (ref.starts_with('/')) return removeDotSegments(ref);
  if (base.empty()) return removeDotSegments("/" + std::string(ref));
  std::string merged(base.substr(0, base.rfind('/') + 1));
  merged += ref;
  return removeDotSegments(merged);
}

// The target of the reference `r` against the base `b` (RFC 3986 section 5.2.2, strict: a
// reference with a scheme stands on its own), for an `r` that has an authority or no scheme.
Target resolved(const Reference& b, const Reference& r) {
  Target t;
  t.scheme = r.scheme.empty() ? b.scheme : r.scheme;
  if (r.hasAuthority) {
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.hasQuery = r.hasQuery;
    t.query = r.query;
    return t;
  }
  t.authority = b.authority;
  if (r.path.empty()) {
    t.path = std::string(b.path);
    t.hasQuery = r.hasQuery || b.hasQuery;
    t.query = r.hasQuery ? r.query : b.query;
    return t;
  }
  t.path = mergedPath(b.path, r.path);
  t.hasQuery = r.hasQuery;
  t.query = r.query;
  return t;
}

// The address of the target `t`, with the fragment of the reference `r`.
std::string joined(const Target& t, const Reference& r) {
  std::string out(t.scheme);
  out += "://";
  out += t.authority;
  out += t.path;
  if (t.hasQuery) {
    out += '?';
    out += t.query;
  }
  if (r.hasFragment) {
    out += '#';
    out += r.fragment;
  }
  return out;
}

}  // namespace

std::string_view schemeOf(std::string_view url) {
  if (url.empty() || !isAsciiLetter(url[0])) return {};
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') break;
  }
  return {};
}

Prepared prepareURL(std::string_view url) {
  for (char c : url) {
    if (isAsciiControl(c)) return failure("parse", "invalid control character in URL");
  }
  // The fragment is never sent, but an address whose fragment holds a broken escape is not an
  // address at all.
  std::string_view rest = url;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    if (std::string cause = brokenEscape(url.substr(hash + 1)); !cause.empty()) {
      return failure("parse", cause);
    }
    rest = url.substr(0, hash);
  }
  std::string scheme = lowerAscii(schemeOf(rest));
  if (scheme != "http" && scheme != "https") {
    return failure("Get", "unsupported protocol scheme " + quoteText(scheme));
  }
  Reference ref = split(rest);
  if (!ref.hasAuthority || ref.authority.empty()) {
    return failure("parse", curl_url_strerror(CURLUE_NO_HOST));
  }
  Prepared p;
  p.url = scheme + "://";
  p.url += ref.authority;
  appendPath(&p.url, ref.path);
  if (ref.hasQuery) appendQuery(&p.url, ref.query);
  // libcurl's own parser judges the authority: host syntax, port range, user information.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return failure("parse", curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, p.url.c_str(), 0)) {
    return failure("parse", curl_url_strerror(rc));
  }
  p.ok = true;
  return p;
}

std::string chooseProxy(std::string_view url, const EnvLookup& env) {
  std::string scheme = lowerAscii(schemeOf(url));
  const char* names[2] = {"HTTP_PROXY", "http_proxy"};
  if (scheme == "https") {
    names[0] = "HTTPS_PROXY";
    names[1] = "https_proxy";
  } else if (scheme != "http") {
    return "";
  }
  for (const char* name : names) {
    const char* value = env(name);
    if (value && *value) return value;
  }
  return "";
}

std::string chooseNoProxy(const EnvLookup& env) {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = env(name);
    if (value && *value) return value;
  }
  return "";
}

bool resolveRedirect(std::string_view base, std::string_view location, std::string* target,
                     std::string* cause) {
  for (char c : location) {
    if (isAsciiControl(c)) {
      *cause = "failed to parse Location header " + quoteText(location) +
               ": invalid control character in URL";
      return false;
    }
  }
  Reference b = split(base);
  if (b.scheme.empty() || !b.hasAuthority) {
    *cause =
        "cannot resolve Location header " + quoteText(location) + " against " + quoteText(base);
    return false;
  }
  Reference r = split(location);
  if (!r.scheme.empty() && !r.hasAuthority) {
    // "http:x" has no host of its own; preparing it for the next hop says so.
    *target = std::string(location);
    return true;
  }
  *target = joined(resolved(b, r), r);
  return true;
}

}  // namespace tagcrawl::http

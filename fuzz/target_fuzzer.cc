// Fuzzes the request-target preparation and the redirect resolution. The input up to the first
// NUL byte is an address; what follows it, if anything, is a Location header for that address.
//
// Properties of a prepared address: it starts with "http://" or "https://"; it holds no
// control byte, no space and no '#'; every '%' of its path starts a valid escape; and
// preparing it again gives it back unchanged. A refusal has an operation and a cause. A
// redirect keeps the scheme of its base unless the Location names one, keeps the base's host
// unless it names one, and resolving its result again against any base gives the same address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "http/target.h"
#include "text/text.h"

namespace {

using tagcrawl::isHexDigit;
using tagcrawl::http::Prepared;
using tagcrawl::http::schemeOf;

// An address reference without its fragment, its query and its scheme.
std::string_view hierarchicalPart(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  std::string_view scheme = schemeOf(url);
  if (!scheme.empty()) url.remove_prefix(scheme.size() + 1);
  return url;
}

// The authority of an address reference; `has` tells whether it has one at all.
std::string_view authorityOf(std::string_view url, bool* has) {
  url = hierarchicalPart(url);
  *has = url.starts_with("//");
  if (!*has) return {};
  url.remove_prefix(2);
  return url.substr(0, url.find('/'));
}

// The path of an address reference: after the scheme and authority, before query and fragment.
std::string_view pathOf(std::string_view url) {
  url = hierarchicalPart(url);
  if (!url.starts_with("//")) return url;
  size_t slash = url.find('/', 2);
  return slash == std::string_view::npos ? std::string_view() : url.substr(slash);
}

// `text` with its valid %XX escapes decoded; any other '%' stays.
std::string decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
        isHexDigit(text[i + 2])) {
      out +=
          static_cast<char>(tagcrawl::hexValue(text[i + 1]) * 16 + tagcrawl::hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void checkPrepared(std::string_view input, const Prepared& p) {
  if (!p.ok) {
    FUZZ_CHECK(p.op == "parse" || p.op == "Get");
    FUZZ_CHECK(!p.cause.empty());
    return;
  }
  const std::string& url = p.url;
  FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
  for (unsigned char c : url) {
    FUZZ_CHECK(c >= 32 && c != 127);
    FUZZ_CHECK(c != ' ' && c != '#');
  }
  // The path: from the first '/' after the authority to the query.
  size_t authority = url.find("://") + 3;
  size_t query = url.find('?', authority);
  size_t path = url.find('/', authority);
  if (path != std::string::npos && path < query) {
    std::string_view pathText = std::string_view(url).substr(path, query - path);
    for (size_t i = 0; i < pathText.size(); ++i) {
      unsigned char c = pathText[i];
      FUZZ_CHECK(c < 128);
      if (c == '%') {
        FUZZ_CHECK(i + 2 < pathText.size() && isHexDigit(pathText[i + 1]) &&
                   isHexDigit(pathText[i + 2]));
      }
    }
  }
  // Nothing but the scheme's case, the fragment and the escapes changes: the path stands for
  // the same bytes, the query is the one written (its spaces escaped).
  std::string_view sent = input.substr(0, input.find('#'));
  FUZZ_CHECK(url.size() >= sent.size());
  FUZZ_CHECK(decoded(pathOf(url)) == decoded(pathOf(sent)));
  size_t sentQuery = sent.find('?');
  FUZZ_CHECK((query == std::string::npos) == (sentQuery == std::string_view::npos));
  if (sentQuery != std::string_view::npos) {
    std::string want;
    for (char c : sent.substr(sentQuery + 1))
      want += c == ' ' ? std::string("%20") : std::string(1, c);
    FUZZ_CHECK(url.substr(query + 1) == want);
  }
  bool sentHas = false, urlHas = false;
  FUZZ_CHECK(authorityOf(url, &urlHas) == authorityOf(sent, &sentHas));

  Prepared again = tagcrawl::http::prepareURL(url);
  FUZZ_CHECK(again.ok);
  FUZZ_CHECK(again.url == url);
}

// `base` is an address that prepares, as the client's current address always is.
void checkRedirect(std::string_view base, std::string_view location) {
  std::string target, cause;
  if (!tagcrawl::http::resolveRedirect(base, location, &target, &cause)) {
    FUZZ_CHECK(!cause.empty());
    return;
  }
  for (unsigned char c : target) FUZZ_CHECK(c >= 32 && c != 127);

  std::string_view locationScheme = schemeOf(location.substr(0, location.find_first_of("?#")));
  std::string_view wantScheme =
      locationScheme.empty() ? schemeOf(base.substr(0, base.find_first_of("?#"))) : locationScheme;
  FUZZ_CHECK(tagcrawl::equalsIgnoringAsciiCase(
      schemeOf(target.substr(0, target.find_first_of("?#"))), wantScheme));

  bool locationHas = false, baseHas = false, targetHas = false;
  std::string_view locationAuthority = authorityOf(location, &locationHas);
  std::string_view baseAuthority = authorityOf(base, &baseHas);
  std::string_view targetAuthority = authorityOf(target, &targetHas);
  if (!locationScheme.empty() && !locationHas) {
    FUZZ_CHECK(target == location);  // left to the next preparation to refuse
    return;
  }
  FUZZ_CHECK(targetHas);
  FUZZ_CHECK(targetAuthority == (locationHas ? locationAuthority : baseAuthority));

  // The result is an absolute address; its path is free of dot segments unless it is the
  // base's path taken as it stands (a Location of only a query or a fragment). Either way,
  // resolving it once more gives an address that resolves to itself.
  std::string again, againCause;
  FUZZ_CHECK(tagcrawl::http::resolveRedirect(base, target, &again, &againCause));
  if (locationHas || !pathOf(location).empty()) FUZZ_CHECK(again == target);
  std::string third, thirdCause;
  FUZZ_CHECK(tagcrawl::http::resolveRedirect(base, again, &third, &thirdCause));
  FUZZ_CHECK(third == again);

  checkPrepared(target, tagcrawl::http::prepareURL(target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view address = input.substr(0, nul);

  Prepared prepared = tagcrawl::http::prepareURL(address);
  checkPrepared(address, prepared);
  if (nul == std::string_view::npos) return 0;

  std::string_view location = input.substr(nul + 1);
  if (prepared.ok) {
    // The client resolves against the address as written; the prepared one must do as well.
    checkRedirect(address, location);
    checkRedirect(prepared.url, location);
  } else {
    std::string target, cause;  // never a base in the client, but it must not crash either
    tagcrawl::http::resolveRedirect(address, location, &target, &cause);
  }
  return 0;
}

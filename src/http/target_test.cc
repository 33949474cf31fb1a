/*
 * Runs the address functions of target.h over tables of inputs and compares their results exactly,
 * with no request sent and no real environment variable read. The loops go on after a failed row
 * and print its input, so one run shows all the broken rows of a table. Proxy tests feed their
 * variables in through lookupIn, which puts a map behind EnvLookup. The redirect tests cover
 * resolution alone, up to the last one, which passes a resolved target on to prepareURL as a next
 * hop would.
 */
#include "http/target.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tagcrawl::http {
namespace {

TEST(TargetTest, SchemeIsALetterThenLettersDigitsPlusMinusDotsUpToAColon) {
  static const struct {
    std::string url;
    // A row that leaves this out expects no scheme to be found.
    std::string scheme = "";
  } cases[] = {
      {.url = "https://x.test/", .scheme = "https"},
      {.url = "HTTP://x.test/", .scheme = "HTTP"},  // as written
      {.url = "git+ssh://x", .scheme = "git+ssh"},
      {.url = "a1.-+:rest", .scheme = "a1.-+"},
      {.url = "x:", .scheme = "x"},
      {.url = "mailto:a@b", .scheme = "mailto"},
      {.url = "//x.test/a"},
      {.url = "/a:b"},
      {.url = "1http://x"},
      {.url = "+x:y"},
      {.url = "ht tp://x"},
      {.url = "h_t://x"},
      {.url = "https"},
      {.url = ":x"},
      {.url = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(schemeOf(c.url), c.scheme) << c.url;
}

// Path and query follow different rules. In the path, "100%.jpg" becomes "100%25.jpg" because ".j"
// is not two hex digits, and a trailing "%4" becomes "%254" because only one digit follows; a
// valid "%c3" keeps its lower case. In the query only a space changes, so "%zz", "|" and raw UTF-8
// bytes pass through. Dot segments also stay, since prepareURL uses libcurl's parser only to judge
// the address and never reads the text back from it.
TEST(TargetTest, PreparesWhatIsSent) {
  static const struct {
    std::string in;
    std::string sent;
  } cases[] = {
      {.in = "https://x.test/a/b.jpg", .sent = "https://x.test/a/b.jpg"},
      {.in = "HTTP://x.test:8080/", .sent = "http://x.test:8080/"},
      {.in = "https://x.test", .sent = "https://x.test"},
      {.in = "https://x.test/a#frag", .sent = "https://x.test/a"},
      {.in = "https://x.test/a#%41ok?x", .sent = "https://x.test/a"},
      {.in = "https://x.test/a b.jpg", .sent = "https://x.test/a%20b.jpg"},
      {.in = "https://x.test/caf\xc3\xa9.png", .sent = "https://x.test/caf%C3%A9.png"},
      {.in = "https://x.test/a%2Fb%c3", .sent = "https://x.test/a%2Fb%c3"},
      {.in = "https://x.test/100%.jpg", .sent = "https://x.test/100%25.jpg"},
      {.in = "https://x.test/a%zz%4", .sent = "https://x.test/a%25zz%254"},
      {.in = "https://x.test/\"<>\\^`{|}[]",
       .sent = "https://x.test/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {.in = "https://x.test/-._~!$&'()*+,;=:@/", .sent = "https://x.test/-._~!$&'()*+,;=:@/"},
      {.in = "https://x.test/a/../b/./c", .sent = "https://x.test/a/../b/./c"},
      {.in = "https://x.test/p?tags=a+b&x=%zz:1|\xc3\xa9\"",
       .sent = "https://x.test/p?tags=a+b&x=%zz:1|\xc3\xa9\""},
      {.in = "https://x.test/p?tags=blue sky", .sent = "https://x.test/p?tags=blue%20sky"},
      {.in = "https://x.test?q=1", .sent = "https://x.test?q=1"},
      {.in = "https://x.test/p?", .sent = "https://x.test/p?"},
      {.in = "https://user:pw@x.test/", .sent = "https://user:pw@x.test/"},
      {.in = "http://127.0.0.1:1/", .sent = "http://127.0.0.1:1/"},
      {.in = "http://[::1]:8080/a", .sent = "http://[::1]:8080/a"},
  };
  for (const auto& c : cases) {
    Prepared p = prepareURL(c.in);
    // A refused row prints its op and cause, which the url comparison below would not show.
    EXPECT_TRUE(p.ok) << c.in << ": " << p.op << " " << p.cause;
    EXPECT_EQ(p.url, c.sent) << c.in;
  }
}

TEST(TargetTest, RefusesWhatIsNotAnAddress) {
  static const struct {
    // A std::string, so that the row with a NUL byte can give its length of 18; built from the
    // bare literal it would end at the NUL and lose the byte under test.
    std::string in;
    std::string op;
    std::string cause;
  } cases[] = {
      {.in = "https://x.test/a\nb", .op = "parse", .cause = "invalid control character in URL"},
      {.in = "https://x.test/a?q=\r\nX-Injected: 1",
       .op = "parse",
       .cause = "invalid control character in URL"},
      {.in = std::string("https://x.test/a\0b", 18),
       .op = "parse",
       .cause = "invalid control character in URL"},
      {.in = "https://x.test/a\x7f", .op = "parse", .cause = "invalid control character in URL"},
      {.in = "https://x.test/a#\tfrag", .op = "parse", .cause = "invalid control character in URL"},
      {.in = "https://x.test/a#b%zz", .op = "parse", .cause = "invalid URL escape \"%zz\""},
      {.in = "https://x.test/a#b%4", .op = "parse", .cause = "invalid URL escape \"%4\""},
      {.in = "https://x.test/a#%", .op = "parse", .cause = "invalid URL escape \"%\""},
      {.in = "https://x.test/a#%\xc3\xa9",
       .op = "parse",
       .cause = "invalid URL escape \"%\xc3\xa9\""},  // printable UTF-8 stays
      // A broken fragment is a malformed address, reported before the scheme is judged.
      {.in = "ftp://x.test/a#%zz", .op = "parse", .cause = "invalid URL escape \"%zz\""},
      {.in = "ftp://x.test/a", .op = "Get", .cause = "unsupported protocol scheme \"ftp\""},
      {.in = "FILE:///etc/passwd", .op = "Get", .cause = "unsupported protocol scheme \"file\""},
      {.in = "x.test/a.jpg", .op = "Get", .cause = "unsupported protocol scheme \"\""},
      {.in = "127.0.0.1:8080/a", .op = "Get", .cause = "unsupported protocol scheme \"\""},
      {.in = "//x.test/a", .op = "Get", .cause = "unsupported protocol scheme \"\""},
      {.in = "", .op = "Get", .cause = "unsupported protocol scheme \"\""},
      {.in = "https:///a", .op = "parse", .cause = "No host part in the URL"},
      {.in = "https:x.test/a", .op = "parse", .cause = "No host part in the URL"},
      {.in = "https://", .op = "parse", .cause = "No host part in the URL"},
      {.in = "https://x.test:99999/",
       .op = "parse",
       .cause = "Port number was not a decimal number between 0 and 65535"},
      {.in = "https://x.test:8o/",
       .op = "parse",
       .cause = "Port number was not a decimal number between 0 and 65535"},
      {.in = "https://x test/", .op = "parse", .cause = "Bad hostname"},
      {.in = "https://[::1/", .op = "parse", .cause = "Bad IPv6 address"},
      {.in = "https://@/", .op = "parse", .cause = "No host part in the URL"},
  };
  for (const auto& c : cases) {
    Prepared p = prepareURL(c.in);
    EXPECT_FALSE(p.ok) << c.in << " -> " << p.url;
    EXPECT_EQ(p.op, c.op) << c.in;
    EXPECT_EQ(p.cause, c.cause) << c.in;
  }
}

// The lookup holds a reference to `vars` and hands out pointers into its strings, so the map must
// outlive every use of it. A temporary map is enough when the lookup is used within the same full
// expression, as in the NO_PROXY test.
EnvLookup lookupIn(const std::map<std::string, std::string>& vars) {
  return [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    // An unset name gives null and a name set to nothing gives "", so the tests can cover both of
    // the cases that the choosers pass over.
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// An empty upper-case variable does not mean "no proxy": the lower-case one is still tried. A
// variable for the other scheme is not borrowed, and ALL_PROXY is not consulted.
TEST(ProxyTest, ChoosesByScheme) {
  static const struct {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy = "";
  } cases[] = {
      {.env = {}, .url = "https://x.test/"},
      {.env = {{"HTTPS_PROXY", "p1:3128"}, {"https_proxy", "p2:3128"}},
       .url = "https://x.test/",
       .proxy = "p1:3128"},
      {.env = {{"https_proxy", "p2:3128"}}, .url = "https://x.test/", .proxy = "p2:3128"},
      {.env = {{"HTTPS_PROXY", ""}, {"https_proxy", "p2:3128"}},
       .url = "https://x.test/",
       .proxy = "p2:3128"},
      {.env = {{"HTTPS_PROXY", ""}}, .url = "https://x.test/"},
      {.env = {{"HTTP_PROXY", "p3"}}, .url = "https://x.test/"},
      {.env = {{"ALL_PROXY", "p4"}}, .url = "https://x.test/"},
      {.env = {{"HTTP_PROXY", "p3"}, {"http_proxy", "p5"}}, .url = "http://x.test/", .proxy = "p3"},
      {.env = {{"http_proxy", "p5"}}, .url = "http://x.test/", .proxy = "p5"},
      {.env = {{"HTTP_PROXY", ""}, {"http_proxy", "p5"}}, .url = "http://x.test/", .proxy = "p5"},
      {.env = {{"HTTPS_PROXY", "p1"}}, .url = "http://x.test/"},
  };
  for (const auto& c : cases) {
    // Many rows share a url, so the number of variables is printed to help tell them apart.
    EXPECT_EQ(chooseProxy(c.url, lookupIn(c.env)), c.proxy) << c.url << " " << c.env.size();
  }
}

TEST(ProxyTest, NoProxyUpperCaseWins) {
  using Env = std::map<std::string, std::string>;
  EXPECT_EQ(chooseNoProxy(lookupIn(Env{})), "");
  EXPECT_EQ(chooseNoProxy(lookupIn(Env{{"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}})), "a.test");
  EXPECT_EQ(chooseNoProxy(lookupIn(Env{{"no_proxy", "b.test"}})), "b.test");
  EXPECT_EQ(chooseNoProxy(lookupIn(Env{{"NO_PROXY", ""}, {"no_proxy", "b.test"}})), "b.test");
}

// For "../z?r=2" against "/x/y", the merged path is "/x/../z"; the ".." drops "/x" and leaves
// "/z". Surplus ".." segments find nothing left to drop and are ignored. "?r=2" keeps the base
// path, "#f" keeps the base query too, and the base's own fragment is never carried over. Scheme
// case, spaces and raw bytes stay as written, because lowering and encoding are left to
// prepareURL.
TEST(RedirectTest, ResolvesLocation) {
  static const struct {
    std::string base;
    std::string location;
    std::string target;
  } cases[] = {
      {.base = "https://a.test/x/y?q=1",
       .location = "https://b.test/z",
       .target = "https://b.test/z"},
      {.base = "https://a.test/x/y?q=1", .location = "http://b.test", .target = "http://b.test"},
      {.base = "https://a.test/x/y?q=1",
       .location = "HTTPS://b.test/../z",
       .target = "HTTPS://b.test/z"},
      {.base = "https://a.test/x/y?q=1", .location = "ftp://b.test/z", .target = "ftp://b.test/z"},
      {.base = "https://a.test/x/y?q=1", .location = "z", .target = "https://a.test/x/z"},
      {.base = "https://a.test/x/y?q=1", .location = "../z?r=2", .target = "https://a.test/z?r=2"},
      {.base = "https://a.test/x/y/", .location = "./", .target = "https://a.test/x/y/"},
      {.base = "https://a.test/x/y", .location = "../../../z", .target = "https://a.test/z"},
      {.base = "https://a.test", .location = "z", .target = "https://a.test/z"},
      {.base = "https://a.test/x/y?q=1", .location = "/z/./w", .target = "https://a.test/z/w"},
      {.base = "https://a.test:8443/x/y", .location = "/z", .target = "https://a.test:8443/z"},
      {.base = "https://a.test/x/y?q=1", .location = "//b.test/z", .target = "https://b.test/z"},
      {.base = "http://a.test/x/y?q=1", .location = "//b.test:81", .target = "http://b.test:81"},
      {.base = "https://a.test/x/y?q=1", .location = "?r=2", .target = "https://a.test/x/y?r=2"},
      {.base = "https://a.test/x/y?q=1", .location = "#f", .target = "https://a.test/x/y?q=1#f"},
      {.base = "https://a.test/x/y#old", .location = "z#new", .target = "https://a.test/x/z#new"},
      {.base = "https://a.test/x/y",
       .location = "/a b/c\xc3\xa9?t=a b+c",
       .target = "https://a.test/a b/c\xc3\xa9?t=a b+c"},
  };
  for (const auto& c : cases) {
    std::string target, cause;
    EXPECT_TRUE(resolveRedirect(c.base, c.location, &target, &cause))
        << c.base << " + " << c.location << ": " << cause;
    EXPECT_EQ(target, c.target) << c.base << " + " << c.location;
  }
}

TEST(RedirectTest, RefusesBrokenLocation) {
  std::string target, cause;
  EXPECT_FALSE(resolveRedirect("https://a.test/x", "/y\x01z", &target, &cause));
  // Looks for the four visible characters of the escape, not for the raw byte.
  EXPECT_NE(cause.find("\\x01"), std::string::npos) << cause;
  // A resolved address without a host is left for the next hop's preparation to refuse.
  ASSERT_TRUE(resolveRedirect("https://a.test/x", "https:y", &target, &cause));
  // The assertion before this matters: a target left empty would be refused as well, for its
  // missing scheme, and this check would pass without testing the missing host.
  EXPECT_FALSE(prepareURL(target).ok) << target;
}

}  // namespace
}  // namespace tagcrawl::http

#include "http/target.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tagcrawl::http {
namespace {

TEST(TargetTest, SchemeIsALetterThenLettersDigitsPlusMinusDotsUpToAColon) {
  static const struct {
    std::string url;
    std::string scheme;
  } cases[] = {
      {"https://x.test/", "https"},
      {"HTTP://x.test/", "HTTP"},  // as written
      {"git+ssh://x", "git+ssh"},
      {"a1.-+:rest", "a1.-+"},
      {"x:", "x"},
      {"mailto:a@b", "mailto"},
      {"//x.test/a", ""},
      {"/a:b", ""},
      {"1http://x", ""},
      {"+x:y", ""},
      {"ht tp://x", ""},
      {"h_t://x", ""},
      {"https", ""},
      {":x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(schemeOf(c.url), c.scheme) << c.url;
}

TEST(TargetTest, PreparesWhatIsSent) {
  static const struct {
    std::string in;
    std::string sent;
  } cases[] = {
      {"https://x.test/a/b.jpg", "https://x.test/a/b.jpg"},
      {"HTTP://x.test:8080/", "http://x.test:8080/"},
      {"https://x.test", "https://x.test"},
      {"https://x.test/a#frag", "https://x.test/a"},
      {"https://x.test/a#%41ok?x", "https://x.test/a"},
      {"https://x.test/a b.jpg", "https://x.test/a%20b.jpg"},
      {"https://x.test/caf\xc3\xa9.png", "https://x.test/caf%C3%A9.png"},
      {"https://x.test/a%2Fb%c3", "https://x.test/a%2Fb%c3"},
      {"https://x.test/100%.jpg", "https://x.test/100%25.jpg"},
      {"https://x.test/a%zz%4", "https://x.test/a%25zz%254"},
      {"https://x.test/\"<>\\^`{|}[]", "https://x.test/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"https://x.test/-._~!$&'()*+,;=:@/", "https://x.test/-._~!$&'()*+,;=:@/"},
      {"https://x.test/a/../b/./c", "https://x.test/a/../b/./c"},
      {"https://x.test/p?tags=a+b&x=%zz:1|\xc3\xa9\"",
       "https://x.test/p?tags=a+b&x=%zz:1|\xc3\xa9\""},
      {"https://x.test/p?tags=blue sky", "https://x.test/p?tags=blue%20sky"},
      {"https://x.test?q=1", "https://x.test?q=1"},
      {"https://x.test/p?", "https://x.test/p?"},
      {"https://user:pw@x.test/", "https://user:pw@x.test/"},
      {"http://127.0.0.1:1/", "http://127.0.0.1:1/"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
  };
  for (const auto& c : cases) {
    Prepared p = prepareURL(c.in);
    EXPECT_TRUE(p.ok) << c.in << ": " << p.op << " " << p.cause;
    EXPECT_EQ(p.url, c.sent) << c.in;
  }
}

TEST(TargetTest, RefusesWhatIsNotAnAddress) {
  static const struct {
    std::string in;
    std::string op;
    std::string cause;
  } cases[] = {
      {"https://x.test/a\nb", "parse", "invalid control character in URL"},
      {"https://x.test/a?q=\r\nX-Injected: 1", "parse", "invalid control character in URL"},
      {std::string("https://x.test/a\0b", 18), "parse", "invalid control character in URL"},
      {"https://x.test/a\x7f", "parse", "invalid control character in URL"},
      {"https://x.test/a#\tfrag", "parse", "invalid control character in URL"},
      {"https://x.test/a#b%zz", "parse", "invalid URL escape \"%zz\""},
      {"https://x.test/a#b%4", "parse", "invalid URL escape \"%4\""},
      {"https://x.test/a#%", "parse", "invalid URL escape \"%\""},
      {"https://x.test/a#%\xc3\xa9", "parse",
       "invalid URL escape \"%\xc3\xa9\""},  // printable UTF-8 stays
      // A broken fragment is a malformed address, reported before the scheme is judged.
      {"ftp://x.test/a#%zz", "parse", "invalid URL escape \"%zz\""},
      {"ftp://x.test/a", "Get", "unsupported protocol scheme \"ftp\""},
      {"FILE:///etc/passwd", "Get", "unsupported protocol scheme \"file\""},
      {"x.test/a.jpg", "Get", "unsupported protocol scheme \"\""},
      {"127.0.0.1:8080/a", "Get", "unsupported protocol scheme \"\""},
      {"//x.test/a", "Get", "unsupported protocol scheme \"\""},
      {"", "Get", "unsupported protocol scheme \"\""},
      {"https:///a", "parse", "No host part in the URL"},
      {"https:x.test/a", "parse", "No host part in the URL"},
      {"https://", "parse", "No host part in the URL"},
      {"https://x.test:99999/", "parse",
       "Port number was not a decimal number between 0 and 65535"},
      {"https://x.test:8o/", "parse", "Port number was not a decimal number between 0 and 65535"},
      {"https://x test/", "parse", "Bad hostname"},
      {"https://[::1/", "parse", "Bad IPv6 address"},
      {"https://@/", "parse", "No host part in the URL"},
  };
  for (const auto& c : cases) {
    Prepared p = prepareURL(c.in);
    EXPECT_FALSE(p.ok) << c.in << " -> " << p.url;
    EXPECT_EQ(p.op, c.op) << c.in;
    EXPECT_EQ(p.cause, c.cause) << c.in;
  }
}

EnvLookup lookupIn(const std::map<std::string, std::string>& vars) {
  return [&vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxyTest, ChoosesByScheme) {
  static const struct {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
  } cases[] = {
      {{}, "https://x.test/", ""},
      {{{"HTTPS_PROXY", "p1:3128"}, {"https_proxy", "p2:3128"}}, "https://x.test/", "p1:3128"},
      {{{"https_proxy", "p2:3128"}}, "https://x.test/", "p2:3128"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "p2:3128"}}, "https://x.test/", "p2:3128"},
      {{{"HTTPS_PROXY", ""}}, "https://x.test/", ""},
      {{{"HTTP_PROXY", "p3"}}, "https://x.test/", ""},
      {{{"ALL_PROXY", "p4"}}, "https://x.test/", ""},
      {{{"HTTP_PROXY", "p3"}, {"http_proxy", "p5"}}, "http://x.test/", "p3"},
      {{{"http_proxy", "p5"}}, "http://x.test/", "p5"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "p5"}}, "http://x.test/", "p5"},
      {{{"HTTPS_PROXY", "p1"}}, "http://x.test/", ""},
  };
  for (const auto& c : cases) {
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

TEST(RedirectTest, ResolvesLocation) {
  static const struct {
    std::string base;
    std::string location;
    std::string target;
  } cases[] = {
      {"https://a.test/x/y?q=1", "https://b.test/z", "https://b.test/z"},
      {"https://a.test/x/y?q=1", "http://b.test", "http://b.test"},
      {"https://a.test/x/y?q=1", "HTTPS://b.test/../z", "HTTPS://b.test/z"},
      {"https://a.test/x/y?q=1", "ftp://b.test/z", "ftp://b.test/z"},
      {"https://a.test/x/y?q=1", "z", "https://a.test/x/z"},
      {"https://a.test/x/y?q=1", "../z?r=2", "https://a.test/z?r=2"},
      {"https://a.test/x/y/", "./", "https://a.test/x/y/"},
      {"https://a.test/x/y", "../../../z", "https://a.test/z"},
      {"https://a.test", "z", "https://a.test/z"},
      {"https://a.test/x/y?q=1", "/z/./w", "https://a.test/z/w"},
      {"https://a.test:8443/x/y", "/z", "https://a.test:8443/z"},
      {"https://a.test/x/y?q=1", "//b.test/z", "https://b.test/z"},
      {"http://a.test/x/y?q=1", "//b.test:81", "http://b.test:81"},
      {"https://a.test/x/y?q=1", "?r=2", "https://a.test/x/y?r=2"},
      {"https://a.test/x/y?q=1", "#f", "https://a.test/x/y?q=1#f"},
      {"https://a.test/x/y#old", "z#new", "https://a.test/x/z#new"},
      {"https://a.test/x/y", "/a b/c\xc3\xa9?t=a b+c", "https://a.test/a b/c\xc3\xa9?t=a b+c"},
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
  EXPECT_NE(cause.find("\\x01"), std::string::npos) << cause;
  // A resolved address without a host is left for the next hop's preparation to refuse.
  ASSERT_TRUE(resolveRedirect("https://a.test/x", "https:y", &target, &cause));
  EXPECT_FALSE(prepareURL(target).ok) << target;
}

}  // namespace
}  // namespace tagcrawl::http

/*
 * Table-driven checks of ParseURL: accepted addresses with their Hostname and written-out forms,
 * addresses every reading refuses, and pairs where kStrict refuses what kLenient accepts, with the
 * exact strict error and the port each reading sees.
 */
#include "internal/http/url.hpp"

#include <gtest/gtest.h>

namespace qor::http {
namespace {

// One accepted address with the host name it should yield and its String output without and with
// query and fragment.
struct URLCase {
  std::string raw;
  std::string hostname;  // "" with an empty host
  std::string stripped;  // String(false)
  std::string kept;      // String(true)
};

TEST(URLTest, WrittenOutAgainWithoutUserInfoAndWithQueryOnlyWhenKept) {
  const std::vector<URLCase> cases = {
      {"https://user:pw@Example.COM:8443/a/b?q=1&r=2#frag", "Example.COM",
       "https://Example.COM:8443/a/b", "https://Example.COM:8443/a/b?q=1&r=2#frag"},
      {"HTTP://example.com", "example.com", "http://example.com", "http://example.com"},
      {"http://h/p?", "h", "http://h/p", "http://h/p?"},
      {"http://h/p?a?b", "h", "http://h/p", "http://h/p?a?b"},
      {"http://[::1]:8080/x", "::1", "http://[::1]:8080/x", "http://[::1]:8080/x"},
      // Escapes kept as written when valid, characters that need one escaped.
      {"http://h/a%2Fb/c%20d", "h", "http://h/a%2Fb/c%20d", "http://h/a%2Fb/c%20d"},
      {"http://h/a b/\xc3\xbc", "h", "http://h/a%20b/%C3%BC", "http://h/a%20b/%C3%BC"},
      {"http://h/p#a b", "h", "http://h/p", "http://h/p#a%20b"},
      {"http://b\xc3\xbc"
       "cher.de/",
       "b\xc3\xbc"
       "cher.de",
       "http://b%C3%BCcher.de/", "http://b%C3%BCcher.de/"},
      // No authority: parses, but without a host.
      {"http:opaque", "", "", ""},
      {"about:blank", "", "", ""},
      {"file:///home/u/x.html", "", "file:///home/u/x.html", "file:///home/u/x.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Hostname(), c.hostname);
    // Only the first case holds userinfo; this checks it is kept without the "@" even though
    // String drops it.
    if (c.raw.find("user:pw@") != std::string::npos) EXPECT_EQ(u->userinfo, "user:pw");
    // Cases with an empty host name (the no-authority ones) check only Hostname, so their String
    // fields go unchecked.
    if (c.hostname.empty()) continue;
    EXPECT_EQ(u->String(false), c.stripped);
    EXPECT_EQ(u->String(true), c.kept);
  }
}

// Each of these fails under the default lenient rule: bad escapes, control bytes, a space in host
// or userinfo, a non-digit port, an unclosed literal, an escaped ASCII byte in the host, and a ":"
// with no scheme before it.
TEST(URLTest, RefusesWhatIsNotAnAddress) {
  for (const std::string raw : {
           std::string("http://h/%zz"),
           std::string("http://h/%4"),
           std::string("http://h\x01/"),
           std::string("http://h/a\x7f"),
           std::string("http://ho st/"),
           std::string("http://h:80x/"),
           std::string("http://[::1/"),
           std::string("http://a b@h/"),
           std::string("http://%41.com/"),
           std::string("://nothing"),
       }) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(ParseURL(raw).has_value());
  }
}

// What the strict reading adds: the port apart, a lone "#" seen, and the
// host characters and fragment control bytes the lenient one forgives.
TEST(URLTest, TheStrictRuleRefusesWhatTheLenientOneForgives) {
  // strict_err holds the exact message kStrict must fail with; the lenient reading must accept
  // every case.
  struct Case {
    std::string raw;
    std::string strict_err;  // "" = accepted by both
    std::string port = "";
    bool has_fragment = false;
  };
  const Case cases[] = {
      {"https://h:8443/x", "", "8443"},
      {"https://[::1]:3000", "", "3000"},
      {"https://[::1]", ""},
      {"https://h:/x", ""},
      {"https://h/#", "", "", true},
      {"https://h/", ""},
      {"https://a<b/", "invalid character \"<\" in host name"},
      {"https://a\"b/", "invalid character \"\\\"\" in host name"},
      {"https://a[b/", "invalid character \"[\" in host name"},
      {"https://[::1]]/", "invalid character \"]\" in host name"},
      {"https://a:b:80/", "invalid character \":\" in host name", "80"},
      {"https://h/#a\x01", "invalid control character in URL", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto lenient = ParseURL(c.raw);
    ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
    EXPECT_EQ(lenient->Port(), c.port);
    EXPECT_EQ(lenient->has_fragment, c.has_fragment);
    // Strict errors are compared by full message text, so rewording an error in url.cpp changes
    // these expectations.
    auto strict = ParseURL(c.raw, URLRule::kStrict);
    if (c.strict_err.empty()) {
      ASSERT_TRUE(strict.has_value()) << strict.error().Message();
      // When both rules accept, the decoded host, port included, must be the same.
      EXPECT_EQ(strict->host, lenient->host);
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().Message(), c.strict_err);
    }
  }
}

}  // namespace
}  // namespace qor::http

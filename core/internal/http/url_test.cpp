#include "internal/http/url.hpp"

#include <gtest/gtest.h>

namespace qor::http {
namespace {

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
    if (c.hostname.empty()) continue;
    EXPECT_EQ(u->String(false), c.stripped);
    EXPECT_EQ(u->String(true), c.kept);
  }
}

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

}  // namespace
}  // namespace qor::http

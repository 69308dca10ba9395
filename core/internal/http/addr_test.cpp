/*
 * Checks the address helpers against tables of cases. The host:port splitter is checked against
 * Go's splits and error texts, and the loopback IP test against range edges and malformed text.
 * The two loopback host rules are checked side by side, and the hiding of user information,
 * queries and fragments is checked in addresses inside free text. Each test loops over its table
 * and names the failing input in the assertion's message.
 */
#include "internal/http/addr.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qor::http {
namespace {

TEST(SplitHostPort, ReadsAddressesAsGoDoes) {
  struct Case {
    std::string in, host, port, err;  // err empty: the split succeeds
  };
  const Case cases[] = {
      {"127.0.0.1:7777", "127.0.0.1", "7777", ""},
      {"[::1]:80", "::1", "80", ""},
      {"localhost:0", "localhost", "0", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {":80", "", "80", ""},
      {"[]:80", "", "80", ""},
      // The port is not checked here; the listener does that.
      {"host:", "host", "", ""},
      {"host:port", "host", "port", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[a]b]:80", "", "", "address [a]b]:80: missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]:80]", "", "", "address [::1]:80]: unexpected ']' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[[::1]:80", "", "", "address [[::1]:80: unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT: an unexpected failure leaves nothing to compare, so the test
      // stops there and the later cases are not run.
      ASSERT_TRUE(hp.has_value()) << c.in << ": " << ErrText(hp);
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      // The message is streamed only when the assertion fails, and that is when hp holds a value,
      // so reading hp->host and hp->port here is sound.
      ASSERT_FALSE(hp.has_value()) << c.in << " split into " << hp->host << " and " << hp->port;
      // The whole message is compared, including the "address …: " prefix; only the empty input
      // expects the bare reason.
      EXPECT_EQ(hp.error().Message(), c.err) << c.in;
    }
  }
}

TEST(IsLoopbackIP, LoopbackRangesOnlyAsPlainAddresses) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:127.8.9.10", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      // IPv4-compatible, not IPv4-mapped: another address.
      {"::127.0.0.1", false},
      {"[::1]", false},
      {"::1%lo", false},
      {"localhost", false},
      {"", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"127.000.0.1", false},
      {" 127.0.0.1", false},
      {std::string("127.0.0.1\0.evil", 15), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackIP(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qor::http

namespace qor::http {
namespace {

// The two host rules side by side: where they part is the point of having two.
TEST(LoopbackRules, HostAndBaseURLRulesPartOnlyWhereMeant) {
  // host_rule is the expected answer of IsLoopbackHost and base_url_rule that of
  // IsLocalhostOrLoopbackIP; only "app.localhost" and "[::1]" separate them.
  struct Case {
    const char* host;
    bool host_rule, base_url_rule;
  } cases[] = {
      {"localhost", true, true},     {"LocalHost", true, true},      {"127.0.0.2", true, true},
      {"::1", true, true},           {"app.localhost", true, false}, {"[::1]", true, false},
      {"[::1", false, false},        {"10.0.0.1", false, false},     {"localhost.example", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.host_rule) << c.host;
    EXPECT_EQ(IsLocalhostOrLoopbackIP(c.host), c.base_url_rule) << c.host;
  }
}

// Addresses inside any text lose what may carry secrets, and the text
// around them stays; a query is hidden to the next blank or quote, commas
// and parentheses included.
TEST(ShownURLsIn, HidesUserInformationAndQueriesOfEveryAddress) {
  // The JSON case shows a hidden query ending at a quote, so the closing quote and the rest of the
  // object survive. The "odd" case shows that text before "://" that is empty or begins with a
  // digit is not taken as a scheme.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"no address here", "no address here"},
      {"GET http://127.0.0.1:9/api/v4/events?private_token=abc: connection refused",
       "GET http://127.0.0.1:9/api/v4/events?… connection refused"},
      {"a https://u:p@h.example/x and b ftp://h/y?q=1,token=t(2)", "a https://…@h.example/x and b ftp://h/y?…"},
      {R"({"next":"https://h.example/p?cursor=s3cret","n":1})", R"({"next":"https://h.example/p?…","n":1})"},
      {"https://h.example/#frag at the start", "https://h.example/#… at the start"},
      {"odd ://x and 1a://y stay", "odd ://x and 1a://y stay"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownURLsIn(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qor::http

/*
 * Splits and inspects network addresses and hides parts of URLs for display. SplitHostPort splits
 * "host:port", with IPv6 hosts in brackets, and the loopback checks classify a host by name or by
 * literal IP. ShownURL replaces the user info and anything after '?' or '#' with an ellipsis.
 * ShownURLsIn finds each "://" in free text, widens the match back to its scheme and forward to a
 * delimiter, and passes that span to ShownURL.
 */
#include "internal/http/addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "internal/base/text.hpp"

namespace qor::http {

Result<HostPort> SplitHostPort(std::string_view hostport) {
  // With empty input the message is just the reason, with no empty address quoted in it.
  auto fail = [&](std::string_view why) -> Result<HostPort> {
    if (hostport.empty()) return Fail(std::string(why));
    return Fail(Errorf("address {}: {}", hostport, why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon separates the port, so an IPv6 host without brackets, such as "::1:80", leaves
  // "::1" as the host; it still has colons and is refused.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  // No '[' may appear from no_open on, no ']' from no_close on.
  size_t no_open = 0, no_close = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // In "[::1]x:80" the byte after ']' is 'x', which means the port is missing. In "[::1]:80:1"
    // that byte is ':' but is not the last colon, which means too many colons.
    if (end + 1 != colon) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(hostport.substr(1, end - 1));
    no_open = 1;
    no_close = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  // Without brackets both searches start at 0, so any bracket at all is refused; "a]:80" fails at
  // the ']' check. The port may be empty, as in "a:".
  if (hostport.find('[', no_open) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', no_close) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

bool IsLoopbackIP(std::string_view text) {
  // inet_pton reads up to a NUL; text with one inside is no address.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped IPv6 address counts when its embedded IPv4 address starts with 127, as in
  // ::ffff:127.0.0.2.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h = AsciiLower(host);
  if (h == "localhost" || EndsWith(h, ".localhost")) return true;
  return IsLoopbackIP(h);
}

bool IsLocalhostOrLoopbackIP(std::string_view host) {
  return EqualFoldAscii(host, "localhost") || IsLoopbackIP(host);
}

std::string ShownURL(std::string_view text) {
  std::string s(text);
  size_t scheme = s.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = std::min(s.find_first_of("/?#", start), s.size());
  if (size_t at = s.rfind('@', end == 0 ? 0 : end - 1); at != std::string::npos && at >= start && at < end &&
                                                         at > start) {
    s.replace(start, at - start, "…");
    end = std::min(s.find_first_of("/?#", start), s.size());
  }
  // Everything after the first '?' or '#' that follows the host is replaced while the separator is
  // kept, so "h/p?k=v" becomes "h/p?…". A bare '?' at the end is left as it is.
  if (size_t q = s.find_first_of("?#", end); q != std::string::npos && q + 1 < s.size()) {
    s.replace(q + 1, std::string::npos, "…");
  }
  return s;
}

std::string ShownURLsIn(std::string_view text) {
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  // A comma or a parenthesis may stand inside a query: only these end an
  // address, so that no part of a query is left shown.
  auto ends = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == '`';
  };
  std::string out;
  size_t done = 0;  // text before this is in out
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    size_t start = sep;
    while (start > done && scheme_char(text[start - 1])) --start;
    // A scheme begins with a letter: digits before one are not part of it.
    while (start < sep && !((text[start] >= 'a' && text[start] <= 'z') || (text[start] >= 'A' && text[start] <= 'Z'))) ++start;
    // With no scheme starting with a letter before it, this "://" stays in the text as it is and
    // the search moves on.
    if (start == sep) continue;
    size_t end = sep + 3;
    while (end < text.size() && !ends(text[end])) ++end;
    out.append(text.substr(done, start - done));
    out += ShownURL(text.substr(start, end - start));
    done = end;
    // end is at least sep+3, so after this assignment the loop's sep+3 resumes at end, and any
    // "://" inside the URL just rewritten is skipped.
    sep = end - 3;  // the next search starts at end
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace qor::http

// Network addresses as text: one host:port splitter and one loopback test,
// shared by configuration checks and the loopback listener so that the two
// cannot read an address differently.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::http {

struct HostPort {
  std::string host;  // without the brackets of "[v6]:port"
  std::string port;  // as written, possibly empty or not a number
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" the way Go's
// net.SplitHostPort does: the port follows the last colon, a bracketed host
// must end just before it, and no other brackets may appear. Errors name the
// address: "address 127.0.0.1: missing port in address" (the bare reason when
// the address is empty).
Result<HostPort> SplitHostPort(std::string_view hostport);

// Whether text is an IP address in a loopback range: 127.0.0.0/8, ::1, or an
// IPv4 loopback address written IPv4-mapped (::ffff:127.x.y.z). Only plain
// address text counts: no brackets, zones or names (never resolved).
bool IsLoopbackIP(std::string_view text);

// Whether a host names this machine without resolving it: "localhost" or a
// name under ".localhost" (any case), or a loopback address by IsLoopbackIP,
// with or without the brackets of a URL.
bool IsLoopbackHost(std::string_view host);

// The narrower rule for a service's base URL sent over plain http: the name
// "localhost" itself (any case) or a loopback address by IsLoopbackIP; no
// ".localhost" names and no brackets.
bool IsLocalhostOrLoopbackIP(std::string_view host);

// text with its user information and what follows "?" or "#" each replaced
// by "…", so that an address can be named, in a log or an error, without
// the secrets it may carry: "https://…@host/path?…". Any text is taken.
std::string ShownURL(std::string_view text);

// text with every web address in it ("scheme://" up to white space, a quote
// or an angle bracket) shown as ShownURL shows it, the rest unchanged: for
// texts from elsewhere (an error, a log line) that may name addresses.
std::string ShownURLsIn(std::string_view text);

}  // namespace qor::http

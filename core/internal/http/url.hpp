// Web addresses read and written back by one RFC 3986 reader (with the
// browsers' leniencies), so that a stored or compared address does not
// depend on how its source happened to escape it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::http {

struct URL {
  std::string scheme;        // lower-cased
  bool has_user = false;     // user information was present
  std::string userinfo;      // as written, without the "@"
  std::string host;          // decoded, with ":port" when given
  std::string path;          // as written (kept only when validly escaped)
  std::string raw_query;     // without the "?"
  bool force_query = false;  // a lone "?" ended the address
  std::string fragment;      // as written, without the "#"
  bool has_fragment = false;  // a "#" was present, even with nothing after it

  // The host name without port or IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's ":"; empty when none were given.
  std::string Port() const;
  // The address written out again without user information; the query and
  // fragment only when keep_query is true.
  std::string String(bool keep_query) const;
};

// How much ParseURL forgives. kLenient takes what browsers store: "<", ">"
// and '"' in a host name and control characters in the fragment. kStrict is
// RFC 3986 for addresses the program is told to send to: those refused, and
// "[" or "]" only around an IP literal.
enum class URLRule { kLenient, kStrict };

// Fails for control characters, bad %-escapes, characters a host may not
// hold, a bad port or bad user information. An address without "//"
// authority parses with an empty host.
Result<URL> ParseURL(std::string_view raw, URLRule rule = URLRule::kLenient);

}  // namespace qor::http

/*
 * Reads a web address into a URL and writes it back out. ParseURL splits off the fragment, scheme,
 * query and, after "//", the userinfo and host; the host is stored decoded, while path, fragment
 * and userinfo are checked with unescape and then stored as written. String escapes the host again
 * and passes path and fragment through rewrite, which keeps them verbatim when every byte is
 * already allowed. shouldEscape is the per-Mode table of allowed characters that escape,
 * validEncoded and the host check in unescape all consult.
 */
#include "internal/http/url.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/http/escape.hpp"

namespace qor::http {
namespace {

enum class Mode { kPath, kHost, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when c must become a %-escape in this part. ASCII letters, digits, "-", "_", "." and "~"
// never need one; bytes at or above 0x80, space and "%" always do. For example, "/" stays as it is
// in a path but is escaped in a host.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::kHost) {
    // Sub-delimiters of a reg-name, ":" of the port, brackets of an IPv6
    // literal, and the few ASCII characters a host cannot %-encode.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path only "?" of this group is escaped, since it would start the query; in a host the
      // ones not let through above ("/", "?", "@") are escaped.
      if (mode == Mode::kPath) return c == '?';
      if (mode == Mode::kFragment) return false;
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Returns s decoded, failing on bad escapes; a host must first pass host rules, so "%41.com" fails
// because 0x41 is ASCII, while "%C3%BC" passes.
Result<std::string> unescape(std::string_view s, Mode mode) {
  if (mode != Mode::kHost) return PathUnescape(s);
  // The host's own rules first, then the one decoding.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) break;
      // A host may %-encode only bytes beyond ASCII (and "%" itself).
      if (HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      i += 2;
    } else if (c < 0x80 && shouldEscape(c, mode)) {
      return Fail(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
  }
  return PathUnescape(s);
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      AppendPercent(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Whether s may be written out as it is: every character allowed in that
// part, escapes included.
bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Sub-delimiters, ":", "@", brackets and "%" pass in every mode, so existing escapes like
    // "%2F" survive; a space makes "a b" invalid.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// s written out: as given when that is valid, else escaped from its decoded
// form (s must already have decoded without error).
std::string rewrite(std::string_view s, Mode mode) {
  // "a%2Fb" comes back unchanged, keeping its escapes as written; "a b" is decoded and re-escaped
  // to "a%20b".
  if (validEncoded(s, mode)) return std::string(s);
  auto decoded = unescape(s, mode);
  return escape(decoded ? *decoded : std::string(s), mode);
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// What RFC 3986 refuses in a host and the lenient reading keeps: '"', "<"
// and ">" anywhere, brackets other than the pair around an IP literal, and
// a ":" in a name that is not the port's.
Status strictHost(std::string_view name, bool literal) {
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool bracket = c == '[' || c == ']';
    // For a literal, only a "[" at index 0 and a "]" at the last index are skipped, so in "[::1]]"
    // the "]" at index 4 is refused.
    if (literal && ((c == '[' && i == 0) || (c == ']' && i + 1 == name.size()))) continue;
    if (bracket || c == '<' || c == '>' || c == '"' || (!literal && c == ':')) {
      return Fail(fmt::format("invalid character {} in host name", Quote(name.substr(i, 1))));
    }
  }
  return OK();
}

// Checks the port suffix and, under kStrict, the characters before it, then returns the whole
// host, port included, decoded.
Result<std::string> parseHost(std::string_view host, URLRule rule) {
  if (StartsWith(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) {
      return Fail(fmt::format("invalid port {} after host", Quote(port)));
    }
    if (rule == URLRule::kStrict) QOR_RETURN_IF_ERROR(strictHost(host.substr(0, close + 1), true));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) {
      return Fail(fmt::format("invalid port {} after host", Quote(port)));
    }
    if (rule == URLRule::kStrict) QOR_RETURN_IF_ERROR(strictHost(host.substr(0, colon), false));
  } else if (rule == URLRule::kStrict) {
    QOR_RETURN_IF_ERROR(strictHost(host, false));
  }
  return unescape(host, Mode::kHost);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw, URLRule rule) {
  URL u;
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_frag = true;
  }
  // Lenient parsing leaves the fragment out of this check, so control bytes after "#" fail only
  // under kStrict.
  for (char ch : rule == URLRule::kStrict ? raw : rest) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Fail(Error("invalid control character in URL"));
  }

  // The scheme: letters, then letters, digits, "+", "-" or "."; anything
  // else before the first ":" means there is none.
  for (size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      u.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // force_query is set only when the sole "?" is the last byte; "p?a?b" gives the query "a?b".
  if (EndsWith(rest, "?") && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // Returning here keeps the scheme and any query but leaves host, path and fragment empty;
  // "http:opaque" ends this way.
  if (!StartsWith(rest, "/")) {
    // "http:host" and the like: an opaque address without a host.
    if (!u.scheme.empty()) return u;
  }
  // An authority needs a scheme as well as "//", so "//h/p" alone is read as a path; the authority
  // ends at the first "/".
  if (!u.scheme.empty() && StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last "@" separates userinfo from host, so userinfo may itself hold "@".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (!validUserinfo(user)) return Fail(Error("invalid userinfo"));
      QOR_RETURN_IF_ERROR(unescape(user, Mode::kFragment));
      u.has_user = true;
      u.userinfo = std::string(user);
      host = authority.substr(at + 1);
    }
    QOR_ASSIGN_OR_RETURN(u.host, parseHost(host, rule));
  }
  // A bad escape such as "%zz" or "%4" fails here, yet the stored path keeps its escapes as
  // written.
  QOR_RETURN_IF_ERROR(unescape(rest, Mode::kPath));
  u.path = std::string(rest);
  if (has_frag) {
    QOR_RETURN_IF_ERROR(unescape(frag, Mode::kFragment));
    u.fragment = std::string(frag);
    u.has_fragment = true;
  }
  return u;
}

// "[::1]:8080" gives "::1"; "[::1]" alone keeps its colons because ":1]" is not a port suffix.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (StartsWith(h, "[") && EndsWith(h, "]")) h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String(bool keep_query) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) {
    if (!host.empty() || !path.empty()) out += "//";
    // The host is stored decoded, so its non-ASCII bytes are escaped again here.
    out += escape(host, Mode::kHost);
  }
  std::string p = rewrite(path, Mode::kPath);
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (keep_query) {
    if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
    // An empty fragment is dropped even when has_fragment is set, so "h/#" comes back as "h/".
    if (!fragment.empty()) out.append("#").append(rewrite(fragment, Mode::kFragment));
  }
  return out;
}

}  // namespace qor::http

// Base URLs and request URLs, split and written by our own RFC 3986 reading:
// libcurl's URL parser normalises what it reads (case, dot segments,
// escapes), and the address we check must be the one we send to.
#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/webapi/webapi.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/escape.hpp"

namespace qor::webapi {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsEscape(std::string_view s, size_t i) {
  return i + 2 < s.size() && s[i] == '%' && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

// A raw path as written, with its escapes kept (so an escaped "/" inside a
// segment stays one) and everything else that needs it escaped.
std::string NormalizeRawPath(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (IsEscape(raw, i)) {
      out.append(raw.substr(i, 3));
      i += 2;
    } else {
      out += http::PathEscape(raw.substr(i, 1));
    }
  }
  return out;
}

// Percent-decoding; plus_is_space for query text.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (!IsEscape(s, i)) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(Errorf("invalid URL escape {}", Quote(bad)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The pairs of a raw query; malformed pairs are dropped, as a lenient
// reader of "a=1&b=2" does.
void ParseQueryInto(std::string_view raw, Values& into) {
  for (const std::string& pair : Split(raw, "&")) {
    if (pair.empty() || pair.find(';') != std::string::npos) continue;
    std::string_view p = pair;
    std::string_view key = p, value;
    if (auto eq = p.find('='); eq != std::string_view::npos) {
      key = p.substr(0, eq);
      value = p.substr(eq + 1);
    }
    auto k = Unescape(key, true);
    auto v = Unescape(value, true);
    if (!k || !v) continue;
    into[*k].push_back(*v);
  }
}

bool HostCharOK(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // an internationalised name
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The authority "[user@]host[:port]" into u.
Status SplitAuthority(std::string_view auth, URL& u) {
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.HasUser = true;
    auth = auth.substr(at + 1);
  }
  std::string_view port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !AllDigits(rest.substr(1))) {
        return Fail(Errorf("invalid port {} after host", Quote(rest)));
      }
      port = rest.substr(1);
    }
    std::string_view host = auth.substr(1, close - 1);
    for (char c : host) {
      if (!(HexValue(c) >= 0 || c == ':' || c == '.' || c == '%' || IsUnreserved(c))) {
        return Fail(Errorf("invalid character {} in host name", Quote(std::string(1, c))));
      }
    }
    auto decoded = Unescape(host, false);  // a zone may be written %25
    if (!decoded) return Fail(decoded.error());
    u.Host = *decoded;
  } else {
    if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
      std::string_view p = auth.substr(colon);
      if (!AllDigits(p.substr(1))) return Fail(Errorf("invalid port {} after host", Quote(p)));
      port = p.substr(1);
      auth = auth.substr(0, colon);
    }
    for (char c : auth) {
      if (!HostCharOK(c)) {
        return Fail(Errorf("invalid character {} in host name", Quote(std::string(1, c))));
      }
    }
    u.Host = std::string(auth);
  }
  u.Port = std::string(port);
  return OK();
}

// Splits an absolute URL: scheme, authority, path, query and fragment.
Result<URL> SplitURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error("invalid control character in URL"));
    }
  }
  URL u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    s = s.substr(0, hash);
  }
  // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  size_t i = 0;
  if (!s.empty() && IsAlpha(s[0])) {
    while (i < s.size() && (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      u.Scheme = AsciiLower(s.substr(0, i));
      s = s.substr(i + 1);
    }
  } else if (!s.empty() && s[0] == ':') {
    return Fail(Error("missing protocol scheme"));
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    u.RawQuery = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (StartsWith(s, "//")) {
    s = s.substr(2);
    size_t end = s.find('/');
    std::string_view auth = s.substr(0, end);
    QOR_RETURN_IF_ERROR(SplitAuthority(auth, u));
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  QOR_ASSIGN_OR_RETURN(u.Path, Unescape(s, false));
  return u;
}

}  // namespace

std::string URL::Origin() const {
  std::string host = Host.find(':') != std::string::npos ? "[" + http::PathEscape(Host) + "]" : Host;
  std::string out = Scheme + "://" + host;
  if (!Port.empty()) out += ":" + Port;
  return out;
}

std::string WithScheme(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return "";
  if (s.find("://") != std::string_view::npos) return std::string(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return "https://" + std::string(s);
}

Result<URL> ParseBaseURL(std::string_view text) {
  // The text is named only as ShownURL gives it: credentials or a token in
  // the query must not reach a log or an API answer while being refused.
  const std::string shown = Quote(http::ShownURL(text));
  auto split = SplitURL(TrimSpace(text));
  if (!split) return Fail(Wrap(split.error(), "url {}", shown));
  URL u = std::move(*split);
  if ((u.Scheme != "https" && u.Scheme != "http") || u.Host.empty()) {
    return Fail(Errorf("url {}: want https://host[/path]", shown));
  }
  if (u.HasUser || u.HasQuery || u.HasFragment) {
    return Fail(Errorf("url {}: must not contain credentials, a query or a fragment", shown));
  }
  if (u.Scheme == "http" && !http::IsLocalhostOrLoopbackIP(u.Host)) {
    return Fail(Errorf("url {}: plain http is allowed only for this computer; use https so the "
                       "token is not sent unencrypted",
                       shown));
  }
  while (!u.Path.empty() && u.Path.back() == '/') u.Path.pop_back();
  return u;
}

namespace internal {

std::string EncodeQuery(const Values& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += http::QueryEscape(name) + "=" + http::QueryEscape(v);
    }
  }
  return out;
}

Result<std::string> RequestURL(const URL& base, std::string_view path, const Values& query,
                               std::string* ref_path) {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string_view raw = rel;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  Values q;
  if (auto mark = raw.find('?'); mark != std::string_view::npos) {
    ParseQueryInto(raw.substr(mark + 1), q);
    raw = raw.substr(0, mark);
  }
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Errorf("parse {}: invalid control character in URL", Quote(rel)));
    }
  }
  auto decoded = Unescape(raw, false);
  if (!decoded) return Fail(Wrap(decoded.error(), "parse {}", Quote(rel)));
  if (ref_path) *ref_path = *decoded;
  for (const auto& [name, values] : query) {
    auto& into = q[name];
    into.insert(into.end(), values.begin(), values.end());
  }
  std::string url = base.Origin() + http::PathEscape(base.Path) + "/" + NormalizeRawPath(raw);
  std::string encoded = EncodeQuery(q);
  if (!encoded.empty()) url += "?" + encoded;
  return url;
}

}  // namespace internal

}  // namespace qor::webapi

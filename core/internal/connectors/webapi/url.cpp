// Base URLs and request URLs, split and written by our own RFC 3986 reading:
// libcurl's URL parser normalises what it reads (case, dot segments,
// escapes), and the address we check must be the one we send to.
#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/webapi/webapi.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/escape.hpp"
#include "internal/http/url.hpp"

namespace qor::webapi {

namespace {

// Whether a valid "%XX" starts at s[i].
bool IsEscape(std::string_view s, size_t i) {
  return s[i] == '%' && i + 2 < s.size() && http::PathUnescape(s.substr(i, 3)).has_value();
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
    auto k = http::QueryUnescape(key);
    auto v = http::QueryUnescape(value);
    if (!k || !v) continue;
    into[*k].push_back(*v);
  }
}

}  // namespace

std::string URL::Origin() const {
  std::string out = Scheme + "://";
  if (Host.find(':') != std::string::npos) {
    out.append("[").append(http::PathEscape(Host)).append("]");
  } else {
    out += Host;
  }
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
  // The strict reading: this is an address the token is sent to.
  auto parsed = http::ParseURL(TrimSpace(text), http::URLRule::kStrict);
  if (!parsed) return Fail(Wrap(parsed.error(), "url {}", shown));
  auto path = http::PathUnescape(parsed->path);
  if (!path) return Fail(Wrap(path.error(), "url {}", shown));
  URL u{.Scheme = parsed->scheme,
        .HasUser = parsed->has_user,
        .Host = parsed->Hostname(),
        .Port = parsed->Port(),
        .Path = std::move(*path),
        .HasQuery = parsed->force_query || !parsed->raw_query.empty(),
        .RawQuery = parsed->raw_query,
        .HasFragment = parsed->has_fragment};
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
  auto decoded = http::PathUnescape(raw);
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

// The access guard, the token file and the loopback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <set>
#include <string>

#include <fmt/format.h>

#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

namespace qor::api {

namespace {

constexpr std::string_view kCookieName = "qor_token";

// Equal-length candidates are compared in time independent of where they
// differ; an empty one never matches.
bool tokenMatches(std::string_view candidate, std::string_view token) {
  if (candidate.empty() || candidate.size() != token.size()) return false;
  return CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

// The guard's own refusals: JSON like the frame's, without its headers.
void refuse(http::Response& res, int status, std::string_view text) {
  res = http::Response{};
  writeError(res, status, text);
}

// The first cookie of that name in the Cookie headers, unquoted.
std::string cookieValue(const http::Headers& headers, std::string_view name) {
  for (const std::string& line : headers.Values("Cookie")) {
    for (const std::string& part : Split(line, ";")) {
      std::string_view pair = TrimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

// A cookie value as a browser will send it back: bytes that a cookie value
// cannot hold are dropped (so a token from the file can never break the
// header), and one with a space or comma is quoted.
std::string cookieText(std::string_view value) {
  std::string out;
  bool quote = false;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == ';' || c == '\\') continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(c);
  }
  return quote ? "\"" + out + "\"" : out;
}

// The origin's scheme and host with port, as written ("http", "localhost:7777").
bool parseOrigin(std::string_view origin, std::string& scheme, std::string& host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = std::string(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  host = std::string(authority);
  return true;
}

class Guard {
 public:
  Guard(http::Handler next, SecureOptions opts) : next_(std::move(next)), token_(std::move(opts.Token)) {
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) allowed_.insert(std::string(h) + ":" + opts.Port);
  }

  void Serve(http::Request& req, http::Response& res) const {
    // The server settles which host a request names (an absolute target's,
    // else the Host header); a second reading here could disagree with it.
    if (!allowed_.contains(AsciiLower(req.host))) return refuse(res, 403, "unexpected Host header");

    std::string offered = req.QueryValue("token");
    if (!offered.empty() && req.method == "GET" && req.path == "/") {
      if (!tokenMatches(offered, token_)) return refuse(res, 403, "wrong token");
      res = http::Response{};
      res.status = 303;
      res.headers.Set("Location", "/");
      res.headers.Add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict",
                                                kCookieName, cookieText(token_)));
      return;
    }

    if (!StartsWith(req.path, "/api/")) return next_(req, res);

    std::string auth = req.headers.Get("Authorization");
    bool bearer = StartsWith(auth, "Bearer ") && tokenMatches(std::string_view(auth).substr(7), token_);
    if (!bearer && !tokenMatches(cookieValue(req.headers, kCookieName), token_)) {
      return refuse(res, 401, "missing or wrong token: open the URL printed by `qor serve`");
    }

    if (req.method != "GET" && req.method != "HEAD") {
      std::string origin = req.headers.Get("Origin");
      if (!origin.empty()) {
        std::string scheme, origin_host;
        if (!parseOrigin(origin, scheme, origin_host) || !EqualFoldAscii(scheme, "http") ||
            !allowed_.contains(origin_host)) {
          return refuse(res, 403, "cross-origin request refused");
        }
      }
    }
    next_(req, res);
  }

 private:
  http::Handler next_;
  std::string token_;
  std::set<std::string, std::less<>> allowed_;
};

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped loopback address (::ffff:127.x.y.z).
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Splits "host:port" and "[v6]:port" like a network address splitter.
Status splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", addr, why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close != h.size() - 1) return bad(close + 1 == colon ? "too many colons in address" : "missing port in address");
    h = h.substr(1, close - 1);
  } else if (h.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  } else if (h.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected '[' or ']' in address");
  }
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return OK();
}

}  // namespace

http::Handler Secure(http::Handler next, SecureOptions opts) {
  auto guard = std::make_shared<const Guard>(std::move(next), std::move(opts));
  return [guard](http::Request& req, http::Response& res) { guard->Serve(req, res); };
}

Result<std::string> LoadOrCreateToken(const std::string& path) {
  if (auto content = ReadFile(path)) {
    std::string_view token = TrimSpace(*content);
    if (token.size() >= 32) return std::string(token);
  }
  std::array<unsigned char, 24> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return Fail(fmt::format("random source: {}", reason ? reason : "failure"));
  }
  std::string token;
  for (unsigned char b : raw) token += fmt::format("{:02x}", b);

  QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0700));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // A file that was there before keeps its inode; it holds a secret now.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("chmod", path, e));
  }
  std::string line = token + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(SysError("write", path, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(SysError("close", path, errno));
  return token;
}

Result<http::Listener> ListenLoopback(std::string_view addr) {
  std::string host, port_text;
  QOR_RETURN_IF_ERROR(splitHostPort(addr, host, port_text));
  if (host != "localhost" && !isLoopbackIP(host)) {
    return Fail(fmt::format("refusing to listen on {}: only loopback addresses are allowed", addr));
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port {}", addr, Quote(port_text)));
  }
  return http::ListenTCP(host, port);
}

}  // namespace qor::api

// The access guard, the token file and the loopback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/url.hpp"

namespace qor::api {

namespace {

constexpr std::string_view kCookieName = "qor_token";

// Equal-length candidates are compared in time independent of where they
// differ; an empty one never matches.
bool tokenMatches(std::string_view candidate, std::string_view token) {
  if (candidate.empty() || candidate.size() != token.size()) return false;
  // The token itself came through the same library, so it loads here.
  auto c = crypto::Load();
  return c && (*c)->memcmp(candidate.data(), token.data(), token.size()) == 0;
}

// The guard's own refusals: JSON like the frame's, without its headers.
// False: the request goes no further.
bool refuse(http::Response& res, int status, std::string_view text) {
  res = http::Response{};
  WriteError(res, status, text);
  return false;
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

// The guard's checks, in the order the access rules give them. Its state is
// fixed at construction and only read, so requests pass it from any thread.
class Guard {
 public:
  explicit Guard(SecureOptions opts) : token_(std::move(opts.Token)) {
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) allowed_.insert(std::string(h) + ":" + opts.Port);
  }

  // Whether the request may go on to the handler; when not, res holds the
  // answer (a refusal, or the token trade's redirect). Looks at the head
  // only: method, target, host and header fields.
  bool Check(http::Request& req, http::Response& res) const {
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
                                                kCookieName, token_));
      return false;
    }

    if (!StartsWith(req.path, "/api/")) return true;

    std::string auth = req.headers.Get("Authorization");
    bool bearer = StartsWith(auth, "Bearer ") && tokenMatches(std::string_view(auth).substr(7), token_);
    if (!bearer && !tokenMatches(cookieValue(req.headers, kCookieName), token_)) {
      return refuse(res, 401, "missing or wrong token: open the URL printed by `qor serve`");
    }

    if (req.method != "GET" && req.method != "HEAD") {
      std::vector<std::string> origins = req.headers.Values("Origin");
      // Two Origin fields cannot both be the page's; reading only the
      // first would let a foreign second one pass.
      if (origins.size() > 1) return refuse(res, 403, "cross-origin request refused");
      std::string origin = origins.empty() ? "" : origins.front();
      if (!origin.empty()) {
        // Only an exact host with port of this server passes: a reading
        // that differs from the browser's can only refuse.
        auto u = http::ParseURL(origin);
        if (!u || u->scheme != "http" || !allowed_.contains(u->host)) {
          return refuse(res, 403, "cross-origin request refused");
        }
      }
    }
    return true;
  }

 private:
  std::string token_;
  std::set<std::string, std::less<>> allowed_;
};

// Why token cannot be a cookie's value (RFC 6265's cookie-octet: no white
// space, control characters, non-ASCII bytes, double quote, comma,
// semicolon or backslash), or nothing when it can. A browser would store
// such a cookie cut short or not at all, and every later request would be
// refused.
std::optional<std::string> notCookieSafe(std::string_view token) {
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (b == 0x21 || (b >= 0x23 && b <= 0x2b) || (b >= 0x2d && b <= 0x3a) || (b >= 0x3c && b <= 0x5b) ||
        (b >= 0x5d && b <= 0x7e)) {
      continue;
    }
    if (b == ' ') return "a space";
    if (b < 0x20 || b == 0x7f) return fmt::format("the control character 0x{:02x}", b);
    if (b >= 0x80) return fmt::format("the non-ASCII byte 0x{:02x}", b);
    return fmt::format("the character '{}'", c);
  }
  return std::nullopt;
}

// The address to bind for a host ListenLoopback accepted. "localhost" is
// 127.0.0.1, the address the banner names, whatever the resolver would
// answer first; an IPv4-mapped address is its IPv4 address, which an IPv6
// socket that takes IPv6 only could not bind.
std::string bindHost(const std::string& host) {
  if (host == "localhost") return "127.0.0.1";
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text) != nullptr) return text;
  }
  return host;
}

}  // namespace

http::Handler Secure(http::Handler next, SecureOptions opts) {
  auto guard = std::make_shared<const Guard>(std::move(opts));
  return [guard, next = std::move(next)](http::Request& req, http::Response& res) {
    if (guard->Check(req, res)) next(req, res);
  };
}

http::Handler Secure(http::Handler next, SecureOptions opts, http::ServerOptions& options) {
  auto guard = std::make_shared<const Guard>(opts);
  options.head_filter = [guard](http::Request& req, http::Response& res) { return guard->Check(req, res); };
  return Secure(std::move(next), std::move(opts));
}

Result<std::string> LoadOrCreateToken(const std::string& path) {
  if (auto content = ReadFile(path)) {
    std::string_view token = TrimSpace(*content);
    if (token.size() >= 32) {
      if (auto why = notCookieSafe(token)) {
        return Fail(fmt::format("{}: the token holds {}, which a browser cannot keep in a cookie; use letters, "
                                "digits and punctuation except \" , ; and \\, or delete the file to get a new token",
                                path, *why));
      }
      return std::string(token);
    }
  }
  std::array<unsigned char, 24> raw{};
  QOR_RETURN_IF_ERROR(crypto::RandomBytes(raw.data(), raw.size()));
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
  QOR_ASSIGN_OR_RETURN(http::HostPort hp, http::SplitHostPort(addr));
  const std::string& host = hp.host;
  const std::string& port_text = hp.port;
  if (host != "localhost" && !http::IsLoopbackIP(host)) {
    return Fail(fmt::format("refusing to listen on {}: only loopback addresses are allowed", addr));
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail(fmt::format("listen tcp {}: invalid port {}", addr, Quote(port_text)));
  }
  return http::ListenTCP(bindHost(host), port);
}

}  // namespace qor::api

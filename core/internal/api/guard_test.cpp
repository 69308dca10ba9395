#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/api/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/http/escape.hpp"

namespace qor::api {
namespace {

using testing::ErrorOf;
using testing::FakeService;
using testing::LiveServer;
using testing::TempDir;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kUnauthorized = "missing or wrong token: open the URL printed by `qor serve`";

struct GuardCase {
  std::string name;
  std::string method;
  std::string path;
  // "{P}" in a value stands for the listener's port, "{T}" for the token.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string error;  // expected "error" text when not empty
};

std::string Fill(std::string s, int port) {
  for (size_t at; (at = s.find("{P}")) != std::string::npos;) s.replace(at, 3, std::to_string(port));
  for (size_t at; (at = s.find("{T}")) != std::string::npos;) s.replace(at, 3, kToken);
  return s;
}

// The API behind the guard with token, on a server of its own; at_head
// runs the guard as the server's head filter too, as `qor serve` does.
std::unique_ptr<LiveServer> Guarded(Service& svc, std::string token, bool at_head) {
  if (!at_head) {
    return std::make_unique<LiveServer>([&svc, token](int port) { return Secure(New(svc), {token, std::to_string(port)}); });
  }
  return std::make_unique<LiveServer>([&svc, token](int port, http::ServerOptions& o) {
    return Secure(New(svc), {token, std::to_string(port)}, o);
  });
}

TEST(Guard, ChecksHostTokenAndOriginInOrder) {
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer {T}"};
  const std::pair<std::string, std::string> cookie{"Cookie", "theme=dark; qor_token={T}"};
  std::vector<GuardCase> cases = {
      // Host check, before anything else and for UI files too.
      {"host in capitals", "GET", "/api/status", {{"Host", "LOCALHOST:{P}"}, bearer}, 200, ""},
      {"ipv6 loopback host", "GET", "/api/status", {{"Host", "[::1]:{P}"}, bearer}, 200, ""},
      {"host without port", "GET", "/api/status", {{"Host", "localhost"}, bearer}, 403, "unexpected Host header"},
      {"host with another port", "GET", "/", {{"Host", "localhost:8080"}}, 403, "unexpected Host header"},
      {"other loopback address", "GET", "/", {{"Host", "127.0.0.2:{P}"}}, 403, "unexpected Host header"},
      {"ipv6 written out", "GET", "/", {{"Host", "[0:0:0:0:0:0:0:1]:{P}"}}, 403, "unexpected Host header"},
      {"foreign host", "GET", "/?token={T}", {{"Host", "evil:{P}"}}, 403, "unexpected Host header"},
      // The token trade on GET / only.
      {"wrong token", "GET", "/?token=nope", {}, 403, "wrong token"},
      {"empty token serves the UI", "GET", "/?token=", {}, 200, ""},
      {"token on HEAD is ignored", "HEAD", "/?token={T}", {}, 200, ""},
      {"token on another path is ignored", "GET", "/index.html?token={T}", {}, 200, ""},
      {"UI files need no token", "GET", "/", {}, 200, ""},
      // /api/ needs the bearer header or the cookie.
      {"no token", "GET", "/api/status", {}, 401, std::string(kUnauthorized)},
      {"lower-case scheme word", "GET", "/api/status", {{"Authorization", "bearer {T}"}}, 401,
       std::string(kUnauthorized)},
      {"bearer", "GET", "/api/status", {bearer}, 200, ""},
      {"cookie", "GET", "/api/status", {cookie}, 200, ""},
      {"wrong bearer, right cookie", "GET", "/api/status", {{"Authorization", "Bearer x{T}"}, cookie}, 200, ""},
      {"token prefix", "GET", "/api/status", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}}, 401,
       std::string(kUnauthorized)},
      {"query token is no authentication", "GET", "/api/status?token={T}", {}, 401, std::string(kUnauthorized)},
      {"refused before routing", "POST", "/api/no/such/route", {}, 401, std::string(kUnauthorized)},
      // Origin of changing requests.
      {"same origin", "PUT", "/api/config", {cookie, {"Origin", "http://localhost:{P}"}}, 200, ""},
      {"no origin", "PUT", "/api/config", {cookie}, 200, ""},
      {"scheme in capitals", "PUT", "/api/config", {cookie, {"Origin", "HTTP://127.0.0.1:{P}"}}, 200, ""},
      {"foreign origin", "PUT", "/api/config", {cookie, {"Origin", "http://evil.example:{P}"}}, 403,
       "cross-origin request refused"},
      {"https origin", "PUT", "/api/config", {cookie, {"Origin", "https://localhost:{P}"}}, 403,
       "cross-origin request refused"},
      {"null origin", "PUT", "/api/config", {cookie, {"Origin", "null"}}, 403, "cross-origin request refused"},
      {"host of origin in capitals", "PUT", "/api/config", {cookie, {"Origin", "http://LOCALHOST:{P}"}}, 403,
       "cross-origin request refused"},
      {"origin on another port", "PUT", "/api/config", {cookie, {"Origin", "http://localhost:1"}}, 403,
       "cross-origin request refused"},
      {"ipv6 origin", "PUT", "/api/config", {cookie, {"Origin", "http://[::1]:{P}"}}, 200, ""},
      {"escaped origin host", "PUT", "/api/config", {cookie, {"Origin", "http://%6Cocalhost:{P}"}}, 403,
       "cross-origin request refused"},
      {"origin with a path", "PUT", "/api/config", {cookie, {"Origin", "http://127.0.0.1:{P}/x"}}, 200, ""},
      {"foreign origin on GET", "GET", "/api/status", {bearer, {"Origin", "http://evil.example"}}, 200, ""},
      // Two Origin fields: whichever is read, the other could be foreign.
      {"own origin, then a foreign one", "PUT", "/api/config",
       {cookie, {"Origin", "http://localhost:{P}"}, {"Origin", "http://evil.example"}}, 403,
       "cross-origin request refused"},
      {"own origin twice", "PUT", "/api/config",
       {cookie, {"Origin", "http://localhost:{P}"}, {"Origin", "http://localhost:{P}"}}, 403,
       "cross-origin request refused"},
  };
  for (bool at_head : {false, true}) {
    FakeService svc;
    auto srv = Guarded(svc, std::string(kToken), at_head);
    for (const GuardCase& c : cases) {
      std::string name = c.name + (at_head ? " (head filter)" : "");
      http::Headers headers;
      for (const auto& [k, v] : c.headers) headers.Add(k, Fill(v, srv->port));
      http::Response res = srv->Do(c.method, Fill(c.path, srv->port), headers);
      EXPECT_EQ(res.status, c.status) << name;
      if (!c.error.empty()) {
        EXPECT_EQ(ErrorOf(res), c.error) << name;
        EXPECT_EQ(res.ContentType(), "application/json") << name;
        EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << name;
        // The guard answers before the frame, without its headers.
        EXPECT_FALSE(res.headers.Has("X-Frame-Options")) << name;
      }
      if (c.status == 200) {
        EXPECT_FALSE(res.headers.Has("Set-Cookie")) << name;
      }
    }
  }
}

TEST(Guard, RightTokenOnRootIsTradedForTheCookie) {
  for (bool at_head : {false, true}) {
    FakeService svc;
    auto srv = Guarded(svc, std::string(kToken), at_head);
    http::Response res = srv->Do("GET", "/?token=" + std::string(kToken));
    EXPECT_EQ(res.status, 303) << at_head;
    EXPECT_EQ(res.headers.Get("Location"), "/") << at_head;
    EXPECT_EQ(res.headers.Values("Set-Cookie"),
              std::vector<std::string>{"qor_token=" + std::string(kToken) +
                                       "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict"})
        << at_head;
  }
}

// Whatever token the file may hold, the cookie the trade sets is the one
// the guard then accepts: no way into a loop of 401s.
TEST(Guard, EveryTokenTheFileMayHoldComesBackThroughTheCookie) {
  TempDir dir;
  const std::string path = dir.path() + "/api-token";
  for (std::string content : {std::string(kToken), std::string("!#$%&'()*+-./:<=>?@[]^_`{|}~Tok=en0123")}) {
    ASSERT_TRUE(WriteFile(path, content + "\n", 0600).has_value());
    auto token = LoadOrCreateToken(path);
    ASSERT_TRUE(token.has_value()) << content << ": " << ErrText(token);
    ASSERT_EQ(*token, content);

    FakeService svc;
    LiveServer srv([&](int port) { return Secure(New(svc), {*token, std::to_string(port)}); });
    http::Response traded = srv.Do("GET", "/?token=" + http::QueryEscape(*token));
    ASSERT_EQ(traded.status, 303) << content;
    std::string set_cookie = traded.headers.Get("Set-Cookie");
    std::string pair = set_cookie.substr(0, set_cookie.find("; "));
    EXPECT_EQ(pair, "qor_token=" + content);
    EXPECT_EQ(srv.Do("GET", "/api/status", {{"Cookie", pair}}).status, 200) << content;
  }
}

// Sends one raw request and returns the whole answer (the request asks to
// close, so the answer ends at the server's close).
std::string RawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// The host a request names is the server's reading of it: the host of an
// absolute http(s) target, else the Host header, both as sent.
TEST(Guard, HostIsTheOneTheRequestNames) {
  FakeService svc;
  LiveServer srv([&](int port) { return Secure(New(svc), {std::string(kToken), std::to_string(port)}); });
  struct Case {
    std::string name, target, host;
    std::string status, error;
  };
  const std::vector<Case> cases = {
      {"absolute target names a foreign host", "http://evil.example/", "127.0.0.1:{P}", "403",
       "unexpected Host header"},
      {"absolute target names this listener", "http://127.0.0.1:{P}/api/status", "evil", "200", ""},
      // Not an absolute target: a URL further on proves nothing.
      {"URL inside the query", "/x?u=http://127.0.0.1:{P}/", "evil", "403", "unexpected Host header"},
      // A target of neither form is the server's to refuse.
      {"URL inside a bare word", "evil?x=http://127.0.0.1:{P}/", "evil", "400", ""},
      {"URL inside the path", "/api/status/http://127.0.0.1:{P}/", "evil", "403", "unexpected Host header"},
  };
  for (const Case& c : cases) {
    std::string answer = RawExchange(srv.port, Fill("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                                        "\r\nAuthorization: Bearer {T}\r\nConnection: close\r\n\r\n",
                                                    srv.port));
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << answer;
    if (!c.error.empty()) {
      EXPECT_NE(answer.find(c.error), std::string::npos) << c.name << ": " << answer;
    }
  }
}

// Fields reach the guard as sent: nothing percent-decoded, and a Range the
// HTTP library would refuse by itself does not get ahead of the checks.
TEST(Guard, SeesHeaderFieldsAsSent) {
  // A token file may hold any text; this one looks percent-encoded.
  const std::string token = "abc%41def-0123456789abcdef0123456789";
  FakeService svc;
  LiveServer srv([&](int port) { return Secure(New(svc), {token, std::to_string(port)}); });
  struct Case {
    std::string name, host, fields, status, error;
  };
  const std::vector<Case> cases = {
      {"token as written", "127.0.0.1:{P}", "Authorization: Bearer " + token + "\r\n", "200", ""},
      {"token decoded", "127.0.0.1:{P}", "Authorization: Bearer abcAdef-0123456789abcdef0123456789\r\n", "401",
       std::string(kUnauthorized)},
      {"encoded colon in Host", "localhost%3A{P}", "Authorization: Bearer " + token + "\r\n", "403",
       "unexpected Host header"},
      {"odd range without token", "127.0.0.1:{P}", "Range: bytes=abc\r\n", "401", std::string(kUnauthorized)},
      {"odd range to a foreign host", "evil", "Range: bytes=abc\r\n", "403", "unexpected Host header"},
  };
  for (const Case& c : cases) {
    std::string answer = RawExchange(srv.port, Fill("GET /api/status HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                                                        c.fields + "Connection: close\r\n\r\n",
                                                    srv.port));
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << answer;
    if (!c.error.empty()) {
      EXPECT_NE(answer.find(c.error), std::string::npos) << c.name << ": " << answer;
    }
  }
}

// A client without the token that sends a head and then its body slowly,
// or never, gets the refusal at once and loses the connection: it holds no
// worker while its body trickles in.
TEST(Guard, RefusesFromTheHeadBeforeAnyBodyByte) {
  FakeService svc;
  auto srv = Guarded(svc, std::string(kToken), true);
  struct Case {
    std::string name, fields, status, error;
  };
  const std::vector<Case> cases = {
      {"no token", "Host: 127.0.0.1:{P}\r\n", "401", std::string(kUnauthorized)},
      {"foreign host", "Host: evil:{P}\r\nAuthorization: Bearer {T}\r\n", "403", "unexpected Host header"},
      {"foreign origin", "Host: 127.0.0.1:{P}\r\nAuthorization: Bearer {T}\r\nOrigin: http://evil\r\n", "403",
       "cross-origin request refused"},
      {"waiting for 100-continue", "Host: 127.0.0.1:{P}\r\nExpect: 100-continue\r\n", "401",
       std::string(kUnauthorized)},
  };
  for (const Case& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval bound{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(srv->port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The body is announced and never sent.
    std::string head = Fill("PUT /api/config HTTP/1.1\r\n" + c.fields +
                                "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
                            srv->port);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(n, 0) << c.name << ": the connection is closed after the answer";
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find(c.error), std::string::npos) << c.name << ": " << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.name << ": " << answer;
    // Answered without waiting for the body, well before a read time-out.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
  EXPECT_EQ(svc.updates(), 0);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

bool IsHex48(const std::string& s) {
  return s.size() == 48 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(TokenFile, MadeWhenMissingOrShortKeptOtherwise) {
  TempDir dir;
  const std::string path = dir.path() + "/data/nested/api-token";

  auto made = LoadOrCreateToken(path);
  ASSERT_TRUE(made.has_value()) << ErrText(made);
  EXPECT_TRUE(IsHex48(*made)) << *made;
  EXPECT_EQ(*ReadFile(path), *made + "\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/data"), 0700u);
  EXPECT_EQ(*LoadOrCreateToken(path), *made) << "the next start reads the same token";

  struct Case {
    std::string name, content;
    bool kept;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{
           {"31 characters", std::string(31, 'z'), false, ""},
           {"31 characters and white space", "  " + std::string(31, 'z') + " \n", false, ""},
           {"32 characters", std::string(32, 'z'), true, std::string(32, 'z')},
           {"40 characters of any cookie-safe kind, trimmed",
            " \t" + std::string("!#$%&'()*+-./:<=>?@[]^_`{|}~My-own-token") + "\n\n", true,
            "!#$%&'()*+-./:<=>?@[]^_`{|}~My-own-token"},
           {"too short to be kept, whatever it holds", "a;b c", false, ""},
       }) {
    ASSERT_TRUE(WriteFile(path, c.content, 0644).has_value());
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto token = LoadOrCreateToken(path);
    ASSERT_TRUE(token.has_value()) << c.name << ": " << ErrText(token);
    if (c.kept) {
      EXPECT_EQ(*token, c.expect) << c.name;
      EXPECT_EQ(*ReadFile(path), c.content) << c.name << ": file left alone";
    } else {
      EXPECT_TRUE(IsHex48(*token)) << c.name << ": " << *token;
      EXPECT_EQ(*ReadFile(path), *token + "\n") << c.name;
      EXPECT_EQ(ModeOf(path), 0600u) << c.name << ": a rewritten file holds a secret";
    }
  }
}

// A token a cookie cannot carry would be traded for a cookie that the
// browser cuts or drops, and every later request would answer 401: such a
// file stops the start instead, naming the file and the reason.
TEST(TokenFile, RefusedWhenACookieCannotCarryIt) {
  TempDir dir;
  const std::string path = dir.path() + "/api-token";
  const std::string base = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string token, why;
  };
  const Case cases[] = {
      {"my own token " + base, "a space"},
      {base + ";x", "the character ';'"},
      {base + ",x", "the character ','"},
      {base + "\"x", "the character '\"'"},
      {base + "\\x", "the character '\\'"},
      {base + "\tx", "the control character 0x09"},
      {base + "\x01x", "the control character 0x01"},
      {base + "\x7fx", "the control character 0x7f"},
      {base + "\xc3\xa9", "the non-ASCII byte 0xc3"},
  };
  for (const Case& c : cases) {
    const std::string content = c.token + "\n";
    ASSERT_TRUE(WriteFile(path, content, 0600).has_value());
    auto token = LoadOrCreateToken(path);
    ASSERT_FALSE(token.has_value()) << c.why << ": taken as " << *token;
    EXPECT_EQ(token.error().Message(),
              path + ": the token holds " + c.why +
                  ", which a browser cannot keep in a cookie; use letters, digits and punctuation except \" , ; "
                  "and \\, or delete the file to get a new token");
    EXPECT_EQ(*ReadFile(path), content) << c.why << ": the user's file is left alone";
  }
}

TEST(TokenFile, FailureToWriteIsReturned) {
  TempDir dir;
  std::string blocker = dir.path() + "/file";
  ASSERT_TRUE(WriteFile(blocker, "x", 0600).has_value());
  EXPECT_FALSE(LoadOrCreateToken(blocker + "/api-token").has_value());
}

bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenLoopback, RefusesAddressesOffLoopback) {
  for (std::string addr : {"LOCALHOST:0", "x.localhost:0", "0.0.0.0:0", "10.1.2.3:7777", ":0", "[::]:0",
                           "example.com:80"}) {
    auto l = ListenLoopback(addr);
    ASSERT_FALSE(l.has_value()) << addr;
    EXPECT_EQ(l.error().Message(), "refusing to listen on " + addr + ": only loopback addresses are allowed");
  }
  for (std::string addr : {"127.0.0.1", "::1:0", "[::1:0", "127.0.0.1:port"}) {
    auto l = ListenLoopback(addr);
    EXPECT_FALSE(l.has_value()) << addr << " is malformed";
  }
}

TEST(ListenLoopback, ServesLoopbackAddresses) {
  std::vector<std::string> addrs = {"127.0.0.1:0", "localhost:0", "127.0.0.2:0"};
  if (HaveIPv6Loopback()) addrs.push_back("[::1]:0");
  for (const std::string& addr : addrs) {
    auto l = ListenLoopback(addr);
    ASSERT_TRUE(l.has_value()) << addr << ": " << ErrText(l);
    int port = l->Port();
    ASSERT_GT(port, 0) << addr;
    std::string url = "http://" + addr.substr(0, addr.rfind(':')) + ":" + std::to_string(port) + "/";
    http::Server server([](http::Request&, http::Response& res) { res.body = "ok"; });
    ASSERT_TRUE(server.Serve(std::move(*l)).has_value());
    auto res = http::Client().Get(Context::Background(), url);
    ASSERT_TRUE(res.has_value()) << addr << ": " << ErrText(res);
    EXPECT_EQ(res->body, "ok") << addr;
  }
}

// server.addr is read twice, by the configuration's check before the
// tracker starts and by the listener after: both must split an address
// alike, and each keeps its own policy (the configuration also accepts any
// case and names under .localhost; the listener binds only what it names).
TEST(ListenLoopback, ReadsAddressesAsTheConfigurationDoes) {
  struct Case {
    std::string addr;
    std::string config_err;  // empty: Validate passes
    std::string listen_err;  // empty: listening succeeds
    std::string bound_host;  // the listener's address without its port
  };
  const std::string refused = ": only loopback addresses are allowed";
  std::vector<Case> cases = {
      {"127.0.0.1:0", "", "", "127.0.0.1"},
      {"127.0.0.2:0", "", "", "127.0.0.2"},
      // The banner's address, whichever address the resolver gives first.
      {"localhost:0", "", "", "127.0.0.1"},
      {"[localhost]:0", "", "", "127.0.0.1"},
      // An IPv6 socket that takes IPv6 only cannot bind a mapped address.
      {"[::ffff:127.0.0.1]:0", "", "", "127.0.0.1"},
      {"LOCALHOST:0", "", "refusing to listen on LOCALHOST:0" + refused, ""},
      {"app.localhost:0", "", "refusing to listen on app.localhost:0" + refused, ""},
      {"0.0.0.0:0", "server.addr = \"0.0.0.0:0\"" + refused, "refusing to listen on 0.0.0.0:0" + refused, ""},
      {"[::]:0", "server.addr = \"[::]:0\"" + refused, "refusing to listen on [::]:0" + refused, ""},
      {"127.0.0.1:port", "", "listen tcp 127.0.0.1:port: invalid port \"port\"", ""},
      {"[::1]:0]", "server.addr = \"[::1]:0]\": address [::1]:0]: unexpected ']' in address",
       "address [::1]:0]: unexpected ']' in address", ""},
      {"[::1]", "server.addr = \"[::1]\": address [::1]: missing port in address",
       "address [::1]: missing port in address", ""},
      {"127.0.0.1", "server.addr = \"127.0.0.1\": address 127.0.0.1: missing port in address",
       "address 127.0.0.1: missing port in address", ""},
      {"::1:0", "server.addr = \"::1:0\": address ::1:0: too many colons in address",
       "address ::1:0: too many colons in address", ""},
      {"[::1:0", "server.addr = \"[::1:0\": address [::1:0: missing ']' in address",
       "address [::1:0: missing ']' in address", ""},
      {"[::1]x:0", "server.addr = \"[::1]x:0\": address [::1]x:0: missing port in address",
       "address [::1]x:0: missing port in address", ""},
      {"", "server.addr = \"\": missing port in address", "missing port in address", ""},
  };
  if (HaveIPv6Loopback()) cases.push_back({"[::1]:0", "", "", "[::1]"});
  for (const Case& c : cases) {
    config::Config cfg = config::Defaults();
    cfg.Server.Addr = c.addr;
    Status valid = cfg.Validate();
    if (c.config_err.empty()) {
      EXPECT_TRUE(valid.has_value()) << c.addr << ": " << ErrText(valid);
    } else {
      EXPECT_EQ(valid.has_value() ? "" : valid.error().Message(), c.config_err) << c.addr;
    }

    auto l = ListenLoopback(c.addr);
    if (c.listen_err.empty()) {
      ASSERT_TRUE(l.has_value()) << c.addr << ": " << ErrText(l);
      EXPECT_EQ(l->Addr(), c.bound_host + ":" + std::to_string(l->Port())) << c.addr;
    } else {
      EXPECT_EQ(l.has_value() ? "" : l.error().Message(), c.listen_err) << c.addr;
    }
  }
}

}  // namespace
}  // namespace qor::api

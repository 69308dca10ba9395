// qor serve from the built binary: banner, guard, control socket, single
// instance, address refusals and a clean stop on SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/qor/serve_fixture_test.hpp"
#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/client.hpp"
#include "internal/update/release.hpp"
#include "testing/ranged_server/ranged_server.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

// serve run the fixture's way, with the options a test sets, and a plain
// GET to it.
class Serve : public ServeFixture {
 protected:
  // Starts serve on addr (through wrap, when given, a command that runs its
  // arguments) and reads its banner.
  void StartServe(const std::string& addr = "127.0.0.1:0", std::vector<std::string> wrap = {}) {
    options_.addr = addr;
    options_.wrap = std::move(wrap);
    ServeFixture::StartServe(env_);
  }
  http::Response Get(const std::string& path, http::Headers h = {}) {
    http::Client c;
    auto r = c.Get(Context::Background(), "http://127.0.0.1:" + port_ + path, h);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : http::Response{};
  }
  childproc::Command Cmd(std::vector<std::string> args) const { return ServeFixture::Cmd(std::move(args), env_); }

  // Laid over the environment of the commands made after it is set.
  std::vector<std::string> env_;
};

TEST_F(Serve, BannerGuardControlSocketAndCleanStop) {
  StartServe();
  EXPECT_EQ(banner_, "qor is running\n  UI:   http://127.0.0.1:" + port_ + "/?token=" + token_ + "\n  data: " + data_ +
                         "\n  AI:   off\nPress Ctrl+C to stop.\n");
  http::Headers auth;
  auth.Set("Authorization", "Bearer " + token_);
  auto st = Get("/api/status", auth);
  EXPECT_EQ(st.status, 200);
  auto j = ParseJSON(st.body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["edition"], "direct");
  EXPECT_EQ(Get("/api/status").status, 401);
  http::Headers evil = auth;
  evil.Set("Host", "evil");
  auto refused = Get("/api/status", evil);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.find("unexpected Host header") != std::string::npos, true);

  // The control socket: the API without a token, nothing else, mode 0600.
  std::string sock = data_ + "/control.sock";
  struct stat sst{};
  ASSERT_EQ(stat(sock.c_str(), &sst), 0);
  EXPECT_EQ(sst.st_mode & 0777, 0600u);
  http::Client uc(http::ClientOptions{.unix_socket = sock});
  auto cs = uc.Get(Context::Background(), "http://qor/api/status");
  ASSERT_TRUE(cs.has_value()) << ErrText(cs);
  EXPECT_EQ(cs->status, 200);
  auto root = uc.Get(Context::Background(), "http://qor/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->status, 404);
  EXPECT_EQ(root->body, "404 page not found\n");

  // A second serve on the same data folder.
  auto second = childproc::Run(Context::Background(), Cmd({"serve", "--addr", "127.0.0.1:0"}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status.code, 1);
  EXPECT_EQ(second->err, "qor: another qor is already running for " + data_ +
                             " (the desktop app, or another `qor serve`)\n");

  // An idle keep-alive client does not hold the stop up.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\nAuthorization: Bearer " + token_ +
                    "\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(proc_->Signal(SIGINT).has_value());
  auto [wctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(2));
  auto status = proc_->Wait(wctx);
  cancel();
  close(fd);
  EXPECT_EQ(status.code, 0) << status.String();
  // The open connection would have held it until the wait above gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  proc_.reset();
  EXPECT_FALSE(fs::exists(sock));
  std::string lockfile = data_ + "/qor.lock";
  ASSERT_TRUE(fs::exists(lockfile));
  int lfd = open(lockfile.c_str(), O_RDONLY);
  EXPECT_EQ(flock(lfd, LOCK_EX | LOCK_NB), 0);
  close(lfd);
}

TEST_F(Serve, UpdatesAreCheckedButNeverInstalledWithoutAHost) {
  auto releases = rangedserver::RangedServer::Start();
  ASSERT_TRUE(releases.has_value()) << ErrText(releases);
  // A release far newer than any build, with installers of every kind.
  Json assets = Json::array();
  for (std::string_view kind : {update::kKindDeb, update::kKindRpm, update::kKindAppImage}) {
    std::string name = update::InstallerName(kind, "999.0.0", update::BuildArch());
    assets.push_back({{"name", name}, {"browser_download_url", (*releases)->URL("/dl/" + name)}});
  }
  Json latest = {
      {"tag_name", "v999.0.0"}, {"html_url", "https://example.invalid/r"}, {"draft", false},
      {"prerelease", false},    {"published_at", "2026-03-01T10:00:00Z"},  {"assets", assets}};
  const std::string latest_path =
      "/repos/" + std::string(update::internal::Repository()) + "/releases/latest";
  (*releases)->Put(latest_path, latest.dump());
  env_ = {"QOR_UPDATE_API=" + (*releases)->URL("/")};
  StartServe();
  http::Client uc(http::ClientOptions{.unix_socket = data_ + "/control.sock"});
  auto post = [&](const std::string& path) {
    auto r = uc.Post(Context::Background(), "http://qor" + path, "", "application/json");
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    auto j = r ? ParseJSON(r->body) : Result<Json>(Fail("no answer"));
    EXPECT_TRUE(j.has_value()) << path << ": " << (r ? r->body : "");
    return std::make_pair(r ? r->status : 0, j ? *j : Json());
  };

  auto [check_status, checked] = post("/api/update/check");
  EXPECT_EQ(check_status, 200);
  EXPECT_EQ((*releases)->Requests(latest_path).size(), 1u)
      << "the check asked the releases service";
  EXPECT_TRUE(checked.contains("checked_at")) << checked.dump();
  EXPECT_FALSE(checked.contains("kind")) << "no install hook, no install kind: " << checked.dump();
  EXPECT_EQ(checked["can_install"], false);
  EXPECT_EQ(post("/api/update/download"),
            std::make_pair(409, Json::parse(R"({"error": "there is no update to install here"})")));
  EXPECT_EQ(post("/api/update/install"),
            std::make_pair(
                409, Json::parse(R"({"error": "updates are installed from the desktop app"})")));
  EXPECT_EQ((*releases)->Requests().size(), 1u) << "nothing was downloaded";
  StopServe();
}

TEST_F(Serve, AddressRefusals) {
  struct Case {
    std::string addr, err;
  } cases[] = {
      {"10.1.2.3:7777", "qor: server.addr = \"10.1.2.3:7777\": only loopback addresses are allowed\n"},
      {"LOCALHOST:0", "qor: refusing to listen on LOCALHOST:0: only loopback addresses are allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = childproc::Run(Context::Background(), Cmd({"serve", "--addr", c.addr}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->err, c.err);
  }
  // The lock was released again.
  int lfd = open((data_ + "/qor.lock").c_str(), O_RDONLY);
  ASSERT_GE(lfd, 0);
  EXPECT_EQ(flock(lfd, LOCK_EX | LOCK_NB), 0);
  close(lfd);
  EXPECT_FALSE(fs::exists(data_ + "/control.sock"));
}

bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// The banner's link reaches the tracker: it names the address the listener
// is on, and the guard takes it (the token is traded for the cookie).
TEST_F(Serve, BannerLinksToTheListener) {
  struct Case {
    std::string addr, link_host;
    bool follow;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:0", "127.0.0.1", true},
      {"localhost:0", "127.0.0.1", true},
      // Passes the loopback check, so it must also bind (as 127.0.0.1).
      {"[::ffff:127.0.0.1]:0", "127.0.0.1", true},
      // Another loopback address keeps the banner as it is; the guard takes
      // only the three Host forms, so no link could lead there anyway.
      {"127.0.0.2:0", "127.0.0.1", false},
  };
  if (HaveIPv6Loopback()) cases.push_back({"[::1]:0", "[::1]", true});
  for (const Case& c : cases) {
    StartServe(c.addr);
    if (HasFatalFailure()) return;
    EXPECT_EQ(link_host_, c.link_host) << c.addr << ": " << banner_;
    if (c.follow) {
      http::Client client;
      auto r = client.Get(Context::Background(), "http://" + link_host_ + ":" + port_ + "/?token=" + token_);
      ASSERT_TRUE(r.has_value()) << c.addr << ": " << ErrText(r);
      EXPECT_EQ(r->status, 303) << c.addr;
      EXPECT_EQ(r->headers.Get("Set-Cookie").rfind("qor_token=" + token_ + ";", 0), 0u) << c.addr;
    }
    StopServe();
  }
}

// Started under the usual soft limit of open files, serve takes the hard
// limit, so silent connections do not run it out of descriptors; on a
// loopback address no Host form of the guard names, it warns that nothing
// can reach it.
TEST_F(Serve, TakesTheHardOpenFileLimitAndWarnsOfAnUnreachableAddress) {
  struct Case {
    std::string addr;
    bool warned;
  } cases[] = {{"127.0.0.2:0", true}, {"127.0.0.1:0", false}};
  for (const Case& c : cases) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    StartServe(c.addr);
    setrlimit(RLIMIT_NOFILE, &old);
    if (HasFatalFailure()) return;
    auto limits = ReadFile("/proc/" + std::to_string(proc_->Pid()) + "/limits");
    ASSERT_TRUE(limits.has_value());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*limits, m, std::regex("Max open files +(\\d+) +(\\d+)"))) << *limits;
    EXPECT_EQ(m[1], m[2]) << c.addr;
    EXPECT_EQ(std::stoull(m[2]), old.rlim_max) << c.addr;
    StopServe();
    EXPECT_EQ(log_.find("level=WARN msg=\"only 127.0.0.1, localhost and [::1] can reach the UI and API; no client "
                        "reaches this address\" addr=" + c.addr.substr(0, c.addr.size() - 1)) != std::string::npos,
              c.warned)
        << log_;
  }
}

// With ::1 listed first for localhost (as many systems do), the resolver's
// first answer is the IPv6 loopback; serve must still listen on 127.0.0.1,
// the address its banner names. The hosts file is swapped in a private
// mount namespace.
TEST_F(Serve, LocalhostListensOnTheBannersAddressWhateverTheResolverSays) {
  std::string hosts = dir_ + "/hosts";
  ASSERT_TRUE(WriteFile(hosts, "::1 localhost\n127.0.0.1 localhost\n", 0644).has_value());
  std::vector<std::string> wrap = {"unshare", "-m", "sh", "-c",
                                   "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
  std::vector<std::string> probe = wrap;
  probe.insert(probe.end(), {"getent", "ahosts", "localhost"});
  auto tried = childproc::Run(Context::Background(),
                              childproc::Command{.path = probe.front(), .args = {probe.begin() + 1, probe.end()}});
  if (!tried.has_value() || !tried->status.Success() || tried->out.rfind("::1 ", 0) != 0) {
    GTEST_SKIP() << "no private mount namespace with our hosts file here";
  }
  StartServe("localhost:0", wrap);
  if (HasFatalFailure()) return;
  EXPECT_EQ(link_host_, "127.0.0.1");
  http::Headers auth;
  auth.Set("Authorization", "Bearer " + token_);
  EXPECT_EQ(Get("/api/status", auth).status, 200) << "the banner's address answers";
  StopServe();
}

// A token file the user wrote with a character a cookie cannot carry would
// let the browser trade the token for a cookie that never authenticates.
TEST_F(Serve, TokenFileACookieCannotCarryStopsTheStart) {
  fs::create_directories(data_);
  fs::permissions(data_, fs::perms::owner_all);
  const std::string token_file = data_ + "/api-token";
  ASSERT_TRUE(WriteFile(token_file, "my own token; 0123456789abcdef0123456789\n", 0600).has_value());
  auto r = childproc::Run(Context::Background(), Cmd({"serve", "--addr", "127.0.0.1:0", "--provider", "off"}));
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->status.code, 1);
  EXPECT_EQ(r->err, "qor: " + token_file +
                        ": the token holds a space, which a browser cannot keep in a cookie; use letters, digits and "
                        "punctuation except \" , ; and \\, or delete the file to get a new token\n");
  EXPECT_EQ(r->out, "") << "no banner";
  EXPECT_EQ(*ReadFile(token_file), "my own token; 0123456789abcdef0123456789\n");
}

// A client without the token gets its refusal from the request's head: a
// body announced and never sent holds nothing up.
TEST_F(Serve, RequestWithoutTokenIsRefusedBeforeItsBody) {
  StartServe();
  if (HasFatalFailure()) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval bound{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(n, 0) << "closed after the answer";
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  EXPECT_NE(answer.find("missing or wrong token"), std::string::npos) << answer;
  // Answered without waiting for the body, well before a read time-out.
  EXPECT_LT(took, std::chrono::seconds(5));
  StopServe();
}

}  // namespace
}  // namespace qor::cmd

// qor serve from the built binary: banner, guard, control socket, single
// instance, address refusals and a clean stop on SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/client.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qor-serve-XXXXXX";
    dir_ = mkdtemp(tmpl);
    data_ = dir_ + "/data";
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->Kill();
      proc_->Wait(Context::Background());
    }
    fs::remove_all(dir_);
  }
  childproc::Command Cmd(std::vector<std::string> args) {
    return QorCommand(std::move(args), dir_ + "/config", data_,
                      {"HOME=" + dir_, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"});
  }
  // Starts serve and reads its five banner lines.
  void StartServe() {
    auto p = childproc::Start(Cmd({"serve", "--addr", "127.0.0.1:0", "--provider", "off"}),
                              childproc::Stdio::Null(), childproc::Stdio::Pipe(), childproc::Stdio::Null());
    ASSERT_TRUE(p.has_value()) << ErrText(p);
    proc_ = std::move(*p);
    childproc::LineReader lines(proc_->StdoutFd());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    for (int i = 0; i < 5; ++i) {
      auto l = lines.Next(ctx);
      ASSERT_TRUE(l.has_value() && l->has_value()) << "banner line " << i;
      banner_ += **l + "\n";
    }
    cancel();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner_, m, std::regex("127\\.0\\.0\\.1:(\\d+)/\\?token=([0-9a-f]{48})")));
    port_ = m[1];
    token_ = m[2];
  }
  http::Response Get(const std::string& path, http::Headers h = {}) {
    http::Client c;
    auto r = c.Get(Context::Background(), "http://127.0.0.1:" + port_ + path, h);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : http::Response{};
  }
  std::string dir_, data_, banner_, port_, token_;
  std::unique_ptr<childproc::Process> proc_;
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
  auto [wctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto status = proc_->Wait(wctx);
  cancel();
  close(fd);
  EXPECT_EQ(status.code, 0) << status.String();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  proc_.reset();
  EXPECT_FALSE(fs::exists(sock));
  std::string lockfile = data_ + "/qor.lock";
  ASSERT_TRUE(fs::exists(lockfile));
  int lfd = open(lockfile.c_str(), O_RDONLY);
  EXPECT_EQ(flock(lfd, LOCK_EX | LOCK_NB), 0);
  close(lfd);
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

}  // namespace
}  // namespace qor::cmd

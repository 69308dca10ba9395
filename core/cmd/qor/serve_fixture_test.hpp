// A fixture for tests that run qor serve from the built binary: one
// installation's folders under the test's own, serve started with its
// banner read, its log awaited line by line, the API asked with the token.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/client.hpp"
#include "testing/temp_dir.hpp"

namespace qor::cmd {

class ServeFixture : public ::testing::Test {
 protected:
  // How serve is run; a test sets them before StartServe.
  struct FixtureOptions {
    // The data folder named relative to the test's folder, which is then
    // serve's working folder (empty: the absolute data_).
    std::string relative_data;
    // TZ for serve and Emit (empty: inherited).
    std::string tz;
    // TearDown asks serve to stop with SIGINT, and kills it only when it
    // does not exit cleanly within 15 s.
    bool interrupt_at_teardown = false;
    // serve's --addr, and its --provider (empty: none given, the
    // configuration's own).
    std::string addr = "127.0.0.1:0";
    std::string provider = "off";
    // A command that runs its arguments, serve's in front of them (empty:
    // serve alone).
    std::vector<std::string> wrap;
    // serve's HOME and session bus (empty: the test's folder, and a bus
    // address where no bus is).
    std::string home;
    std::string bus;
    // The program run for serve and Emit (empty: the built qor).
    std::string binary;
  };

  void SetUp() override { Use("qor"); }
  void TearDown() override {
    if (!proc_) return;
    if (options_.interrupt_at_teardown) {
      (void)proc_->Signal(SIGINT);
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
      if (proc_->Wait(ctx).code == 0) return;
    }
    (void)proc_->Kill();
    proc_->Wait(Context::Background());
  }

  // The configuration and data folders of one installation under the test's
  // folder; the data folder private as qor makes it.
  void Use(const std::string& name) {
    cfg_ = dir_ + "/" + name + "/config";
    data_ = dir_ + "/" + name + "/data";
    ASSERT_TRUE(MakeDirs(cfg_, 0700).has_value());
    ASSERT_TRUE(MakeDirs(data_, 0700).has_value());
  }
  void WriteConfig(const std::string& toml) {
    ASSERT_TRUE(WriteFile(cfg_ + "/config.toml", toml, 0600).has_value());
  }

  // Starts serve (HOME is the test's folder) and reads its banner; its log
  // (stderr) is read as the test awaits lines from it. A serve that ends
  // before its banner fails the test with what it wrote.
  void StartServe(std::vector<std::string> env = {}) {
    log_.clear();
    banner_.clear();
    env.push_back("HOME=" + (options_.home.empty() ? dir_ : options_.home));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" +
                  (options_.bus.empty() ? "unix:path=" + dir_ + "/no-bus" : options_.bus));
    if (!options_.tz.empty()) env.push_back("TZ=" + options_.tz);
    const bool relative = !options_.relative_data.empty();
    std::vector<std::string> args = {"serve", "--addr", options_.addr};
    if (!options_.provider.empty()) args.insert(args.end(), {"--provider", options_.provider});
    auto cmd = QorCommand(std::move(args), cfg_, relative ? options_.relative_data : data_, std::move(env));
    if (relative) cmd.dir = dir_;
    if (!options_.binary.empty()) cmd.path = options_.binary;
    if (!options_.wrap.empty()) {
      std::vector<std::string> wrapped = options_.wrap;
      wrapped.push_back(cmd.path);
      wrapped.insert(wrapped.end(), cmd.args.begin(), cmd.args.end());
      cmd.path = wrapped.front();
      cmd.args.assign(wrapped.begin() + 1, wrapped.end());
    }
    auto p = childproc::Start(cmd, childproc::Stdio::Null(), childproc::Stdio::Pipe(),
                              childproc::Stdio::Pipe());
    ASSERT_TRUE(p.has_value()) << ErrText(p);
    proc_ = std::move(*p);
    err_.emplace(proc_->StderrFd());
    // The banner ends with its last line, printed once serve is ready. A
    // sanitized serve on busy cores may take long to get there: it is
    // waited for as long as it runs (its exit ends the read at once), and
    // killed only when it neither speaks nor exits in five minutes.
    childproc::LineReader lines(proc_->StdoutFd());
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(5));
    for (;;) {
      auto l = lines.Next(ctx);
      if (!l.has_value() || !l->has_value()) {
        const bool hung = !l.has_value();
        if (hung) (void)proc_->Kill();
        auto [wctx, wcancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
        auto status = proc_->Wait(wctx);
        ReadLogToEnd();
        proc_.reset();
        FAIL() << (hung ? "no whole banner in five minutes, killed (" : "serve ended before its whole banner (")
               << status.String() << "); it printed:\n" << banner_ << "and logged:\n" << log_;
      }
      banner_ += **l + "\n";
      if (**l == kBannerEnd) break;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(banner_, m, std::regex("  UI:   http://(\\S+):(\\d+)/\\?token=(\\S+)\n")))
        << banner_;
    link_host_ = m[1];
    port_ = m[2];
    token_ = m[3];
  }
  // The program (options_.binary, else qor) with args against this
  // installation, with serve's environment.
  childproc::Command Cmd(std::vector<std::string> args, std::vector<std::string> env = {}) const {
    env.insert(env.begin(), {"HOME=" + dir_, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"});
    if (!options_.tz.empty()) env.push_back("TZ=" + options_.tz);
    auto cmd = QorCommand(std::move(args), cfg_, data_, std::move(env));
    if (!options_.binary.empty()) cmd.path = options_.binary;
    return cmd;
  }
  // Runs qor emit with args against this installation; it must succeed.
  void Emit(std::vector<std::string> args) {
    args.insert(args.begin(), "emit");
    auto r = childproc::Run(Context::Background(), Cmd(std::move(args)));
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    ASSERT_EQ(r->status.code, 0) << r->err;
  }
  // Ends serve with SIGINT, bounded, and reads the rest of its log: once it
  // has exited, every pass it started has finished. It must exit cleanly.
  void StopServe() {
    ASSERT_TRUE(proc_->Signal(SIGINT).has_value());
    auto [wctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
    auto status = proc_->Wait(wctx);
    EXPECT_EQ(status.code, 0) << status.String();
    ReadLogToEnd();
    proc_.reset();
  }
  // Reads serve's log until every needle has been seen on some line (true)
  // or the bound runs out or the log ends (false).
  bool AwaitLog(std::vector<std::string> needles,
                std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
    auto seen = [&] {
      std::erase_if(needles,
                    [&](const std::string& n) { return log_.find(n) != std::string::npos; });
      return needles.empty();
    };
    while (!seen()) {
      auto l = err_->Next(ctx);
      if (!l.has_value() || !l->has_value()) return false;
      log_ += **l + "\n";
    }
    return true;
  }
  // How often needle stands in the log read so far.
  size_t LogCount(const std::string& needle) const {
    size_t n = 0;
    for (size_t at = log_.find(needle); at != std::string::npos; at = log_.find(needle, at + 1)) ++n;
    return n;
  }
  void ReadLogToEnd() {
    if (!err_) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    for (;;) {
      auto l = err_->Next(ctx);
      if (!l.has_value() || !l->has_value()) break;
      log_ += **l + "\n";
    }
    err_.reset();
  }

  http::Response Api(const std::string& method, const std::string& path, std::string body = {}) {
    http::ClientRequest req{.method = method, .url = "http://127.0.0.1:" + port_ + path};
    req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    http::Client c(http::ClientOptions{.timeout = std::chrono::seconds(10)});
    auto r = c.Do(Context::Background(), req);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : http::Response{};
  }

  // The banner's last line.
  static constexpr std::string_view kBannerEnd = "Press Ctrl+C to stop.";

  testutil::TempDir tmp_{"qor-e2e"};
  const std::string dir_ = tmp_.path();
  // banner_: the lines serve printed, up to and including kBannerEnd;
  // link_host_, port_ and token_: its UI link's.
  std::string cfg_, data_, banner_, link_host_, port_, token_, log_;
  std::unique_ptr<childproc::Process> proc_;
  std::optional<childproc::LineReader> err_;
  FixtureOptions options_;
};

}  // namespace qor::cmd

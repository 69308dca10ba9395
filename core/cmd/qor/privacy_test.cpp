// What leaves the machine, and how much comes back in, end to end from the
// built qor: with every proxy variable pointed at a trap, requests to this
// machine (the AI in each loopback spelling, the web importers, ClickHouse,
// the releases service) go straight to their loopback fakes and the trap
// sees no connection; a hostile AI answer of megabytes stays out of the
// error text and the corrective turn. (A file server that never stops is
// met by qor-testcat, whose catalogue has checksums a download can reach.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qor/desktop_test.hpp"
#include "cmd/qor/serve_fixture_test.hpp"
#include "cmd/qor/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "internal/connectors/window/gnome_extension.hpp"
#include "internal/http/client.hpp"
#include "internal/http/listener.hpp"
#include "testing/clickhouse/clickhouse_server.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/gnome/fake_shell.hpp"
#include "testing/gnome/private_bus.hpp"
#include "testing/gnome/session_env.hpp"
#include "testing/ranged_server/ranged_server.hpp"
#include "testing/temp_dir.hpp"

namespace qor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener that only counts the connections it is offered, and closes
// them: standing in for a proxy that must never be used.
class Trap {
 public:
  Trap() {
    auto l = http::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << ErrText(l);
    if (!l) return;
    port_ = l->Port();
    listen_.Reset(::dup(l->fd()));
    auto stop = MakePipe(true);
    EXPECT_TRUE(stop.has_value()) << ErrText(stop);
    stop_ = std::move(*stop);
    thread_ = std::jthread([this] { Loop(); });
  }
  ~Trap() {
    char b = 1;
    (void)!::write(stop_.write.Get(), &b, 1);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const { return connections_.load(); }

 private:
  void Loop() {
    for (;;) {
      pollfd p[2] = {{listen_.Get(), POLLIN, 0}, {stop_.read.Get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      ::close(fd);
    }
  }

  int port_ = 0;
  UniqueFd listen_;
  Pipe stop_;
  std::atomic<int> connections_{0};
  std::jthread thread_;  // last: stopped before the descriptors close
};

// Every variable libcurl reads a proxy from, pointed at the trap.
std::vector<std::string> ProxyEnv(const Trap& trap) {
  std::vector<std::string> env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::string(name) + "=" + trap.URL());
  }
  env.push_back("no_proxy=");
  env.push_back("NO_PROXY=");
  return env;
}

std::unique_ptr<fakellama::FakeLlama> StartFake(fakellama::Options o) {
  auto fake = fakellama::FakeLlama::Start(std::move(o));
  EXPECT_TRUE(fake.has_value()) << ErrText(fake);
  return fake ? std::move(*fake) : nullptr;
}

std::vector<fakellama::LoggedRequest> Chats(const fakellama::FakeLlama& fake) {
  std::vector<fakellama::LoggedRequest> out;
  for (auto& r : fake.Requests()) {
    if (r.Path == "/v1/chat/completions") out.push_back(r);
  }
  return out;
}

bool HasIPv6Loopback() { return http::ListenTCP("::1", 0).has_value(); }

class Privacy : public ServeFixture {
 protected:
  childproc::Output Run(std::vector<std::string> args, std::vector<std::string> env,
                        std::chrono::seconds bound = 120s) {
    env.push_back("HOME=" + dir_);
    auto c = QorCommand(std::move(args), cfg_, data_, std::move(env));
    auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
    auto r = childproc::Run(ctx, c);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    EXPECT_FALSE(ctx.Done()) << "qor did not end within " << bound.count() << " s";
    return r ? *r : childproc::Output{};
  }
  // The desktop serve records: a throw-away session on a private bus with
  // qor's extension installed and the shell running; serve is started in it.
  void StartDesktop() {
    StartSession(env_, bus_);
    if (HasFatalFailure()) return;
    StartShell(Run({"gnome-extension", "install"}, {"HOME=" + env_->Home()}), *bus_, shell_);
    if (HasFatalFailure()) return;
    options_.home = env_->Home();
    options_.bus = bus_->Address();
  }
  static std::string ExternalAI(const std::string& base_url) {
    return "[ai]\nprovider = \"external\"\n[ai.external]\nbase_url = \"" + base_url +
           "\"\nmodel = \"m\"\napi_key = \"secret-key\"\n";
  }
  std::unique_ptr<gnometest::SessionEnv> env_;
  std::unique_ptr<gnometest::PrivateBus> bus_;
  std::unique_ptr<gnometest::FakeShell> shell_;
};

// This machine written as 127.0.0.1, localhost, [::1] or an IPv4-mapped
// address needs no allow_remote, and none of them may reach a proxy: the
// screenshot and the key would go with it.
TEST_F(Privacy, TheAIOnThisMachineIsReachedDirectlyInEveryLoopbackSpelling) {
  Trap trap;
  auto v4 = StartFake({.APIKey = "secret-key"});
  ASSERT_TRUE(v4);
  std::unique_ptr<fakellama::FakeLlama> v6;
  if (HasIPv6Loopback()) {
    v6 = StartFake({.APIKey = "secret-key", .EngineArgs = {"--host", "::1"}});
    ASSERT_TRUE(v6);
  }
  struct Form {
    std::string host;
    fakellama::FakeLlama* fake;
  };
  std::vector<Form> forms = {
      {"127.0.0.1", v4.get()}, {"[::ffff:127.0.0.1]", v4.get()}, {"[::ffff:7f00:1]", v4.get()}};
  if (v6) forms.push_back({"[::1]", v6.get()});
  // localhost may resolve to either family; the fake that listens there answers.
  forms.push_back({"localhost", v4.get()});
  for (const Form& f : forms) {
    SCOPED_TRACE(f.host);
    const size_t before = Chats(*f.fake).size();
    WriteConfig(ExternalAI(fmt::format("http://{}:{}/v1", f.host, f.fake->Port())));
    auto r = Run({"ai", "test"}, ProxyEnv(trap));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(trap.Connections(), 0);
    auto chats = Chats(*f.fake);
    ASSERT_EQ(chats.size(), before + 1);
    EXPECT_EQ(chats.back().Headers.Get("Authorization"), "Bearer secret-key");
  }
}

// An answer of megabytes that is no classification: the error qor prints
// (and the pipeline would store and log) stays short, and the corrective
// turn does not repeat the whole text.
TEST_F(Privacy, AHugeBadAnswerStaysOutOfTheErrorAndTheRetry) {
  constexpr int kFill = 3'000'000;
  struct Case {
    std::string name;
    std::string reply;  // content, "{fill}" standing for kFill x's
  };
  const Case cases[] = {
      {"rejected category", R"({"category":"{fill}","activity":"a","confidence":0.5})"},
      {"invalid JSON", R"({"category": {fill}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake =
        StartFake({.Replies = DumpJSON(Json::array({{{"content", c.reply}, {"fill", kFill}}}))});
    ASSERT_TRUE(fake);
    WriteConfig(ExternalAI(fake->BaseURL()));
    auto r = Run({"ai", "test"}, {});
    EXPECT_NE(r.status.code, 0);
    EXPECT_NE(r.err.find("the model's answer is unusable"), std::string::npos)
        << r.err.substr(0, 500);
    EXPECT_LT(r.err.size(), 5000u);
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err.substr(0, 500);
    EXPECT_EQ(r.err.find("last read"), std::string::npos) << r.err.substr(0, 500);

    auto chats = Chats(*fake);
    ASSERT_EQ(chats.size(), 2u);
    auto retry = ParseJSON(chats[1].Body);
    ASSERT_TRUE(retry.has_value()) << ErrText(retry);
    const Json& turns = (*retry)["messages"];
    ASSERT_GE(turns.size(), 4u);
    // The model's own answer goes back as it was; the correction is short.
    const Json& correction = turns.back();
    EXPECT_EQ(correction["role"], "user");
    std::string text = correction["content"].is_string() ? correction["content"].get<std::string>()
                                                         : correction["content"].dump();
    EXPECT_LT(text.size(), 3000u);
    EXPECT_EQ(text.rfind("Your previous answer was rejected: ", 0), 0u) << text.substr(0, 200);
  }
}

// The privacy bar: qor serve with every proxy variable on the trap, the AI
// written in each loopback spelling in turn, every web importer, ClickHouse
// and the releases service on loopback fakes, and one capture classified.
// The trap sees no connection and every fake its requests.
TEST_F(Privacy, ServeSendsNothingThroughAProxy) {
  StartDesktop();
  if (HasFatalFailure()) return;

  Trap trap;
  auto ai = StartFake({.APIKey = "secret-key"});
  ASSERT_TRUE(ai);
  std::unique_ptr<fakellama::FakeLlama> ai6;
  if (HasIPv6Loopback()) {
    ai6 = StartFake({.APIKey = "secret-key", .EngineArgs = {"--host", "::1"}});
    ASSERT_TRUE(ai6);
  }
  auto web = webapifake::FakeService::Start();
  ASSERT_TRUE(web.has_value()) << ErrText(web);
  auto releases = webapifake::FakeService::Start();
  ASSERT_TRUE(releases.has_value()) << ErrText(releases);
  chtest::Layer clickhouse("");
  clickhouse.SetFault([](size_t, const chtest::LoggedRequest&, http::Response& res) {
    res.status = 200;
    return true;
  });

  const std::vector<std::string> importers = {"github", "gitlab", "jira", "mattermost", "youtrack"};
  std::string toml = ExternalAI(fmt::format("http://[::ffff:127.0.0.1]:{}/v1", ai->Port()));
  toml += "[sinks.clickhouse]\nenabled = true\nurl = \"" + clickhouse.URL() +
          "\"\nuser = \"qor\"\ninterval_secs = 10\n";
  for (const std::string& id : importers) {
    toml += "[connectors." + id + "]\nenabled = true\ninterval_secs = 5\n[connectors." + id +
            ".options]\nurl = \"" + (*web)->URL("/" + id) +
            "\"\ntoken_env = \"QOR_PRIVACY_TOKEN\"\n";
  }
  WriteConfig(toml);

  std::vector<std::string> serve_env = ProxyEnv(trap);
  serve_env.push_back("QOR_PRIVACY_TOKEN=token");
  serve_env.push_back("QOR_UPDATE_API=" + (*releases)->URL("/"));
  options_.provider.clear();
  options_.interrupt_at_teardown = true;
  StartServe(serve_env);
  if (HasFatalFailure()) return;
  // serve's log so far, for the failures below.
  auto serve_log = [&] {
    (void)AwaitLog({"\n\x01never"}, 1s);
    return log_;
  };

  http::Client control(
      http::ClientOptions{.timeout = 120s, .unix_socket = data_ + "/control.sock"});
  auto call = [&](const std::string& method, const std::string& path, std::string body = {}) {
    http::ClientRequest req{.method = method, .url = "http://qor" + path, .body = std::move(body)};
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    return control.Do(Context::Background(), req);
  };

  // One capture, classified through the AI at its mapped address.
  auto captured = call("POST", "/api/capture?wait=true");
  ASSERT_TRUE(captured.has_value()) << ErrText(captured) << "\n" << serve_log();
  ASSERT_EQ(captured->status, 200) << captured->body;
  auto cj = ParseJSON(captured->body);
  ASSERT_TRUE(cj.has_value()) << captured->body;
  EXPECT_TRUE(cj->contains("classification")) << captured->body;
  EXPECT_EQ(Chats(*ai).size(), 1u);

  // The sample screenshot through each other spelling of this machine.
  std::vector<std::pair<std::string, fakellama::FakeLlama*>> forms = {
      {"127.0.0.1", ai.get()}, {"localhost", ai.get()}, {"[::ffff:7f00:1]", ai.get()}};
  if (ai6) forms.emplace_back("[::1]", ai6.get());
  for (const auto& [host, fake] : forms) {
    SCOPED_TRACE(host);
    const size_t before = Chats(*fake).size();
    Json change = {
        {"ai", {{"external", {{"base_url", fmt::format("http://{}:{}/v1", host, fake->Port())}}}}}};
    auto put = call("PUT", "/api/config", change.dump());
    ASSERT_TRUE(put.has_value()) << ErrText(put);
    ASSERT_EQ(put->status, 200) << put->body;
    auto tested = call("POST", "/api/ai/test", "{}");
    ASSERT_TRUE(tested.has_value()) << ErrText(tested);
    EXPECT_EQ(tested->status, 200) << tested->body;
    EXPECT_EQ(Chats(*fake).size(), before + 1);
  }

  // The sink and the releases service, asked now rather than on their timers.
  auto exported = call("POST", "/api/sinks/clickhouse/export");
  ASSERT_TRUE(exported.has_value()) << ErrText(exported);
  auto checked = call("POST", "/api/update/check");
  ASSERT_TRUE(checked.has_value()) << ErrText(checked);
  EXPECT_TRUE(clickhouse.WaitForRequests(1, 60s));
  EXPECT_FALSE((*releases)->Requests().empty());

  // Every importer asked its own part of the web fake.
  const auto web_until = std::chrono::steady_clock::now() + 60s;
  for (const std::string& id : importers) {
    SCOPED_TRACE(id);
    auto asked = [&] {
      for (const auto& r : (*web)->Requests()) {
        if (r.Path.rfind("/" + id + "/", 0) == 0) return true;
      }
      return false;
    };
    while (!asked() && std::chrono::steady_clock::now() < web_until)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(asked());
  }
  EXPECT_EQ(trap.Connections(), 0) << serve_log();
}


// The user's own server may take its key in its address (user information, a
// query). When it cannot be reached under serve, the AI status and every line
// of serve's log, the failed classification's included, name it only as
// ShownURL shows it.
TEST_F(Privacy, AnUnreachableServersAddressKeepsItsSecretsOutOfServesLog) {
  StartDesktop();
  if (HasFatalFailure()) return;

  auto closed = http::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(closed.has_value()) << ErrText(closed);
  const std::string hostport = "127.0.0.1:" + std::to_string(closed->Port());
  closed->Close();
  WriteConfig(ExternalAI("http://me:pw-7d2b@" + hostport + "/v1?key=secret-41aa"));
  options_.provider.clear();
  StartServe();
  if (HasFatalFailure()) return;
  auto keeps_secrets = [](const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find("pw-7d2b"), std::string::npos) << where << ": " << text;
    EXPECT_EQ(text.find("secret-41aa"), std::string::npos) << where << ": " << text;
  };
  const std::string shown = "http://…@" + hostport + "/v1?…";

  // Queued rather than waited for: the pipeline's worker classifies it and
  // logs the failure. Through the control socket, bounded as a capture on a
  // few busy cores needs.
  http::Client control(
      http::ClientOptions{.timeout = 120s, .unix_socket = data_ + "/control.sock"});
  auto call = [&](const std::string& method, const std::string& path) {
    return control.Do(Context::Background(), {.method = method, .url = "http://qor" + path});
  };
  auto captured = call("POST", "/api/capture");
  ASSERT_TRUE(captured.has_value()) << ErrText(captured);
  ASSERT_EQ(captured->status, 200) << captured->body;
  EXPECT_TRUE(AwaitLog({"msg=\"classification failed\""}, 120s)) << log_;
  auto status = call("GET", "/api/ai/status");
  ASSERT_TRUE(status.has_value()) << ErrText(status);
  keeps_secrets("ai status", status->body);
  StopServe();
  keeps_secrets("serve's log", log_);
  EXPECT_GE(LogCount(shown), 1u) << log_;
}

}  // namespace
}  // namespace qor::cmd

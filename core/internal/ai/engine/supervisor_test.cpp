// The supervisor against the fake llama-server (core/testing/fake_llama),
// which takes the same command line as the real one and misbehaves as
// FAKE_LLAMA_MODE asks. The supervisor hands the tracker's environment to
// the server unchanged, so the tests script the fake through their own.
#include "internal/ai/engine/supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/ai/engine/supervisor_internal.hpp"
#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/http/client.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/procs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/scoped_env.hpp"

namespace qor::engine {
namespace {

using internal::BuildArgs;
using namespace std::string_literals;
using internal::TailBuffer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using testutil::ScopedEnv;

// What a logger wrote, line by line.
class LogLines {
 public:
  log::Logger Logger(log::Level level = log::Level::kInfo) {
    return log::Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard l(mu_);
          text_ += line;
        },
        level);
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Waits up to a minute for cond: a loaded machine starts the fake slowly.
bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Set for the test binary started as the tracker stand-in of
// TheEngineEndsWithAKilledTracker: the folder with the model files.
constexpr const char* kEngineOwnerVar = "QOR_TEST_ENGINE_OWNER";

// In the tracker stand-in, before any test runs: start the fake engine,
// print its process id and wait to be killed. Warnings go to stderr.
[[maybe_unused]] const bool kEngineOwner = [] {
  const char* dir = std::getenv(kEngineOwnerVar);
  if (dir == nullptr) return false;
  const std::string d = dir;
  std::ofstream(d + "/model-Q4.gguf") << "weights";
  std::ofstream(d + "/mmproj-F16.gguf") << "projector";
  static Supervisor sup({.Binary = fakellama::BinaryPath(),
                         .GGUF = d + "/model-Q4.gguf",
                         .MMProj = d + "/mmproj-F16.gguf",
                         .StateDir = d + "/run",
                         .Log = log::Logger::ToSink(
                             [](std::string_view l) { (void)!::write(2, l.data(), l.size()); },
                             log::Level::kInfo)});
  if (!sup.Ensure(Context::Background())) ::_exit(2);
  std::printf("%d\n", sup.Status().PID);
  std::fflush(stdout);
  for (;;) ::pause();
}();

// The fake engine with model files and a state folder of its own.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.Join("model-Q4.gguf")) << "weights";
    std::ofstream(dir_.Join("mmproj-F16.gguf")) << "projector";
  }

  SupervisorConfig Config() {
    return {.Binary = fakellama::BinaryPath(),
            .GGUF = dir_.Join("model-Q4.gguf"),
            .MMProj = dir_.Join("mmproj-F16.gguf"),
            .ImageMaxTokens = 512,
            .IdleUnloadSecs = 300,
            .StateDir = RunDir(),
            .Log = log_.Logger()};
  }
  std::string RunDir() const { return dir_.Join("run"); }
  std::vector<std::string> PIDFiles() const { return dir_.Entries("run"); }

  testutil::TempDir dir_{"qor-supervisor"};
  LogLines log_;
};

TEST(BuildArgs, FollowsTheServersOrderWithOptionalFlagsBeforeTheExtraArguments) {
  const std::vector<std::string> head = {"--host",         "127.0.0.1", "--port", "41000",
                                         "--api-key-file", "/run/k",    "-m",     "/m/a.gguf",
                                         "--mmproj",       "/m/p.gguf"};
  const std::vector<std::string> fixed = {"-np",        "1",           "-rea", "off",
                                          "--no-webui", "--cache-ram", "256"};
  struct Case {
    const char* name;
    SupervisorConfig cfg;
    std::vector<std::string> tail;  // after head
  };
  auto with = [&](std::vector<std::string> ctx, std::vector<std::string> rest) {
    std::vector<std::string> out = ctx;
    out.insert(out.end(), fixed.begin(), fixed.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const Case cases[] = {
      {"defaults", {.CtxSize = 0}, with({"-c", "4096"}, {})},
      {"negatives are unset",
       {.CtxSize = -1, .ImageMaxTokens = -5, .IdleUnloadSecs = -1},
       with({"-c", "4096"}, {})},
      {"every option",
       {.CtxSize = 8192,
        .ImageMaxTokens = 1024,
        .IdleUnloadSecs = 300,
        .ExtraArgs = {"--threads", "4"}},
       with({"-c", "8192"},
            {"--image-max-tokens", "1024", "--sleep-idle-seconds", "300", "--threads", "4"})},
      {"idle only", {.IdleUnloadSecs = 60}, with({"-c", "4096"}, {"--sleep-idle-seconds", "60"})},
      // Numbers past 32 bits reach the command line as they were configured.
      {"64-bit numbers",
       {.CtxSize = 2147483648, .ImageMaxTokens = 4294967297, .IdleUnloadSecs = 4294967301},
       with({"-c", "2147483648"},
            {"--image-max-tokens", "4294967297", "--sleep-idle-seconds", "4294967301"})},
  };
  for (const auto& c : cases) {
    SupervisorConfig cfg = c.cfg;
    cfg.GGUF = "/m/a.gguf";
    cfg.MMProj = "/m/p.gguf";
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(BuildArgs(cfg, 41000, "/run/k"), want) << c.name;
  }
}

TEST(TailBuffer, KeepsTheLastLinesWithoutCarriageReturnsAndTheUnfinishedOne) {
  LogLines log;
  TailBuffer tail(60, log.Logger(log::Level::kDebug));
  EXPECT_EQ(tail.Write("first\r\nsec"), 10u);
  (void)tail.Write("ond");
  EXPECT_THAT(tail.Lines(), ElementsAre("first", "second"));
  EXPECT_THAT(log.Text(), HasSubstr("msg=llama-server line=first"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("second")));  // logged once it is complete

  TailBuffer full(60);
  std::string all;
  for (int i = 1; i <= 61; ++i) all += fmt::format("line {}\n", i);
  (void)full.Write(all);
  auto lines = full.Lines();
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 61");
  std::string last15;
  for (int i = 47; i <= 61; ++i) last15 += fmt::format("{}line {}", i == 47 ? "" : "\n", i);
  EXPECT_EQ(full.String(), last15);
}

// A program that writes without line feeds keeps 4 KiB of its line, not
// everything it wrote.
TEST(TailBuffer, CapsEachLineAt4KiB) {
  TailBuffer tail(60);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) (void)tail.Write(chunk);
  auto lines = tail.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), internal::kMaxTailLine);
  (void)tail.Write("tail of the long line\nnext\n" + std::string(5000, 'y') + "\r\n");
  lines = tail.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(internal::kMaxTailLine, 'x'));
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], std::string(internal::kMaxTailLine, 'y'));
}

TEST(RandomKey, Is32FreshHexDigits) {
  auto a = internal::RandomKey(), b = internal::RandomKey();
  ASSERT_TRUE(a.has_value()) << ErrText(a);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  EXPECT_THAT(*a, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
}

TEST_F(SupervisorTest, StartsOnceReportsItsEndpointAndStops) {
  LogLines warnings;
  auto saved = internal::BindToParent;
  internal::BindToParent = [](childproc::Process&) -> Status { return Fail(Error("not here")); };
  auto cfg = Config();
  cfg.Log = warnings.Logger();
  Supervisor sup(cfg);
  auto ep = sup.Ensure(Context::Background());
  internal::BindToParent = saved;
  ASSERT_TRUE(ep.has_value()) << ErrText(ep);
  // A failure to tie the server to the tracker is only a warning.
  EXPECT_THAT(warnings.Text(),
              HasSubstr("llama-server is not tied to this process: it may outlive a crash"));
  EXPECT_THAT(warnings.Text(), HasSubstr("msg=\"llama-server starting\" pid="));
  EXPECT_THAT(warnings.Text(), HasSubstr("model=model-Q4.gguf"));
  EXPECT_THAT(warnings.Text(), HasSubstr("msg=\"llama-server ready\" port="));
  EXPECT_THAT(warnings.Text(), Not(HasSubstr(ep->APIKey)));  // the key is never logged
  EXPECT_THAT(ep->BaseURL, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/v1"));
  EXPECT_THAT(ep->APIKey, MatchesRegex("[0-9a-f]{32}"));

  auto st = sup.Status();
  EXPECT_EQ(st.State, State::kReady);
  EXPECT_GT(st.PID, 0);
  EXPECT_THAT(st.Log, IsEmpty());
  EXPECT_EQ(st.Error, "");

  // The server holds the key the supervisor gave it.
  http::Client c;
  auto models = c.Get(Context::Background(), ep->BaseURL + "/models",
                      {{"Authorization", "Bearer " + ep->APIKey}});
  ASSERT_TRUE(models.has_value()) << ErrText(models);
  EXPECT_EQ(models->status, 200);
  auto bad =
      c.Get(Context::Background(), ep->BaseURL + "/models", {{"Authorization", "Bearer wrong"}});
  ASSERT_TRUE(bad.has_value()) << ErrText(bad);
  EXPECT_EQ(bad->status, 401);

  // The PID file names the server under this tracker's id, 0600 in a 0700 folder.
  std::string pid_file = internal::PIDFileFor(RunDir(), ::getpid());
  EXPECT_EQ(ReadFile(pid_file).value_or(""), fmt::format("{}\n", st.PID));
  struct stat fs {
  }, ds{};
  ASSERT_EQ(::stat(pid_file.c_str(), &fs), 0);
  ASSERT_EQ(::stat(RunDir().c_str(), &ds), 0);
  EXPECT_EQ(fs.st_mode & 0777, 0600u);
  EXPECT_EQ(ds.st_mode & 0777, 0700u);

  // A second Ensure hands out the same server.
  auto again = sup.Ensure(Context::Background());
  ASSERT_TRUE(again.has_value()) << ErrText(again);
  EXPECT_EQ(again->BaseURL, ep->BaseURL);
  EXPECT_EQ(sup.Status().PID, st.PID);

  const int pid = st.PID;
  sup.Stop();
  st = sup.Status();
  EXPECT_EQ(st.State, State::kStopped);
  EXPECT_EQ(st.PID, 0);
  EXPECT_THAT(PIDFiles(), IsEmpty());
  EXPECT_FALSE(internal::ProcessAlive(pid));
}

// The server starts in its program's folder, where a path relative to the
// tracker's working folder names nothing.
// Every local user can read /proc/PID/cmdline: the key travels in a file
// only this user can read, gone once the server has read it.
TEST_F(SupervisorTest, TheKeyTravelsInAPrivateFileNotOnTheCommandLine) {
  for (bool with_state_dir : {true, false}) {
    SCOPED_TRACE(with_state_dir ? "state folder" : "no state folder");
    auto cfg = Config();
    if (!with_state_dir) cfg.StateDir.clear();
    Supervisor sup(cfg);
    auto ep = sup.Ensure(Context::Background());
    ASSERT_TRUE(ep.has_value()) << ErrText(ep);
    const int pid = sup.Status().PID;
    auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid));
    ASSERT_TRUE(cmdline.has_value()) << ErrText(cmdline);
    EXPECT_EQ(cmdline->find(ep->APIKey), std::string::npos);
    EXPECT_EQ(cmdline->find("--api-key\0"s), std::string::npos);
    size_t at = cmdline->find("--api-key-file\0"s);
    ASSERT_NE(at, std::string::npos);
    std::string key_file = cmdline->substr(at + 15, cmdline->find('\0', at + 15) - at - 15);
    if (with_state_dir) EXPECT_EQ(DirName(key_file), RunDir());
    // Read by the server (its API takes the key), then removed.
    http::Client c;
    auto models = c.Get(Context::Background(), ep->BaseURL + "/models",
                        {{"Authorization", "Bearer " + ep->APIKey}});
    ASSERT_TRUE(models.has_value()) << ErrText(models);
    EXPECT_EQ(models->status, 200);
    EXPECT_FALSE(FileExists(key_file));
    sup.Stop();
    if (!with_state_dir) EXPECT_FALSE(FileExists(DirName(key_file)));
  }
}

TEST(KeyFile, IsPrivateAndHoldsTheKeyAlone) {
  testutil::TempDir dir{"qor-keyfile"};
  for (bool with_folder : {true, false}) {
    SCOPED_TRACE(with_folder ? "state folder" : "temporary folder");
    std::string made;
    auto path = internal::WriteKeyFile(with_folder ? dir.Join("run") : "", 42, "k3y", made);
    ASSERT_TRUE(path.has_value()) << ErrText(path);
    EXPECT_EQ(BaseName(*path), "engine-42.key");
    EXPECT_EQ(made.empty(), with_folder);
    struct stat fs {
    }, ds{};
    ASSERT_EQ(::stat(path->c_str(), &fs), 0);
    ASSERT_EQ(::stat(DirName(*path).c_str(), &ds), 0);
    EXPECT_EQ(fs.st_mode & 0777, 0600u);
    EXPECT_EQ(ds.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(*path).value_or(""), "k3y\n");
    // A second start replaces a file left by a crash.
    auto again = internal::WriteKeyFile(DirName(*path), 42, "n3w", made);
    ASSERT_TRUE(again.has_value()) << ErrText(again);
    EXPECT_EQ(ReadFile(*again).value_or(""), "n3w\n");
    ::unlink(again->c_str());
    if (!with_folder) ::rmdir(DirName(*path).c_str());
  }
}

// A tracker killed with SIGKILL stops nothing itself: the tie ends its
// engine, and its start warns of nothing.
TEST_F(SupervisorTest, TheEngineEndsWithAKilledTracker) {
  const std::string self = testutil::SelfExe();
  ASSERT_FALSE(self.empty());
  childproc::Command cmd{.path = self, .env = {std::string(kEngineOwnerVar) + "=" + dir_.path()}};
  auto owner = childproc::Start(cmd, childproc::Stdio::Null(), childproc::Stdio::Pipe(),
                                childproc::Stdio::Pipe());
  ASSERT_TRUE(owner.has_value()) << ErrText(owner);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(1));
  auto line = childproc::LineReader((*owner)->StdoutFd()).Next(ctx);
  ASSERT_TRUE(line.has_value() && line->has_value()) << "the tracker stand-in printed no engine";
  const pid_t engine = std::stoi(**line);
  ASSERT_TRUE(testutil::Running(engine));
  ASSERT_TRUE((*owner)->Signal(SIGKILL).has_value());
  (*owner)->Wait(Context::Background());
  std::string log;
  childproc::LineReader err((*owner)->StderrFd());
  for (auto l = err.Next(ctx); l.has_value() && l->has_value(); l = err.Next(ctx)) log += **l + "\n";
  EXPECT_THAT(log, HasSubstr("llama-server ready"));
  EXPECT_THAT(log, Not(HasSubstr("not tied")));
  EXPECT_TRUE(testutil::Within(std::chrono::minutes(1), [&] { return !testutil::Running(engine); }))
      << "the engine " << engine << " of the killed tracker still runs";
  ::kill(engine, SIGKILL);
}

TEST_F(SupervisorTest, StartsAProgramGivenByARelativePath) {
  auto cfg = Config();
  cfg.Binary = std::filesystem::relative(fakellama::BinaryPath()).string();
  ASSERT_NE(cfg.Binary.find('/'), std::string::npos) << cfg.Binary;
  Supervisor sup(cfg);
  auto ep = sup.Ensure(Context::Background());
  ASSERT_TRUE(ep.has_value()) << ErrText(ep);
  EXPECT_EQ(sup.Status().State, State::kReady);
}

TEST_F(SupervisorTest, FailsBeforeAProcessWhenTheProgramIsMissing) {
  auto cfg = Config();
  cfg.Binary = dir_.Join("no-llama-server");
  Supervisor sup(cfg);
  for (int i = 0; i < 2; ++i) {  // no back-off: every Ensure tries
    auto ep = sup.Ensure(Context::Background());
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().Message(),
              "llama-server is missing: stat " + cfg.Binary + ": no such file or directory");
    EXPECT_TRUE(Is(ep.error(), ErrNotExist));
    auto st = sup.Status();
    EXPECT_EQ(st.State, State::kFailed);
    EXPECT_EQ(st.Error, ep.error().Message());
  }
}

TEST_F(SupervisorTest,
       AServerThatExitsDuringStartFailsWithItsLastLinesAndTheNextEnsureStartsAgain) {
  Supervisor sup(Config());
  {
    ScopedEnv mode("FAKE_LLAMA_MODE", "exit-now");
    auto ep = sup.Ensure(Context::Background());
    ASSERT_FALSE(ep.has_value());
    std::string want = "llama-server exited during startup (exit status 1):";
    for (int i = 6; i <= 20; ++i)
      want += fmt::format("\nfake llama-server: start-up line {} of 20", i);
    EXPECT_EQ(ep.error().Message(), want);
    ASSERT_NE(As<childproc::ExitStatus>(ep.error()), nullptr);
    EXPECT_EQ(As<childproc::ExitStatus>(ep.error())->code, 1);
    auto st = sup.Status();
    EXPECT_EQ(st.State, State::kFailed);
    EXPECT_EQ(st.Error, want);
    EXPECT_EQ(st.PID, 0);
    EXPECT_EQ(st.Log.size(), 20u);  // the whole tail for the status
    EXPECT_THAT(PIDFiles(), IsEmpty());
  }
  auto ep = sup.Ensure(Context::Background());
  ASSERT_TRUE(ep.has_value()) << ErrText(ep);
  EXPECT_EQ(sup.Status().State, State::kReady);
}

TEST_F(SupervisorTest, AServerThatNeverGetsReadyIsKilledAtTheStartTimeout) {
  ScopedEnv mode("FAKE_LLAMA_MODE", "never-ready");
  auto cfg = Config();
  cfg.StartTimeout = std::chrono::minutes(1);
  // The start's clock runs with the real one and jumps past the time-out
  // once the fake has printed all it prints, however slowly it got there.
  std::atomic<bool> jumped{false};
  internal::StartClock = [&jumped] {
    return std::chrono::steady_clock::now() + (jumped ? std::chrono::minutes(1) : Duration{});
  };
  Defer restore([] { internal::StartClock = [] { return std::chrono::steady_clock::now(); }; });
  Supervisor sup(cfg);
  std::jthread mover([&](std::stop_token stop) {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      auto st = sup.Status();
      if (!st.Log.empty() && st.Log.back().starts_with("fake llama-server listening on")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    jumped = true;
  });
  auto ep = sup.Ensure(Context::Background());
  ASSERT_FALSE(ep.has_value());
  // Given up only when the clock said so.
  EXPECT_TRUE(jumped);
  // The last 15 lines: start-up lines 7 to 20, then the one saying it listens.
  EXPECT_THAT(ep.error().Message(), StartsWith("llama-server did not become ready within 1m0s:\nfake "
                                               "llama-server: start-up line 7 of 20\n"));
  EXPECT_THAT(ep.error().Message(),
              MatchesRegex("(.|\n)*line 20 of 20\nfake llama-server listening on [^\n]*"));
  auto st = sup.Status();
  EXPECT_EQ(st.State, State::kFailed);
  EXPECT_EQ(st.PID, 0);
  EXPECT_EQ(st.Error, ep.error().Message());
  EXPECT_THAT(PIDFiles(), IsEmpty());
}

TEST_F(SupervisorTest, AServerThatDiesWhileReadyLeavesFailedAndNoPIDFile) {
  struct Case {
    const char* mode;  // "" = killed by the test
    const char* error;
  };
  const Case cases[] = {
      {"", "llama-server exited unexpectedly: signal: killed"},
      {"die-after-ready", "llama-server exited unexpectedly: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::optional<ScopedEnv> mode;
    if (*c.mode != '\0') mode.emplace("FAKE_LLAMA_MODE", c.mode);
    Supervisor sup(Config());
    auto ep = sup.Ensure(Context::Background());
    ASSERT_TRUE(ep.has_value()) << ErrText(ep);
    int pid = sup.Status().PID;
    if (*c.mode == '\0') {
      EXPECT_THAT(PIDFiles(), ElementsAre(fmt::format("server-{}.pid", ::getpid())));
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    ASSERT_TRUE(Eventually([&] { return sup.Status().State == State::kFailed; }));
    auto st = sup.Status();
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(st.PID, 0);
    EXPECT_THAT(st.Log, Not(IsEmpty()));
    EXPECT_THAT(PIDFiles(), IsEmpty());

    // The next Ensure starts a new server.
    mode.reset();
    auto next = sup.Ensure(Context::Background());
    ASSERT_TRUE(next.has_value()) << ErrText(next);
    EXPECT_NE(sup.Status().PID, pid);
  }
}

// A stand-in llama-server that starts a child of its own (its output sent
// elsewhere) before it becomes the fake engine: the child ends with the
// engine at a normal stop, after the grace when it ignores SIGTERM, and when
// the engine dies by itself, as it does when the tracker is killed.
TEST_F(SupervisorTest, WhatTheEngineStartedInItsGroupEndsWithIt) {
  struct Case {
    const char* name;
    const char* before;  // run before the child starts: it inherits an ignored signal
    const char* mode;    // FAKE_LLAMA_MODE; "" = stopped by Stop
  };
  const Case cases[] = {
      {"normal stop", "", ""},
      {"normal stop, the child ignores SIGTERM", "trap '' TERM\n", ""},
      {"the engine dies by itself", "", "die-after-ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stand_in = dir_.Join("llama-server"), child_file = dir_.Join("child.pid");
    ::unlink(child_file.c_str());
    std::ofstream(stand_in) << "#!/bin/sh\n"
                            << c.before << "sleep 1000 >/dev/null 2>&1 </dev/null &\n"
                            << "echo $! > " << child_file << "\ntrap - TERM\n"
                            << "exec " << fakellama::BinaryPath() << " \"$@\"\n";
    ASSERT_EQ(::chmod(stand_in.c_str(), 0755), 0);
    std::optional<ScopedEnv> mode;
    if (*c.mode != '\0') mode.emplace("FAKE_LLAMA_MODE", c.mode);
    auto cfg = Config();
    cfg.Binary = stand_in;
    Supervisor sup(cfg);
    auto ep = sup.Ensure(Context::Background());
    ASSERT_TRUE(ep.has_value()) << ErrText(ep);
    auto text = ReadFile(child_file);
    ASSERT_TRUE(text.has_value()) << ErrText(text);
    const pid_t child = std::stoi(*text);
    if (*c.mode == '\0') {
      ASSERT_TRUE(testutil::Running(child));
      sup.Stop();
    } else {
      ASSERT_TRUE(Eventually([&] { return sup.Status().State == State::kFailed; }));
    }
    EXPECT_TRUE(testutil::Within(std::chrono::seconds(30), [&] { return !testutil::Running(child); }))
        << "the engine's child " << child << " outlived it";
    if (testutil::Running(child)) ::kill(child, SIGKILL);
  }
}

TEST_F(SupervisorTest, AServerThatIgnoresTerminateIsKilledAfterFiveSeconds) {
  ScopedEnv mode("FAKE_LLAMA_MODE", "ignore-term");
  Supervisor sup(Config());
  auto ep = sup.Ensure(Context::Background());
  ASSERT_TRUE(ep.has_value()) << ErrText(ep);
  int pid = sup.Status().PID;
  auto began = std::chrono::steady_clock::now();
  sup.Stop();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, internal::kStopGrace);
  EXPECT_LT(took, internal::kStopGrace + std::chrono::seconds(30));
  EXPECT_EQ(sup.Status().State, State::kStopped);
  EXPECT_FALSE(internal::ProcessAlive(pid));
  EXPECT_THAT(PIDFiles(), IsEmpty());
}

TEST_F(SupervisorTest, StopOrTheCallersEndCancelsAStartPromptly) {
  ScopedEnv mode("FAKE_LLAMA_MODE", "never-ready");
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "Stop" : "caller's context");
    Supervisor sup(Config());  // the default start time-out: three minutes
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<Endpoint> ep;
    std::jthread ensure([&, ctx = ctx] { ep = sup.Ensure(ctx); });
    // Status answers during the start, with the output so far.
    ASSERT_TRUE(Eventually([&] {
      auto st = sup.Status();
      return st.State == State::kStarting && st.Log.size() >= 20;
    }));
    int pid = sup.Status().PID;
    EXPECT_GT(pid, 0);
    auto began = std::chrono::steady_clock::now();
    if (by_stop) {
      sup.Stop();
    } else {
      cancel();
    }
    ensure.join();
    // Far below the three minutes a start would otherwise wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    cancel();
    ASSERT_FALSE(ep.has_value());
    EXPECT_TRUE(Is(ep.error(), ErrCanceled)) << ep.error().Message();
    EXPECT_EQ(sup.Status().State, State::kStopped);
    EXPECT_FALSE(internal::ProcessAlive(pid));
    EXPECT_THAT(PIDFiles(), IsEmpty());
  }
}

// The reaper over PID files of other trackers. The leftover server is a
// real fake engine; a thread of the test reaps it the moment it ends, as
// the system would for an orphan.
TEST_F(SupervisorTest, ReapStaleStopsOnlyThisProgramsServersOfDeadTrackers) {
  auto run_short = [] {
    auto p = childproc::Start({.path = "true"});
    EXPECT_TRUE(p.has_value());
    (*p)->Wait(Context::Background());
    return (*p)->Pid();
  };
  const pid_t dead_owner = run_short();
  const pid_t dead_server = run_short();
  auto sleeper = childproc::Start({.path = "sleep", .args = {"60"}});
  ASSERT_TRUE(sleeper.has_value()) << ErrText(sleeper);
  const pid_t stranger = (*sleeper)->Pid();  // alive, and not llama-server
  std::jthread reap_sleeper([&] { (*sleeper)->Wait(Context::Background()); });
  Defer end_sleeper([&] { (void)(*sleeper)->Kill(); });

  struct Leftover {
    std::unique_ptr<fakellama::FakeLlama> fake;
    std::optional<childproc::ExitStatus> ended;
    std::jthread reaper;
    ~Leftover() {
      if (fake) (void)fake->Process().Kill();
      if (reaper.joinable()) reaper.join();
    }
  };
  auto leftover = [](Leftover& l) {
    auto f = fakellama::FakeLlama::Start();
    ASSERT_TRUE(f.has_value()) << ErrText(f);
    l.fake = std::move(*f);
    l.reaper = std::jthread([&l] { l.ended = l.fake->Process().Wait(Context::Background()); });
  };
  Leftover orphan, owned, mine;
  leftover(orphan);
  leftover(owned);
  leftover(mine);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(MakeDirs(RunDir()));
  auto put = [&](const std::string& name, const std::string& content) {
    ASSERT_TRUE(WriteFile(JoinPath(RunDir(), name), content, 0600));
  };
  const pid_t self = ::getpid();
  put(fmt::format("server-{}.pid", dead_owner), fmt::format("{}\n", orphan.fake->Process().Pid()));
  put(fmt::format("server-{}.pid", stranger), fmt::format("{}\n", owned.fake->Process().Pid()));
  put(fmt::format("server-{}.pid", self), fmt::format("{}\n", mine.fake->Process().Pid()));
  put("server-2147480001.pid", fmt::format("{}\n", stranger));       // a living stranger
  put("server-2147480002.pid", fmt::format(" {} \n", dead_server));  // nothing runs there
  put("server-2147480003.pid", "not a number\n");
  put("server-2147480004.pid", "0\n");
  put("server-x.pid", fmt::format("{}\n", orphan.fake->Process().Pid()));  // no owner: skipped
  put("other.pid", "1\n");

  LogLines log;
  internal::ReapStale(RunDir(), fakellama::BinaryPath(), self, log.Logger());

  auto files = PIDFiles();
  std::sort(files.begin(), files.end());
  // Compared as a set: which of the two pid names sorts first depends on the pids.
  EXPECT_THAT(files, UnorderedElementsAre("other.pid", fmt::format("server-{}.pid", self),
                                          fmt::format("server-{}.pid", stranger), "server-x.pid"));
  // The dead tracker's server got SIGTERM and ended by it.
  ASSERT_TRUE(Eventually([&] { return orphan.ended.has_value(); }));
  orphan.reaper.join();
  EXPECT_EQ(orphan.ended->code, 0);
  EXPECT_THAT(log.Text(),
              HasSubstr(fmt::format(
                  "msg=\"stopping a llama-server that an earlier run left behind\" pid={}",
                  orphan.fake->Process().Pid())));
  // Everything else still runs.
  EXPECT_TRUE(internal::ProcessAlive(owned.fake->Process().Pid()));
  EXPECT_TRUE(internal::ProcessAlive(mine.fake->Process().Pid()));
  EXPECT_TRUE(internal::ProcessAlive(stranger));
  EXPECT_FALSE(owned.ended.has_value());
  EXPECT_FALSE(mine.ended.has_value());
}

TEST(IsBinary, ComparesTheRunningFileNotItsName) {
  testutil::TempDir dir;
  // A copy of the program is another file with the same base name.
  std::string copy = dir.Join("llama-server");
  auto bytes = ReadFile(fakellama::BinaryPath());
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(WriteFile(copy, *bytes, 0700));
  std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(fakellama::BinaryPath().c_str(), link.c_str()), 0);

  auto fake = fakellama::FakeLlama::Start();
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  pid_t pid = (*fake)->Process().Pid();
  EXPECT_TRUE(internal::IsBinary(pid, fakellama::BinaryPath()));
  EXPECT_TRUE(internal::IsBinary(pid, link));
  EXPECT_FALSE(internal::IsBinary(pid, copy));
  EXPECT_FALSE(internal::IsBinary(::getpid(), fakellama::BinaryPath()));
  EXPECT_FALSE(internal::IsBinary(pid, dir.Join("missing")));
}

TEST(PIDFile, IsRemovedOnlyWhileItNamesTheServer) {
  testutil::TempDir dir;
  std::string run = dir.Join("run");
  internal::WritePIDFile("", 10, 20);  // no folder: nothing
  internal::WritePIDFile(run, 10, 20);
  EXPECT_EQ(ReadFile(internal::PIDFileFor(run, 10)).value_or(""), "20\n");
  internal::RemovePIDFile(run, 10, 21);  // taken over by a newer server
  EXPECT_TRUE(FileExists(internal::PIDFileFor(run, 10)));
  internal::RemovePIDFile(run, 10, 20);
  EXPECT_FALSE(FileExists(internal::PIDFileFor(run, 10)));
}

}  // namespace
}  // namespace qor::engine

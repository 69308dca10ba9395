// The Manager with the fake engine run by the supervisor (engine "path",
// custom model files) and the installer against the ranged file server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "internal/ai/backend.hpp"
#include "internal/ai/engine/catalog.hpp"
#include "internal/ai/engine/installer.hpp"
#include "internal/ai/testutil_test.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/log_lines.hpp"
#include "testing/ranged_server/ranged_server.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qor::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A fixed machine description (Linux amd64, 16 GiB, two CPUs). It keeps engine resolution and
// download sizes independent of the host running the tests. The availability test compares it
// against the status record's Hardware.
const engine::Hardware kHardware{
    .OS = "linux", .Arch = "amd64", .RAMBytes = uint64_t{16} << 30, .CPUs = 2};

using testing_util::Eventually;

// Counts this process's threads from the Linux "Threads:" line. substr(8) skips the eight
// characters of that label, and stoi skips the tab after it. Returns -1 when no such line is
// found.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each test gets a fresh temporary directory, with config and data under it, and its own log
// collector. That collector lets the tests read pids and messages the manager's components log.
struct ManagerFixture : ::testing::Test {
  paths::Dirs Dirs() const { return {.Config = dir.Join("config"), .Data = dir.Join("data")}; }

  // Uses the catalogue carried in the program, so placeholder checksums stay in place. A failed
  // NewManager records a non-fatal failure and returns nullptr, which is why every caller follows
  // with ASSERT_TRUE(m).
  std::unique_ptr<Manager> Make(const config::Config& cfg) {
    auto m = NewManager(Dirs(), log.Logger(), cfg, {.Hardware = kHardware});
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  // The built-in provider running the fake engine on two custom files.
  config::Config FakeEngine() {
    // Engine "path" with model "custom" points the backend at the fake binary and these two files.
    // No catalogue download is involved, so the status reads installed from the start.
    std::ofstream(dir.Join("model-Q4.gguf")) << "weights";
    std::ofstream(dir.Join("mmproj-F16.gguf")) << "projector";
    config::Config cfg = config::Defaults();
    cfg.AI.Provider = "bundled";
    cfg.AI.Bundled.Engine = "path";
    cfg.AI.Bundled.EnginePath = fakellama::BinaryPath();
    cfg.AI.Bundled.Model = "custom";
    cfg.AI.Bundled.CustomGGUF = dir.Join("model-Q4.gguf");
    cfg.AI.Bundled.CustomMMProj = dir.Join("mmproj-F16.gguf");
    return cfg;
  }

  // The pids of the engines started so far, from the supervisor's log.
  std::vector<int> Started() {
    // The log is appended from other threads while the supervisor runs, hence the lock. Lines are
    // kept in arrival order, so the pids come out in start order and Started()[0] is the first
    // engine.
    std::lock_guard lock(log.mu);
    std::vector<int> pids;
    static const std::regex kPid(R"(msg="llama-server starting".* pid=(\d+))");
    for (const auto& line : log.lines) {
      std::smatch m;
      if (std::regex_search(line, m, kPid)) pids.push_back(std::stoi(m[1]));
    }
    return pids;
  }

  testutil::TempDir dir{"qor-ai-manager"};
  testutil::LogLines log;
};

// Signal 0 delivers nothing; kill then only reports whether the pid can still be signalled.
bool Alive(int pid) { return ::kill(pid, 0) == 0; }

// Language is left empty so that the manager fills it in from ai.output_language.
ClassifyInput Shot() { return {.Image = "\xff\xd8 jpeg", .App = "Code", .Title = "main.go"}; }

// The engine starts lazily. Status reports "stopped" and launches nothing; the first Classify
// starts exactly one process.
TEST_F(ManagerFixture, ApplyKeepsTheEngineUnlessTheBackendSettingsChange) {
  config::Config cfg = FakeEngine();
  auto m = Make(cfg);
  ASSERT_TRUE(m);
  ai::Status st = m->Status(Context::Background());
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.Message, "installed; starts on first use");
  ASSERT_TRUE(st.Bundled);
  EXPECT_EQ(st.Bundled->ModelID, "custom");
  EXPECT_EQ(st.Bundled->ModelTitle, cfg.AI.Bundled.CustomGGUF);
  EXPECT_EQ(st.Bundled->EngineTag, "") << "no engine tag with engine \"path\"";
  EXPECT_TRUE(Started().empty()) << "Status never starts the engine";

  auto first = m->Classify(Context::Background(), Shot());
  ASSERT_TRUE(first.ok()) << first.Err.error().Message();
  EXPECT_EQ(first.Value.Provider, "bundled");
  EXPECT_EQ(first.Value.Model, "custom") << "the installed id, not the name llama-server reports";
  st = m->Status(Context::Background());
  EXPECT_EQ(st.State, "ready");
  EXPECT_EQ(st.Bundled->Process, "ready");
  ASSERT_EQ(Started().size(), 1u);
  const int pid = Started()[0];

  // Context, output language and recording settings lie outside ai.provider, ai.bundled and
  // ai.external. Apply therefore keeps the backend, and the same pid keeps answering.
  config::Config other = cfg;
  other.AI.Context.Enabled = !other.AI.Context.Enabled;
  other.AI.OutputLanguage = "de";
  other.Recording.IdleSecs = 600;
  ASSERT_TRUE(m->Apply(other).has_value());
  EXPECT_EQ(m->Config().AI.OutputLanguage, "de");
  EXPECT_EQ(m->Status(Context::Background()).State, "ready");
  ASSERT_TRUE(m->Classify(Context::Background(), Shot()).ok());
  EXPECT_EQ(Started(), std::vector<int>{pid}) << "the same engine process serves on";
  EXPECT_TRUE(Alive(pid));

  // CtxSize belongs to ai.bundled, so Apply builds a new backend. The old process must already be
  // gone when Apply returns, and the next engine only starts on the next Classify.
  other.AI.Bundled.CtxSize = 8192;
  ASSERT_TRUE(m->Apply(other).has_value());
  EXPECT_FALSE(Alive(pid)) << "the old engine is stopped when the backend is replaced";
  EXPECT_EQ(m->Status(Context::Background()).State, "stopped");
  ASSERT_TRUE(m->Classify(Context::Background(), Shot()).ok());
  auto pids = Started();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[1], pid);

  // After Close, Status reads "off", Classify returns ErrOff and Enabled is false.
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_FALSE(Alive(pids[1])) << "Close stops the engine";
  EXPECT_EQ(m->Status(Context::Background()).State, "off");
  EXPECT_TRUE(Is(m->Classify(Context::Background(), Shot()).Err, ErrOff));
  EXPECT_FALSE(m->Enabled());
}

// A private-range address is not on this machine, so validation refuses it without allow_remote.
// Both the stored configuration and the live provider stay "bundled".
TEST_F(ManagerFixture, InvalidConfigurationChangesNothing) {
  config::Config cfg = FakeEngine();
  auto m = Make(cfg);
  ASSERT_TRUE(m);
  config::Config bad = cfg;
  bad.AI.Provider = "external";
  bad.AI.External.BaseURL = "http://192.168.1.9:8080/v1";
  bad.AI.External.Model = "m";
  EXPECT_FALSE(m->Apply(bad).has_value()) << "a remote server needs allow_remote";
  EXPECT_EQ(m->Config().AI.Provider, "bundled");
  EXPECT_EQ(m->Status(Context::Background()).Provider, "bundled");
}

// A model missing from the catalogue leaves no plan. The status is "error" with no model and no
// bundled record, and that same message is what Classify and StartInstall fail with.
TEST_F(ManagerFixture, PlanErrorIsTheBuiltInStatusAndTheClassifyError) {
  config::Config cfg = config::Defaults();
  cfg.AI.Provider = "bundled";
  cfg.AI.Bundled.Model = "no-such-model";
  auto m = Make(cfg);
  ASSERT_TRUE(m);
  ai::Status st = m->Status(Context::Background());
  EXPECT_EQ(st.State, "error");
  EXPECT_THAT(st.Message, ::testing::StartsWith("unknown model \"no-such-model\" (available: "));
  EXPECT_EQ(st.Model, "");
  EXPECT_FALSE(st.Bundled);
  auto out = m->Classify(Context::Background(), Shot());
  EXPECT_EQ(ErrText(out.Err), st.Message);
  EXPECT_EQ(ErrText(m->StartInstall()), st.Message) << "no install without a plan";
}

// The fake server records each request body. The prompt names the language in English, so "fr"
// from the configuration shows as "French", and an input's own "de" wins and shows as "German".
TEST_F(ManagerFixture, ClassifyResolvesAnEmptyLanguageFromTheConfiguration) {
  auto fake = fakellama::FakeLlama::Start({});
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  config::Config cfg = config::Defaults();
  cfg.AI.Provider = "external";
  cfg.AI.External.BaseURL = (*fake)->BaseURL();
  cfg.AI.External.Model = "m";
  cfg.AI.OutputLanguage = "fr";
  auto m = Make(cfg);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Classify(Context::Background(), Shot()).ok());
  EXPECT_THAT((*fake)->Requests().back().Body, HasSubstr("French"));
  ClassifyInput de = Shot();
  de.Language = "de";
  ASSERT_TRUE(m->Classify(Context::Background(), de).ok());
  EXPECT_THAT((*fake)->Requests().back().Body, HasSubstr("German"));
}

// The built-in provider with the catalogue's engine and model, downloaded
// from the ranged server.
struct InstallFixture : ManagerFixture {
  // One ranged server serves both the engine mirror and the model hub through the two environment
  // variables. ScopedEnv restores those variables when the fixture ends. engine_path is the URL
  // path the installer asks for: "/", the catalogue's engine tag, "/", then the resolved asset.
  void SetUp() override {
    auto s = rangedserver::RangedServer::Start();
    ASSERT_TRUE(s.has_value()) << ErrText(s);
    srv = std::move(*s);
    mirror.emplace("QOR_ENGINE_MIRROR", srv->URL(""));
    hub.emplace("HF_ENDPOINT", srv->URL(""));
    auto catalog = engine::LoadCatalog();
    ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
    auto build = catalog->ResolveEngine("auto", kHardware);
    ASSERT_TRUE(build.has_value()) << build.error().Message();
    engine_path = "/" + catalog->EngineTag + "/" + build->Asset;
    // The catalogue's placeholder checksums would refuse every install
    // before it starts; these downloads never get as far as verifying.
    auto fill = [](std::string& digits) {
      // Only placeholders are replaced, with as many 'f' digits as they had. Real checksums are
      // left as they are.
      if (engine::IsPlaceholder(digits)) digits = std::string(digits.size(), 'f');
    };
    for (engine::Engine& e : catalog->Engines) {
      fill(e.SHA256);
      for (engine::EngineAsset& a : e.Extra) fill(a.SHA256);
    }
    for (engine::Model& m : catalog->Models) {
      fill(m.Revision);
      fill(m.GGUF.SHA256);
      fill(m.MMProj.SHA256);
    }
    // InstallFixture::Make passes this filled catalogue, so Available reads true.
    // ManagerFixture::Make keeps the program's catalogue, so it reads false.
    filled = std::move(*catalog);
  }
  std::unique_ptr<Manager> Make(const config::Config& cfg) {
    auto m = NewManager(Dirs(), log.Logger(), cfg, {.Hardware = kHardware, .Catalog = filled});
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  // Defaults apart from the provider, so the engine and model are chosen from the catalogue for
  // kHardware.
  config::Config Bundled() {
    config::Config cfg = config::Defaults();
    cfg.AI.Provider = "bundled";
    return cfg;
  }

  std::unique_ptr<rangedserver::RangedServer> srv;
  std::optional<testutil::ScopedEnv> mirror, hub;
  std::string engine_path;
  engine::Catalog filled;
};

// Hang makes the server take the request and never answer, which keeps the install running until
// it is cancelled.
TEST_F(InstallFixture, SecondStartWhileRunningThenCancel) {
  srv->Put(engine_path, "never sent", {.Hang = true});
  auto m = Make(Bundled());
  ASSERT_TRUE(m);
  ai::Status before = m->Status(Context::Background());
  EXPECT_EQ(before.State, "not_installed");
  EXPECT_EQ(before.Message, "the built-in AI engine and model are not downloaded yet");
  ASSERT_TRUE(before.Bundled);
  EXPECT_GT(before.Bundled->DownloadBytes, 0);
  EXPECT_FALSE(before.Install) << "no install record before any install";

  ASSERT_TRUE(m->StartInstall().has_value());
  EXPECT_TRUE(Is(m->StartInstall(), ErrInstallRunning));
  ai::Status during = m->Status(Context::Background());
  EXPECT_EQ(during.State, "installing");
  EXPECT_EQ(during.Message, "downloading the built-in AI");
  ASSERT_TRUE(during.Install);
  EXPECT_TRUE(during.Install->Running);
  // The install's total equals the bytes the status said were still to download before it began.
  EXPECT_EQ(during.Install->BytesTotal, before.Bundled->DownloadBytes);
  EXPECT_TRUE(Is(m->Classify(Context::Background(), Shot()).Err, ErrNotInstalled));

  m->CancelInstall();
  // CancelInstall does not wait, so the test polls until the install thread has recorded its end.
  ASSERT_TRUE(Eventually([&] { return !m->InstallStatus().Running; }));
  ai::Status after = m->Status(Context::Background());
  EXPECT_EQ(after.State, "not_installed");
  EXPECT_EQ(after.Message,
            "installation was cancelled; start it again to continue where it stopped");
  ASSERT_TRUE(after.Install);
  EXPECT_EQ(after.Install->Error, "cancelled");
  EXPECT_FALSE(after.Install->Running);

  // A second install starts afresh; switching the provider away cancels it.
  ASSERT_TRUE(m->StartInstall().has_value());
  // A new start clears the previous "cancelled" error.
  EXPECT_EQ(m->InstallStatus().Error, "");
  config::Config off = Bundled();
  off.AI.Provider = "off";
  // Switching the provider away from "bundled" cancels the running install. Once the provider is
  // "off", StartInstall is refused with a message naming the provider.
  ASSERT_TRUE(m->Apply(off).has_value());
  ASSERT_TRUE(Eventually([&] { return !m->InstallStatus().Running; }));
  EXPECT_EQ(m->InstallStatus().Error, "cancelled");
  EXPECT_THAT(ErrText(m->StartInstall()),
              "the built-in engine is only used when ai.provider = \"bundled\" (it is \"off\")");
}

// The server answers 404 at the engine's path. That refusal ends the install after a single
// request, and its text appears both as the install error and, prefixed, as the status message.
TEST_F(InstallFixture, FailedInstallIsReportedWhileNothingIsInstalled) {
  // Nothing is put at the engine's path: the server answers 404.
  auto m = Make(Bundled());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->StartInstall().has_value());
  ASSERT_TRUE(Eventually([&] { return !m->InstallStatus().Running; }));
  ai::Status st = m->Status(Context::Background());
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Message, "installation failed: install engine: server answered 404 Not Found");
  ASSERT_TRUE(st.Install);
  EXPECT_EQ(st.Install->Error, "install engine: server answered 404 Not Found");
  EXPECT_EQ(srv->Requests(engine_path).size(), 1u) << "a refusal for good is not retried";
  // Logged after the status shows the install ended, so waited for.
  EXPECT_TRUE(log.WaitForText("installing the built-in AI failed", 60s))
      << "waited 60 s for the log line \"installing the built-in AI failed\"";
}

// The first-run screen offers to switch to the built-in AI from whatever
// runs now: the status tells whether an install would be taken, for every
// provider, from this build's catalogue (placeholder checksums: no) or one
// whose downloads verify (yes), and says nothing without a plan.
TEST_F(InstallFixture, TheBuiltInAvailabilityIsToldWhateverTheProvider) {
  // verifiable selects which fixture's Make builds the manager: true uses the filled catalogue,
  // false the placeholders.
  struct Case {
    std::string provider;
    bool verifiable;
    std::string model;
    std::optional<bool> available;  // none: no bundled record
  };
  // The last case gives an unknown model, so no plan exists and the status carries no bundled
  // record at all.
  const Case cases[] = {
      {"off", false, "auto", false},        {"off", true, "auto", true},
      {"external", false, "auto", false},   {"external", true, "auto", true},
      {"bundled", false, "auto", false},    {"bundled", true, "auto", true},
      {"external", true, "no-such-model", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + (c.verifiable ? " verifiable " : " placeholders ") + c.model);
    config::Config cfg = config::Defaults();
    cfg.AI.Provider = c.provider;
    cfg.AI.Bundled.Model = c.model;
    // Nothing listens there: the probe fails at once.
    cfg.AI.External.BaseURL = "http://127.0.0.1:9/v1";
    // The external model name is only checked in the "external" cases, where it becomes the
    // status's Model.
    cfg.AI.External.Model = "m";
    auto m = c.verifiable ? Make(cfg) : ManagerFixture::Make(cfg);
    ASSERT_TRUE(m);
    ai::Status st = m->Status(Context::Background());
    EXPECT_EQ(st.Provider, c.provider);
    // An empty optional here means the case expects no bundled record.
    if (!c.available) {
      EXPECT_FALSE(st.Bundled);
      continue;
    }
    ASSERT_TRUE(st.Bundled);
    EXPECT_EQ(st.Bundled->Available, *c.available);
    EXPECT_FALSE(st.Bundled->Installed);
    EXPECT_GT(st.Bundled->DownloadBytes, 0);
    EXPECT_EQ(st.Bundled->Hardware, kHardware);
    // Only the running provider's own state and model stand.
    if (c.provider == "off") EXPECT_EQ(st.State, "off");
    // The external probe fails to connect, giving state "error" and a reason that names the kind
    // of failure and the host:port.
    if (c.provider == "external") {
      EXPECT_EQ(st.State, "error");
      EXPECT_EQ(st.Model, "m");
      EXPECT_EQ(st.Reason, (http::Reason{"cannot_connect", "127.0.0.1:9"}));
    }
    // Being available is not enough to install: StartInstall still needs ai.provider = "bundled".
    if (c.provider != "bundled") {
      EXPECT_THAT(ErrText(m->StartInstall()), HasSubstr("only used when ai.provider"))
          << "availability is no install: that still needs the built-in provider";
    }
  }
}

// The baseline is taken before the manager exists. Close has to join the install thread, and the
// ranged server's connection thread ends after the client leaves, so the count falls back to at
// most the baseline.
TEST_F(InstallFixture, CloseEndsTheInstallAndLeavesNoThread) {
  srv->Put(engine_path, "never sent", {.Hang = true});
  const int threads = ThreadCount();
  auto m = Make(Bundled());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->StartInstall().has_value());
  // Close runs only once the request has reached the server, so it cancels a download in flight
  // rather than one not yet begun.
  ASSERT_TRUE(Eventually([&] { return !srv->Requests(engine_path).empty(); }));
  ASSERT_TRUE(m->Close().has_value());
  EXPECT_FALSE(m->InstallStatus().Running) << "Close waits for the install thread";
  EXPECT_EQ(m->InstallStatus().Error, "cancelled");
  EXPECT_TRUE(Is(m->Classify(Context::Background(), Shot()).Err, ErrOff));
  // Summarize with allow_remote still returns ErrOff once closed.
  EXPECT_TRUE(Is(m->Summarize(Context::Background(), true, {.Text = "t"}), ErrOff));
  EXPECT_EQ(m->Status(Context::Background()).State, "off");
  // The ranged server's connection thread ends once the client has left.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; }, 10s))
      << ThreadCount() << " threads, " << threads << " before";
}

}  // namespace
}  // namespace qor::ai

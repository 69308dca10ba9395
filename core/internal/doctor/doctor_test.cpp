/*
 * Runs the whole doctor report against a temporary installation and checks what each check says.
 * The fixture builds DoctorOptions with a fresh config folder and an uncreated data folder, and
 * replaces every probe with a fake: a focused editor window, 42 s of idle time, mains power with
 * no battery, a fixed linux/amd64 machine with 8 CPUs, and an OCR reader that finds no program.
 * Each test changes only the option or file it studies and runs the report again. Checks are
 * looked up by name, so their order matters only where a test asserts it. The plain TEST cases
 * call the internal helpers directly with inputs built by hand.
 */
#include "internal/doctor/doctor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/ai/manager.hpp"
#include "internal/base/file.hpp"
#include "internal/idle/idle.hpp"
#include "internal/ocr/ocr.hpp"
#include "internal/power/power.hpp"
#include "internal/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace qor::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Idle detector that answers every Since with the value or error it was built with; Close always
// succeeds.
class FakeIdle final : public idle::Detector {
 public:
  explicit FakeIdle(Result<Duration> r) : r_(std::move(r)) {}
  Status Close() override { return OK(); }
  Result<Duration> Since(const Context&) override { return r_; }

 private:
  Result<Duration> r_;
};

// Power reader that returns the same State or error on every Read.
class FakePower final : public power::Reader {
 public:
  explicit FakePower(Result<power::State> r) : r_(std::move(r)) {}
  Result<power::State> Read(const Context&) override { return r_; }

 private:
  Result<power::State> r_;
};

// A reader that finds no program, so Tesseract is never available.
std::unique_ptr<ocr::Reader> NoOCR() {
  // The program lookup fails for every name with the message a PATH search gives, so whichever
  // engine is configured, the ocr check sees it missing.
  return std::make_unique<ocr::Reader>(
      [](std::string_view name) -> Result<std::string> {
        return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
      },
      ocr::internal::SystemEngine{});
}

// Shares one setup across the report tests; each test mutates opts_ and calls RunIt as often as it
// needs.
class DoctorTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so a rules file, key file or database written by one never
  // reaches another.
  testutil::TempDir tmp_{"qor-doctor"};
  DoctorOptions opts_;

  void SetUp() override {
    opts_.Version = "1.2.3";
    // Only Config is created here; Data is left for Run to create, which the first test checks
    // along with its mode.
    opts_.Dirs = paths::Dirs{.Config = tmp_.Join("config"), .Data = tmp_.Join("data")};
    ASSERT_TRUE(MakeDirs(opts_.Dirs.Config));
    // The defaults keep the window connector off, which is why the fresh report's window detail
    // ends with the tracking-off note.
    opts_.Config = config::Defaults();
    opts_.Probe.Window = [](const Context&) {
      return window::ProbeResult{.OK = true, .App = "Editor", .Title = "main.cpp", .Shot = "1280x800"};
    };
    opts_.Probe.Idle = [] { return std::make_unique<FakeIdle>(Duration(std::chrono::seconds(42))); };
    opts_.Probe.Power = [] {
      // Known and not on battery with Percent -1 is the state the power check reads as "plugged
      // in, no battery".
      return std::make_unique<FakePower>(power::State{.Known = true, .OnBattery = false, .Percent = -1});
    };
    opts_.Probe.Hardware = [] {
      engine::Hardware hw;
      hw.OS = "linux";
      hw.Arch = "amd64";
      // 16 << 30 bytes is exactly 16 GiB, which the hardware detail prints as "16.0 GiB RAM".
      hw.RAMBytes = 16ULL << 30;
      hw.CPUs = 8;
      return hw;
    };
    // Passed as a function, so each report gets a new reader.
    opts_.Probe.OCR = NoOCR;
  }

  // Run takes the options by value, so each call sees opts_ as the test has changed it so far.
  Report RunIt() { return doctor::Run(Context::Background(), opts_); }

  // A missing check records a non-fatal failure and returns a static placeholder, so later
  // expectations on it still run and fail without touching a dangling reference.
  static const Check& Find(const Report& r, std::string_view name) {
    for (const Check& c : r.Checks) {
      if (c.Name == name) return c;
    }
    static const Check none{.Name = "(missing)"};
    ADD_FAILURE() << "no check " << name;
    return none;
  }
  static std::vector<std::string> Names(const Report& r) {
    std::vector<std::string> out;
    for (const Check& c : r.Checks) out.push_back(c.Name);
    return out;
  }
};

// With these defaults there are exactly twelve checks: no "connectors" because Connectors is
// unset, and no "ai" because AI is null.
TEST_F(DoctorTest, AFreshInstallationPassesAndCreatesOnlyTheDataFolder) {
  Report r = RunIt();
  EXPECT_THAT(Names(r), ElementsAre("platform", "config", "secrets", "rules", "data directory",
                                    "screenshot encryption", "database", "window connector", "idle detection",
                                    "power", "hardware", "ocr"));
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.Version, "1.2.3");
  EXPECT_EQ(r.OS, "linux");
  EXPECT_THAT(Find(r, "platform").Detail, StartsWith("linux/amd64, "));
  // No config.toml was written, so the detail names its path with the missing-file note instead of
  // "(loaded)".
  EXPECT_EQ(Find(r, "config").Detail, opts_.Dirs.ConfigFile() + " (missing file = defaults)");
  EXPECT_EQ(Find(r, "secrets").Detail, "none in config.toml as plain text");
  EXPECT_EQ(Find(r, "rules").Detail, opts_.Dirs.RulesFile() + " (missing file = no rules)");
  EXPECT_EQ(Find(r, "data directory").Status, "ok");
  // An absent database is "info", not "fail", so a fresh installation does not fail the report.
  EXPECT_EQ(Find(r, "database").Status, "info");
  EXPECT_EQ(Find(r, "database").Detail, "not created yet (it appears on first use)");
  // Out of the box tracking is off, which the window check adds.
  EXPECT_EQ(Find(r, "window connector").Detail,
            "active window \"main.cpp\" (Editor), screenshot 1280x800; tracking is off: no window is "
            "recorded");
  EXPECT_THAT(Find(r, "window connector").Hints, ElementsAre(StartsWith("Turn tracking on with ")));
  EXPECT_EQ(Find(r, "hardware").Detail,
            "16.0 GiB RAM, 8 CPUs, GPU: none found, acceleration for models: false");
  // The data folder was made, and the probe file is gone from it.
  struct stat sb {};
  ASSERT_EQ(::stat(opts_.Dirs.Data.c_str(), &sb), 0);
  // Masking with 0777 drops the file-type bits, so only the permissions are compared: owner-only
  // access.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // A directory iterator equal to the default end iterator means the folder has no entries.
  EXPECT_THAT(std::filesystem::directory_iterator(opts_.Dirs.Data) == std::filesystem::directory_iterator(),
              true);

  // JSON: keys in order; a check without hints has no "hints" key.
  OrderedJson j = ToJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("version", "os", "arch", "checks"));
  EXPECT_EQ(j["checks"][0]["name"], "platform");
  EXPECT_FALSE(j["checks"][0].contains("hints"));
}

TEST_F(DoctorTest, ABrokenConfigFailsWithItsHintAndLeavesOutTheSecrets) {
  opts_.ConfigErr = Error("config.toml: line 3: expected '='");
  Report r = RunIt();
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(r.Checks.size(), 11u);  // no secrets, no ai
  const Check& c = Find(r, "config");
  EXPECT_EQ(c.Status, "fail");
  EXPECT_EQ(c.Detail, "config.toml: line 3: expected '='");
  // The single hint names the config file's full path.
  EXPECT_THAT(c.Hints, ElementsAre("Fix or delete " + opts_.Dirs.ConfigFile()));
  for (const Check& k : r.Checks) EXPECT_NE(k.Name, "secrets");
}

// Three files in turn: one that does not parse, two rules with one pattern, and one rule with no
// patterns; each run rereads the file.
TEST_F(DoctorTest, RulesFileStates) {
  ASSERT_TRUE(WriteFile(opts_.Dirs.RulesFile(), "this is [not toml\n", 0600));
  const Check broken = Find(RunIt(), "rules");
  EXPECT_EQ(broken.Status, "warn");
  EXPECT_FALSE(broken.Detail.empty());
  ASSERT_EQ(broken.Hints.size(), 1u);
  // A rules file that does not parse warns rather than fails.
  EXPECT_THAT(broken.Hints[0], StartsWith("Fix " + opts_.Dirs.RulesFile() + "; until then"));

  ASSERT_TRUE(WriteFile(opts_.Dirs.RulesFile(),
                        "task_patterns = ['[A-Z]+-[0-9]+']\n"
                        "[[rule]]\napp = 'Editor'\ncategory = 'coding'\n"
                        "[[rule]]\napp = 'Mail'\ncategory = 'messaging'\n",
                        0600));
  const Check good = Find(RunIt(), "rules");
  EXPECT_EQ(good.Status, "ok") << good.Detail;
  // The nouns take the singular only for a count of 1: "1 task pattern" here, "0 task patterns"
  // below.
  EXPECT_EQ(good.Detail, opts_.Dirs.RulesFile() + " (2 rules, 1 task pattern)");

  ASSERT_TRUE(WriteFile(opts_.Dirs.RulesFile(), "[[rule]]\napp = 'Editor'\ncategory = 'coding'\n", 0600));
  EXPECT_EQ(Find(RunIt(), "rules").Detail, opts_.Dirs.RulesFile() + " (1 rule, 0 task patterns)");
}

TEST_F(DoctorTest, AConfigFileThatExistsReadsAsLoaded) {
  ASSERT_TRUE(MakeDirs(opts_.Dirs.Config));
  ASSERT_TRUE(WriteFile(opts_.Dirs.ConfigFile(), "[ui]\nlanguage = 'de'\n", 0600));
  EXPECT_EQ(Find(RunIt(), "config").Detail, opts_.Dirs.ConfigFile() + " (loaded)");
}

TEST_F(DoctorTest, DataFolderAndDatabase) {
  // A data "folder" that is a file cannot be made.
  ASSERT_TRUE(WriteFile(tmp_.Join("plain"), "x", 0600));
  // Data points at a regular file, so the folder cannot be created there.
  opts_.Dirs.Data = tmp_.Join("plain");
  EXPECT_EQ(Find(RunIt(), "data directory").Status, "fail");

  opts_.Dirs.Data = tmp_.Join("data");
  ASSERT_TRUE(MakeDirs(opts_.Dirs.Data));
  {
    // The store creates an empty database with all migrations; closing it at the end of the block
    // leaves Run to open the file alone.
    auto s = store::Open(Context::Background(), opts_.Dirs.DBFile(), false);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    ASSERT_TRUE((*s)->Close());
  }
  // The detail uses the file's base name, not its full path, followed by the observation count.
  EXPECT_EQ(Find(RunIt(), "database").Detail, "qor.db — 0 observations");

  // Plain text in place of the database makes it unreadable, which fails the check and so the
  // whole report.
  ASSERT_TRUE(WriteFile(opts_.Dirs.DBFile(), "not a database at all, just text", 0600));
  Report r = RunIt();
  EXPECT_EQ(Find(r, "database").Status, "fail");
  EXPECT_TRUE(r.Failed());
}

// A database from before a migration: due, it warns; failed, it fails with
// the error the open left behind (the doctor itself only reads).
TEST_F(DoctorTest, DatabaseTellsAPendingAndAFailedUpgrade) {
  ASSERT_TRUE(MakeDirs(opts_.Dirs.Data));
  const std::string f = opts_.Dirs.DBFile();
  std::vector<embed::File> before = store::Migrations();
  const std::string last = before.back().path;
  // Dropping the last migration leaves the database exactly one step behind, and that migration's
  // path is what the detail names.
  before.pop_back();
  ASSERT_TRUE(store::OpenWithMigrations(Context::Background(), f, false, {}, before));
  Check c = Find(RunIt(), "database");
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Detail, "qor.db — 0 observations; the database needs an upgrade (" + last +
                          "); the next `qor serve` applies it, once");

  // Something in the way of the migration's first statement.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(f.c_str(), &db), SQLITE_OK);
  // The index name is the one the expected error names below, so applying the pending migration
  // now stops at its first statement.
  ASSERT_EQ(sqlite3_exec(db, "CREATE INDEX observations_key_uid ON observations(ts)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // This open tries the pending migration and fails; Run then reports that failure without
  // applying anything itself.
  auto failed = store::Open(Context::Background(), f, false);
  ASSERT_FALSE(failed);
  Report r = RunIt();
  c = Find(r, "database");
  EXPECT_EQ(c.Status, "fail");
  EXPECT_EQ(c.Detail, "qor.db — 0 observations; its upgrade failed (" + last +
                          "): index observations_key_uid already exists");
  EXPECT_THAT(c.Hints, ElementsAre(HasSubstr("The next `qor serve` tries the upgrade again")));
  EXPECT_TRUE(r.Failed());

  // With the conflicting index gone and the raw handle closed, the next open applies the
  // migration, and the check turns ok with no upgrade note.
  ASSERT_EQ(sqlite3_exec(db, "DROP INDEX observations_key_uid", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(store::Open(Context::Background(), f, false));
  c = Find(RunIt(), "database");
  EXPECT_EQ(c.Status, "ok");
  EXPECT_EQ(c.Detail, "qor.db — 0 observations");
}

// Each case starts with no key file and writes the listed content if any. Off is always "info",
// and on is "ok". A hint appears only when encryption is on and a key file exists, whether it
// holds a key or the keychain marker.
TEST_F(DoctorTest, ScreenshotEncryptionStates) {
  const std::string k = opts_.Dirs.ScreenshotKeyFile();
  struct Case {
    bool encrypt;
    const char* key;  // nullptr: no key file
    const char* status;
    std::string detail;
    size_t hints;
  };
  const Case cases[] = {
      {false, "0123", "info", "off: new screenshots are written in the clear; older encrypted ones stay readable with " + k, 0},
      {false, nullptr, "info", "off: screenshots are written in the clear (screenshots.encrypt = false)", 0},
      {true, nullptr, "ok", "on (AES-256-GCM); the key is created with the first screenshot in " + k, 0},
      {true, " @keychain\n", "ok", "on (AES-256-GCM), key in the OS keychain", 1},
      {true, "0123456789abcdef", "ok", "on (AES-256-GCM), key " + k, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    ::unlink(k.c_str());
    if (c.key != nullptr) {
      ASSERT_TRUE(WriteFile(k, c.key, 0600));
    }
    opts_.Config.Screenshots.Encrypt = c.encrypt;
    const Check got = Find(RunIt(), "screenshot encryption");
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Detail, c.detail);
    EXPECT_EQ(got.Hints.size(), c.hints);
  }
}

TEST_F(DoctorTest, WindowIdleAndPowerProbes) {
  // With the window connector on, the tracking-off note is not added, so a failing probe's error
  // and hints become the detail and hints as they are.
  opts_.Config.Connectors["window"].Enabled = true;
  opts_.Probe.Window = [](const Context&) {
    return window::ProbeResult{.Error = "no window has the focus", .Hints = {"Click a window"}};
  };
  Check w = Find(RunIt(), "window connector");
  EXPECT_EQ(w.Status, "warn");
  EXPECT_EQ(w.Detail, "no window has the focus");
  EXPECT_THAT(w.Hints, ElementsAre("Click a window"));
  // OK false with an app and title means the window was found but not captured; the quotes in the
  // title come out backslash-escaped inside the quoted title.
  opts_.Probe.Window = [](const Context&) {
    return window::ProbeResult{.OK = false, .App = "Term", .Title = "a \"b\"", .Shot = "capture refused"};
  };
  EXPECT_EQ(Find(RunIt(), "window connector").Detail,
            "found \"a \\\"b\\\"\" (Term), but cannot capture it: capture refused");

  opts_.Config.Recording.IdleSecs = 300;
  // 303 400 ms rounds to 303 s, which reads "5m3s"; with IdleSecs 300 the detail adds the
  // threshold.
  opts_.Probe.Idle = [] { return std::make_unique<FakeIdle>(Duration(std::chrono::milliseconds(303'400))); };
  EXPECT_EQ(Find(RunIt(), "idle detection").Detail,
            "last input 5m3s ago; nothing is recorded after 300s without input");
  // A detector that fails gives "warn" with its message as detail and one hint.
  opts_.Probe.Idle = [] { return std::make_unique<FakeIdle>(Result<Duration>(Fail("no idle monitor"))); };
  Check i = Find(RunIt(), "idle detection");
  EXPECT_EQ(i.Status, "warn");
  EXPECT_EQ(i.Detail, "no idle monitor");
  EXPECT_EQ(i.Hints.size(), 1u);
  // With IdleSecs at 0 the check is only "info".
  opts_.Config.Recording.IdleSecs = 0;
  EXPECT_EQ(Find(RunIt(), "idle detection").Status, "info");

  struct PowerCase {
    Result<power::State> state;
    config::Battery battery;
    const char* status;
    const char* detail;
  };
  // all turns on every battery measure; none_on enables the battery section but sets neither an
  // interval nor AI deferral, so no "on battery:" clause is added.
  const config::Battery all{.Enabled = true, .WindowIntervalSecs = 300, .DeferAI = true};
  const config::Battery none_on{.Enabled = true, .WindowIntervalSecs = 0, .DeferAI = false};
  // A read error warns, and every state that can be read is "info". The "on battery:" clause lists
  // only the measures that are set, and it is added whether or not the machine is on battery now,
  // as the last case shows. A default Battery adds nothing.
  const PowerCase cases[] = {
      {Fail("no sysfs"), all, "warn", "the power source cannot be read: no sysfs"},
      {power::State{}, all, "info", "this system does not say whether it runs on battery: treated as plugged in"},
      {power::State{.Known = true, .Percent = -1}, all, "info", "plugged in, no battery"},
      {power::State{.Known = true, .OnBattery = true, .Percent = 40}, all, "info",
       "on battery, 40%; on battery: screenshots at most every 300s, the AI waits for the charger"},
      {power::State{.Known = true, .OnBattery = true, .Percent = -1}, {}, "info", "on battery, -1%"},
      {power::State{.Known = true, .Percent = 80}, none_on, "info", "plugged in, battery 80%"},
      {power::State{.Known = true, .Percent = 80}, config::Battery{.Enabled = true, .DeferAI = true}, "info",
       "plugged in, battery 80%; on battery: the AI waits for the charger"},
  };
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.detail);
    opts_.Config.Battery = c.battery;
    // The probe runs inside Run, so it builds each FakePower from its own copy of the state rather
    // than from the loop variable.
    Result<power::State> s = c.state;
    opts_.Probe.Power = [s] { return std::make_unique<FakePower>(s); };
    Check p = Find(RunIt(), "power");
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(p.Detail, c.detail);
  }
}

TEST_F(DoctorTest, TextRecognition) {
  // With OCR off the check is "info" and gives no hints; the detail gives the reason first and
  // then the engine's state.
  opts_.Config.AI.OCR.Engine = "tesseract";
  opts_.Config.AI.OCR.Enabled = false;
  Check off = Find(RunIt(), "ocr");
  EXPECT_EQ(off.Status, "info");
  EXPECT_THAT(off.Detail, StartsWith("off (ai.ocr.enabled = false); tesseract"));
  EXPECT_THAT(off.Hints, IsEmpty());

  // Enabled, the tesseract engine is missing under NoOCR, so it warns with the install hint.
  opts_.Config.AI.OCR.Enabled = true;
  Check missing = Find(RunIt(), "ocr");
  EXPECT_EQ(missing.Status, "warn");
  EXPECT_THAT(missing.Detail, StartsWith("tesseract: "));
  ASSERT_EQ(missing.Hints.size(), 1u);
  EXPECT_THAT(missing.Hints[0], StartsWith("Install Tesseract (apt install tesseract-ocr"));

  // Another engine that is missing gets no Tesseract advice.
  opts_.Config.AI.OCR.Engine = "system";
  Check system = Find(RunIt(), "ocr");
  EXPECT_EQ(system.Status, "warn");
  EXPECT_THAT(system.Detail, StartsWith("system: "));
  EXPECT_THAT(system.Hints, IsEmpty());
}

// Rounds to the nearest second with halves up (499 ms gives 0s, 500 ms gives 1s). 3 599 600 ms
// rounds to 3600 s, so it reads "1h0m0s". Hours never roll into days: 90 061 s gives "25h1m1s".
TEST(IdleText, UnitsFromTheLargestNonZeroOne) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t ms;
    const char* want;
  };
  const Case cases[] = {{0, "0s"},          {499, "0s"},          {500, "1s"},          {42'000, "42s"},
                        {120'000, "2m0s"},  {303'000, "5m3s"},    {3'600'000, "1h0m0s"}, {3'599'600, "1h0m0s"},
                        {90'061'000, "25h1m1s"}};
  for (const Case& c : cases) EXPECT_EQ(internal::IdleText(milliseconds(c.ms)), c.want) << c.ms;
}

// Off, ready, stopped and starting read "ok"; not_installed and installing warn; error fails.
TEST(AICheck, StatesHintsAndDetail) {
  ai::Status off{.Provider = "off", .State = "off"};
  Check c = internal::AiCheck(off);
  EXPECT_EQ(c.Status, "ok");
  EXPECT_EQ(c.Detail, "provider off, state off");

  ai::Status installing{.Provider = "bundled", .State = "not_installed", .Message = "run the install",
                        .Model = "small"};
  // 1 540 000 000 bytes is shown in decimal units as "1.5 GB"; with DownloadBytes at 0 below, no
  // download hint is given.
  installing.Bundled = ai::BundledInfo{.DownloadBytes = 1'540'000'000};
  c = internal::AiCheck(installing);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Detail, "provider bundled, state not_installed, model small — run the install");
  ASSERT_EQ(c.Hints.size(), 1u);
  EXPECT_THAT(c.Hints[0], HasSubstr("(1.5 GB, once)"));

  installing.State = "installing";
  installing.Bundled->DownloadBytes = 0;
  c = internal::AiCheck(installing);
  EXPECT_EQ(c.Status, "warn");
  EXPECT_THAT(c.Hints, IsEmpty());

  ai::Status failed{.Provider = "bundled", .State = "error", .Message = "llama-server exited"};
  // On error, the lines of the bundled log tail become the hints, one each.
  failed.Bundled = ai::BundledInfo{.LogTail = {"line 1", "line 2"}};
  c = internal::AiCheck(failed);
  EXPECT_EQ(c.Status, "fail");
  EXPECT_THAT(c.Hints, ElementsAre("line 1", "line 2"));
  for (const char* s : {"ready", "stopped", "starting"}) {
    EXPECT_EQ(internal::AiCheck(ai::Status{.Provider = "external", .State = s}).Status, "ok") << s;
  }
}

TEST(ConnectorsCheck, NamesEveryConnectorWhoseLastPassFailed) {
  // A fixed instant keeps the hint text exact.
  const Time at = *Time::Parse("2025-05-12T10:04:00Z");
  // Two failures, one success and one connector with no pass yet: all four count as running, and
  // only the two failures are named.
  const std::vector<RunningConnector> running = {
      {"github", connector::PassOutcome{.At = at, .OK = false, .Error = "HTTP 401 (the token is wrong or expired)",
                                        .Failures = 3}},
      {"git", connector::PassOutcome{.At = at, .OK = true}},
      {"gitlab", connector::PassOutcome{.At = at, .OK = false, .Error = "connection refused", .Failures = 1}},
      {"jira", std::nullopt},
  };
  Check c = internal::ConnectorsCheck(running);
  EXPECT_EQ(c.Name, "connectors");
  EXPECT_EQ(c.Status, "warn");
  EXPECT_EQ(c.Detail, "2 of 4 running failed their last pass: github, gitlab");
  // More than one failure in a row reads "failed N times in a row, the last at"; exactly one reads
  // "failed at".
  EXPECT_THAT(c.Hints, ElementsAre("github: HTTP 401 (the token is wrong or expired) (failed 3 times in a row, the last "
                                   "at 2025-05-12T10:04:00Z)",
                                   "gitlab: connection refused (failed at 2025-05-12T10:04:00Z)"));

  // One success plus one connector that has not passed yet still counts as "none failing".
  c = internal::ConnectorsCheck({running[1], running[3]});
  EXPECT_EQ(c.Status, "ok");
  EXPECT_EQ(c.Detail, "2 running, none failing");
  EXPECT_THAT(c.Hints, IsEmpty());
  // An empty list gives "info".
  c = internal::ConnectorsCheck({});
  EXPECT_EQ(c.Status, "info");
  EXPECT_EQ(c.Detail, "none running");
}

// Asked of a running tracker, the connectors come right after the database.
TEST_F(DoctorTest, TheConnectorsCheckFollowsTheDatabaseOnlyWhenATrackerWasAsked) {
  auto names = [](const Report& r) {
    std::vector<std::string> out;
    for (const Check& c : r.Checks) out.push_back(c.Name);
    return out;
  };
  auto without = names(RunIt());
  EXPECT_EQ(std::find(without.begin(), without.end(), "connectors"), without.end());
  // An empty list is enough to add the check, which then reads "none running"; so the report grows
  // by exactly one.
  opts_.Connectors.emplace();
  auto with = names(RunIt());
  auto db = std::find(with.begin(), with.end(), "database");
  ASSERT_NE(db, with.end());
  ASSERT_NE(db + 1, with.end());
  EXPECT_EQ(*(db + 1), "connectors");
  EXPECT_EQ(with.size(), without.size() + 1);
}

TEST_F(DoctorTest, WithAManagerTheAICheckComesBeforeTheOCR) {
  // A real manager built from the default config; it is closed at the end so its Close result is
  // checked too.
  auto m = ai::NewManager(opts_.Dirs, log::Logger::Discard(), opts_.Config);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  opts_.AI = m->get();
  Report r = RunIt();
  ASSERT_GE(r.Checks.size(), 2u);
  // "ai" is second to last, right before "ocr".
  EXPECT_EQ(r.Checks[r.Checks.size() - 2].Name, "ai");
  EXPECT_EQ(r.Checks.back().Name, "ocr");
  EXPECT_TRUE((*m)->Close());
}

}  // namespace
}  // namespace qor::doctor

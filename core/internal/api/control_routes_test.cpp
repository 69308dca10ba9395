/*
 * Tests the control routes through FakeService subclasses that record each call under a mutex and
 * can be told to fail. Every case therefore checks both the HTTP answer and exactly what the route
 * asked of the service. The routes find the update and start-at-login abilities by the service's
 * type. UpdaterService and AutostartService add those interfaces, while a plain FakeService stands
 * for a tracker without them. Some tests run their cases in order against one server and some
 * build a fresh one per case. Routes that depend on the environment are pinned with ScopedEnv, and
 * the ClickHouse copy runs against a local fake server.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/testutil_test.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/sink/clickhouse/clickhouse.hpp"
#include "internal/store/store.hpp"
#include "testing/clickhouse/clickhouse_server.hpp"
#include "testing/scoped_env.hpp"

namespace qor::api {
namespace {

using testing::ErrorOf;
using testing::FakeService;
using testing::LiveServer;
using testutil::ScopedEnv;

// A body that does not parse fails the test and yields an empty Json instead of dereferencing an
// empty optional.
Json BodyOf(const http::Response& res) {
  auto v = ParseJSON(res.body);
  EXPECT_TRUE(v.has_value()) << res.body;
  return v ? *v : Json();
}

// A tracker whose control operations record what the routes asked of them.
class ControlService : public FakeService {
 public:
  // The server handles requests on its own threads, so the test must lock this too before it reads
  // or clears the records.
  std::mutex mu;
  // Guarded by mu:
  std::vector<bool> waits;
  std::vector<Duration> pauses;
  std::vector<bool> trackings;
  std::optional<Error> capture_error;
  // One error shared by the three change operations, so a single setting makes all of them fail.
  std::optional<Error> change_error;  // for Pause, Resume and SetTracking

  Result<pipeline::IngestResult> Capture(const Context&, bool wait) override {
    std::lock_guard g(mu);
    waits.push_back(wait);
    if (capture_error) return Fail(*capture_error);
    pipeline::IngestResult r;
    // A declined capture is still a success that carries its reason, so the route answers 200 with
    // {"skipped": "paused"}.
    r.Skipped = "paused";
    return r;
  }
  Result<recording::RecordingState> Pause(Duration d) override {
    std::lock_guard g(mu);
    pauses.push_back(d);
    if (change_error) return Fail(*change_error);
    recording::RecordingState s;
    s.Paused = true;
    return s;
  }
  Result<recording::RecordingState> Resume() override {
    std::lock_guard g(mu);
    if (change_error) return Fail(*change_error);
    return recording::RecordingState{};
  }
  // The call is recorded even when it then fails. The lock is released before UpdateConfig, so mu
  // is not held across the FakeService's own update.
  Result<config::Config> SetTracking(bool on) override {
    {
      std::lock_guard g(mu);
      trackings.push_back(on);
      if (change_error) return Fail(*change_error);
    }
    return UpdateConfig([on](config::Config& c) {
      // Tracking is the window connector's enabled flag, which is what TrackingEnabled reports
      // afterwards.
      c.Connectors["window"].Enabled = on;
      return OK();
    });
  }
};

TEST(ControlRoutes, CaptureWaitsOnlyWhenTheFirstWaitIsABooleanTrue) {
  struct Case {
    std::string query;
    bool wait;
  };
  // Only the first wait value is read, and it is judged with ParseBool. "wait=true&wait=0" waits,
  // the reverse order does not, and a parameter with a longer name is ignored.
  const std::vector<Case> cases = {
      {"", false},
      {"?wait=1", true},
      {"?wait=t", true},
      {"?wait=T", true},
      {"?wait=TRUE", true},
      {"?wait=true", true},
      {"?wait=True", true},
      {"?wait=yes", false},
      {"?wait=tRUE", false},
      {"?wait=", false},
      {"?wait=0", false},
      {"?wait=true&wait=0", true},
      {"?wait=0&wait=true", false},
      {"?waiting=true", false},
  };
  ControlService svc;
  LiveServer srv(New(svc));
  for (const auto& c : cases) {
    auto res = srv.Do("POST", "/api/capture" + c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(BodyOf(res), Json::parse(R"({"skipped": "paused"})"))
        << "a declined snapshot is no error";
    // Each request must have reached Capture exactly once. The record is cleared so the next case
    // starts empty.
    std::lock_guard g(svc.mu);
    ASSERT_EQ(svc.waits.size(), 1u) << c.query;
    EXPECT_EQ(svc.waits[0], c.wait) << c.query;
    svc.waits.clear();
  }

  {
    std::lock_guard g(svc.mu);
    // A capture failure answers 422 and passes the service's text through unchanged.
    svc.capture_error = Errorf("no connector can capture on demand");
  }
  auto res = srv.Do("POST", "/api/capture?wait=1");
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(ErrorOf(res), "no connector can capture on demand");
}

TEST(ControlRoutes, PauseTakesWholeMinutesFromUntilResumedToAWeek) {
  const std::string range = "minutes must be between 0 (until resumed) and 10080 (a week)";
  struct Case {
    std::string body;
    int status;
    std::optional<Duration> asked;  // what Pause was given; none when not called
    std::string error;              // the error, or its beginning for "invalid JSON body: "
  };
  using std::chrono::minutes;
  // An empty, blank or {} body means 0, pausing until resumed. Out-of-range numbers, including the
  // largest int64, get the range message. A fraction, a string, an unknown key or broken JSON fail
  // decoding instead. In none of the refused cases may Pause be called.
  const std::vector<Case> cases = {
      {"", 200, minutes(0), ""},
      {"  \n", 200, minutes(0), ""},
      {"{}", 200, minutes(0), ""},
      {R"({"minutes": 0})", 200, minutes(0), ""},
      {R"({"minutes": 30})", 200, minutes(30), ""},
      {R"({"minutes": 10080})", 200, minutes(10080), ""},
      {R"({"minutes": 10081})", 400, std::nullopt, range},
      {R"({"minutes": -1})", 400, std::nullopt, range},
      {R"({"minutes": 9223372036854775807})", 400, std::nullopt, range},
      {R"({"minutes": 1.5})", 400, std::nullopt, "invalid JSON body: "},
      {R"({"minutes": "5"})", 400, std::nullopt, "invalid JSON body: "},
      {R"({"minutes": 5, "until": 1})", 400, std::nullopt, "invalid JSON body: "},
      {R"({"minutes": 5)", 400, std::nullopt, "invalid JSON body: "},
  };
  ControlService svc;
  LiveServer srv(New(svc));
  for (const auto& c : cases) {
    auto res = srv.Do("POST", "/api/recording/pause", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(res)["paused"], true) << c.body;
    } else {
      // The range error is compared whole; decode errors only by their prefix, since the rest is
      // the decoder's own text.
      if (c.error == range) {
        EXPECT_EQ(ErrorOf(res), range) << c.body;
      } else {
        EXPECT_TRUE(StartsWith(ErrorOf(res), c.error)) << c.body << " -> " << ErrorOf(res);
      }
    }
    std::lock_guard g(svc.mu);
    if (c.asked) {
      ASSERT_EQ(svc.pauses.size(), 1u) << c.body;
      EXPECT_EQ(svc.pauses[0], *c.asked) << c.body;
    } else {
      EXPECT_TRUE(svc.pauses.empty()) << c.body << ": a refused body must not pause";
    }
    svc.pauses.clear();
  }
}

TEST(ControlRoutes, RefusedChangesAnswer400WithTheServicesText) {
  ControlService svc;
  {
    std::lock_guard g(svc.mu);
    svc.change_error = Errorf("config.toml: permission denied");
  }
  LiveServer srv(New(svc));
  // The same failure must surface as 400 with its text on pause, resume and tracking alike.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/recording/pause", R"({"minutes": 5})"},
           {"/api/recording/resume", ""},
           {"/api/tracking", R"({"enabled": true})"}}) {
    auto res = srv.Do("POST", path, {}, body);
    EXPECT_EQ(res.status, 400) << path;
    EXPECT_EQ(ErrorOf(res), "config.toml: permission denied") << path;
  }
  // SetTracking failed before UpdateConfig, so the flag stays at its default of off.
  EXPECT_FALSE(svc.TrackingEnabled());

  {
    std::lock_guard g(svc.mu);
    svc.change_error.reset();
  }
  // With the error cleared, resume succeeds and reports a state that is not paused.
  auto res = srv.Do("POST", "/api/recording/resume");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(BodyOf(res)["paused"], false);
}

TEST(ControlRoutes, TrackingSwitchesAndAnswersTheFlagReadAfresh) {
  struct Case {
    std::string body;
    int status;
    std::optional<bool> asked;
    bool tracking;  // the live flag afterwards
  };
  // Cases share one server, so the flag carries over from one case to the next. A refused body
  // leaves it as the previous case set it. An empty body and {} both decode to enabled false and
  // switch tracking off.
  const std::vector<Case> cases = {
      {R"({"enabled": true})", 200, true, true},
      {R"({"enabled": true, "interval_secs": 5})", 400, std::nullopt, true},
      {R"({"enabled": "no"})", 400, std::nullopt, true},
      {"", 200, false, false},
      {R"({"enabled": true})", 200, true, true},
      {"{}", 200, false, false},
  };
  ControlService svc;
  LiveServer srv(New(svc));
  for (const auto& c : cases) {
    auto res = srv.Do("POST", "/api/tracking", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(res), Json({{"tracking", c.tracking}})) << c.body;
    } else {
      EXPECT_TRUE(StartsWith(ErrorOf(res), "invalid JSON body: ")) << ErrorOf(res);
    }
    EXPECT_EQ(svc.TrackingEnabled(), c.tracking) << c.body;
    std::lock_guard g(svc.mu);
    // asked is the value SetTracking last received in this case, or none when the body was refused
    // before the call.
    EXPECT_EQ(svc.trackings.empty() ? std::nullopt : std::optional<bool>(svc.trackings.back()),
              c.asked)
        << c.body;
    svc.trackings.clear();
  }
}

TEST(ControlRoutes, StatusRoutesAnswerTheServicesRecords) {
  FakeService svc;
  svc.recording.Paused = true;
  svc.recording.IdleSecs = 300;
  svc.ocr = {
      .Enabled = true, .Engine = "tesseract", .Available = false, .Detail = "tesseract not found"};
  LiveServer srv(New(svc));

  auto rec = srv.Do("GET", "/api/recording");
  EXPECT_EQ(rec.status, 200);
  // The recording answer is the service's record serialized by recording::ToJSON, unchanged.
  EXPECT_EQ(BodyOf(rec), Json::parse(recording::ToJSON(svc.recording).dump()));
  EXPECT_EQ(BodyOf(rec)["paused"], true);

  auto ocr = srv.Do("GET", "/api/ai/ocr");
  EXPECT_EQ(ocr.status, 200);
  EXPECT_EQ(BodyOf(ocr), Json::parse(R"({"enabled": true, "engine": "tesseract", "available": false,
                                         "detail": "tesseract not found"})"));
}

TEST(ControlRoutes, UpdateRoutesAnswer404WithoutAnUpdater) {
  FakeService svc;
  LiveServer srv(New(svc));
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/update"},
                                                        {"POST", "/api/update/check"},
                                                        {"POST", "/api/update/download"},
                                                        {"POST", "/api/update/install"}}) {
    auto res = srv.Do(method, path);
    EXPECT_EQ(res.status, 404) << method << " " << path;
    EXPECT_EQ(ErrorOf(res), "updates are not available here") << method << " " << path;
  }
  // With no route for PUT on this path, the answer is the generic unknown-endpoint error and not
  // the updater's 404 text.
  auto wrong = srv.Do("PUT", "/api/update");
  EXPECT_EQ(ErrorOf(wrong), "no such endpoint: PUT /api/update")
      << "the method still selects the route";
}

// A tracker that updates itself: each operation answers the status it was
// given and records that it was asked.
class UpdaterService : public FakeService, public Updater {
 public:
  std::mutex mu;
  // Guarded by mu:
  update::Status status;
  // Only download and install can be refused; check and status always answer the status.
  std::optional<Error> refusal;  // of download and install
  std::vector<std::string> asked;

  update::Status CheckUpdate(const Context&) override { return answer("check"); }
  std::pair<update::Status, qor::Status> DownloadUpdate() override {
    return answerOrRefuse("download");
  }
  std::pair<update::Status, qor::Status> InstallUpdate() override {
    return answerOrRefuse("install");
  }
  update::Status UpdateStatus() override { return answer("status"); }

 private:
  update::Status answer(std::string op) {
    std::lock_guard g(mu);
    asked.push_back(std::move(op));
    return status;
  }
  std::pair<update::Status, qor::Status> answerOrRefuse(std::string op) {
    std::lock_guard g(mu);
    asked.push_back(std::move(op));
    // A refusal still returns the status, but the route then answers with the error text alone.
    if (refusal) return {status, Fail(*refusal)};
    return {status, OK()};
  }
};

TEST(ControlRoutes, UpdateRoutesMapTheUpdatersAnswers) {
  update::Status st;
  st.Current = "1.2.0";
  st.State = "available";
  st.Error = "update: GET /latest: 502 Bad Gateway";
  st.Kind = "deb";
  st.CanInstall = true;
  st.Latest = update::Release{.Version = "1.3.0",
                              .URL = "https://example.invalid/r",
                              .PublishedAt = "2026-03-01T10:00:00Z"};
  // Every field of the status is serialized, and signed appears as false even though it is never
  // set here.
  const Json status_json = Json::parse(R"({"current": "1.2.0", "state": "available",
      "latest": {"version": "1.3.0", "url": "https://example.invalid/r", "published_at": "2026-03-01T10:00:00Z"},
      "error": "update: GET /latest: 502 Bad Gateway", "kind": "deb", "can_install": true, "signed": false})");
  struct Case {
    std::string method, path;
    std::optional<Error> refusal;
    int status;
    std::string op;
    std::string error;  // empty: the status is the answer
  };
  // Download answers 202 and every other successful operation 200. A refused download or install
  // answers 409 with the refusal's text.
  const std::vector<Case> cases = {
      {"GET", "/api/update", std::nullopt, 200, "status", ""},
      {"POST", "/api/update/check", std::nullopt, 200, "check", ""},
      {"POST", "/api/update/download", std::nullopt, 202, "download", ""},
      {"POST", "/api/update/download", Errorf("there is no update to install here"), 409,
       "download", "there is no update to install here"},
      {"POST", "/api/update/install", std::nullopt, 200, "install", ""},
      {"POST", "/api/update/install", Errorf("updates are installed from the desktop app"), 409,
       "install", "updates are installed from the desktop app"},
  };
  for (const auto& c : cases) {
    UpdaterService svc;
    {
      std::lock_guard g(svc.mu);
      svc.status = st;
      svc.refusal = c.refusal;
    }
    LiveServer srv(New(svc));
    auto res = srv.Do(c.method, c.path);
    const std::string name = c.method + " " + c.path + (c.refusal ? " refused" : "");
    EXPECT_EQ(res.status, c.status) << name << ": " << res.body;
    if (c.error.empty()) {
      EXPECT_EQ(BodyOf(res), status_json) << name;
    } else {
      EXPECT_EQ(BodyOf(res), Json({{"error", c.error}})) << name;
    }
    std::lock_guard g(svc.mu);
    EXPECT_EQ(svc.asked, std::vector<std::string>{c.op}) << name << ": exactly one operation";
  }
}

// A tracker that a host gave a start-at-login entry (or pretends to).
class AutostartService : public FakeService, public Autostarter {
 public:
  std::mutex mu;
  // Guarded by mu:
  bool on = false;
  bool available = true;
  std::optional<Error> status_error;
  std::optional<Error> change_error;
  std::vector<bool> asked;

  Result<api::AutostartStatus> AutostartStatus() override {
    std::lock_guard g(mu);
    if (status_error) return Fail(*status_error);
    return api::AutostartStatus{available, on};
  }
  AutostartChange SetAutostart(bool enable) override {
    std::lock_guard g(mu);
    asked.push_back(enable);
    // A failure reports whether an entry exists and leaves enabled false. The route chooses 500 or
    // 409 from that.
    if (change_error) return {{available, false}, Fail(*change_error)};
    on = enable;
    // A successful change reports the entry as available, whatever available was set to.
    return {{true, on}, OK()};
  }
};

TEST(ControlRoutes, AutostartWithoutTheAbilityIsUnavailable) {
  FakeService svc;
  LiveServer srv(New(svc));
  auto get = srv.Do("GET", "/api/autostart");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(BodyOf(get), Json::parse(R"({"available": false, "enabled": false})"));

  auto missing = srv.Do("PUT", "/api/autostart", {}, "{}");
  // The body is decoded before the service's abilities are looked at, so a missing flag answers
  // 400 even without an Autostarter.
  EXPECT_EQ(missing.status, 400) << "the body is checked before the ability";
  EXPECT_EQ(ErrorOf(missing), "\"enabled\" is required");

  auto put = srv.Do("PUT", "/api/autostart", {}, R"({"enabled": true})");
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(ErrorOf(put), "autostart is only available in the desktop app");
}

TEST(ControlRoutes, AutostartChangesThroughTheAbility) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<Error> change_error;
    bool available;
    int status;
    std::string answer;  // the JSON body, or the error text
    std::optional<bool> asked;
  };
  // Unknown keys are ignored by this route, unlike the pause and tracking routes. Null or a
  // missing enabled is refused before the service is asked. The last two cases differ only in
  // available, which turns the same kind of failure into 500 or 409.
  const std::vector<Case> cases = {
      {"on, unknown keys ignored", R"({"enabled": true, "extra": 1})", std::nullopt, true, 200,
       R"({"available": true, "enabled": true})", true},
      {"off", R"({"enabled": false})", std::nullopt, true, 200,
       R"({"available": true, "enabled": false})", false},
      {"empty body", "", std::nullopt, true, 400, "\"enabled\" is required", std::nullopt},
      {"null", R"({"enabled": null})", std::nullopt, true, 400, "\"enabled\" is required",
       std::nullopt},
      {"only other keys", R"({"on": true})", std::nullopt, true, 400, "\"enabled\" is required",
       std::nullopt},
      {"failed while available", R"({"enabled": true})",
       Errorf("write plist: read-only file system"), true, 500,
       "write plist: read-only file system", true},
      {"no entry", R"({"enabled": true})", Errorf("autostart is only available in the desktop app"),
       false, 409, "autostart is only available in the desktop app", true},
  };
  for (const auto& c : cases) {
    AutostartService svc;
    {
      std::lock_guard g(svc.mu);
      svc.change_error = c.change_error;
      svc.available = c.available;
    }
    LiveServer srv(New(svc));
    auto res = srv.Do("PUT", "/api/autostart", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(res), Json::parse(c.answer)) << c.name;
    } else {
      EXPECT_EQ(ErrorOf(res), c.answer) << c.name;
    }
    std::lock_guard g(svc.mu);
    // asked is the value SetAutostart last received, or none when the route refused the body
    // first.
    EXPECT_EQ(svc.asked.empty() ? std::nullopt : std::optional<bool>(svc.asked.back()), c.asked)
        << c.name;
  }

  AutostartService svc;
  LiveServer srv(New(svc));
  // After a successful change, GET reads the new state back through AutostartStatus.
  ASSERT_EQ(srv.Do("PUT", "/api/autostart", {}, R"({"enabled": true})").status, 200);
  EXPECT_EQ(BodyOf(srv.Do("GET", "/api/autostart")),
            Json::parse(R"({"available": true, "enabled": true})"));
  {
    std::lock_guard g(svc.mu);
    // A failure to read the state answers 500 with the service's text.
    svc.status_error = Errorf("read plist: permission denied");
  }
  auto get = srv.Do("GET", "/api/autostart");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(ErrorOf(get), "read plist: permission denied");
}

TEST(ControlRoutes, GnomeExtensionIsNeverNeededAndInstallsIntoTheUsersFolder) {
  testutil::TempDir dir;
  // The extension folder is derived from XDG_DATA_HOME, so pointing it at a temporary directory
  // isolates the install.
  ScopedEnv data("XDG_DATA_HOME", dir.path());
  // No gsettings and no session bus: the answers depend only on the folder.
  ScopedEnv path("PATH", dir.path() + "/no-bin");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus");
  FakeService svc;
  LiveServer srv(New(svc));
  const std::string ext_dir = dir.path() + "/gnome-shell/extensions/tracker@qorvane.dev";

  auto before = srv.Do("GET", "/api/window/gnome-extension");
  EXPECT_EQ(before.status, 200);
  Json got = BodyOf(before);
  // The raw text is checked because needed must come first, followed by the extension's own
  // members.
  EXPECT_TRUE(StartsWith(before.body, R"({"needed":false,"dir":)"))
      << "needed leads, then the extension's members";
  EXPECT_EQ(got, Json::parse(
                     R"({"needed": false, "dir": ")" + ext_dir +
                     R"(", "installed": false, "current": false, "enabled": false, "running": false,
                                "note": "not installed: run `qor gnome-extension install`"})"));

  auto install = srv.Do("POST", "/api/window/gnome-extension");
  EXPECT_EQ(install.status, 200) << install.body;
  got = BodyOf(install);
  EXPECT_EQ(got["needed"], false);
  EXPECT_EQ(got["installed"], true);
  EXPECT_EQ(got["current"], true);
  // Installing writes the extension's files into the user's folder, and the answer reports them as
  // installed and current.
  EXPECT_TRUE(FileExists(ext_dir + "/extension.js"));
  EXPECT_TRUE(StartsWith(got.value("note", ""), "installed, but not enabled: ")) << got.dump();

  // With both variables empty, no folder can be derived, so both methods fail with the same 500
  // text.
  ScopedEnv no_data("XDG_DATA_HOME", "");
  ScopedEnv no_home("HOME", "");
  for (const std::string method : {"GET", "POST"}) {
    auto failed = srv.Do(method, "/api/window/gnome-extension");
    EXPECT_EQ(failed.status, 500) << method;
    EXPECT_EQ(ErrorOf(failed), "$HOME is not defined") << method;
  }
}

// An observation the store accepts.
model::Observation Obs(int i) {
  model::Observation o;
  o.TS = *Time::FromUnix(1714555800 + i, 0);
  o.Host = "mac-1";
  o.Source = "window";
  o.Kind = "focus";
  o.App = "Editor";
  o.Title = "file " + std::to_string(i);
  return o;
}

TEST(ControlRoutes, ClickHouseExportRunsOneCopyOnlyWhenSwitchedOn) {
  chtest::Layer fake("");
  // The fault hook answers 200 to every request, so each copy to the fake server succeeds.
  fake.SetFault([](size_t, const chtest::LoggedRequest&, http::Response& res) {
    res.status = 200;
    return true;
  });
  FakeService svc;
  for (int i = 0; i < 3; ++i) {
    model::Observation o = Obs(i);
    ASSERT_TRUE(svc.Store().InsertObservation(Context::Background(), o).has_value());
  }
  config::Config cfg = config::Defaults();
  cfg.Sinks.ClickHouse.URL = fake.URL();
  svc.SetLive(cfg);
  LiveServer srv(New(svc));

  // The route checks the enabled switch before touching the exporter, so no request reaches the
  // server.
  auto off = srv.Do("POST", "/api/sinks/clickhouse/export");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(ErrorOf(off), "the copy to ClickHouse is switched off");
  EXPECT_TRUE(fake.Requests().empty()) << "nothing is copied while switched off";
  Json status = BodyOf(srv.Do("GET", "/api/sinks/clickhouse"));
  EXPECT_EQ(
      status,
      Json::parse(R"({"enabled": false, "observations": 0, "classifications": 0, "pending": 0})"));

  // Switching on only needs a new live configuration; the exporter reads it on the next copy.
  cfg.Sinks.ClickHouse.Enabled = true;
  svc.SetLive(cfg);
  auto on = srv.Do("POST", "/api/sinks/clickhouse/export");
  EXPECT_EQ(on.status, 200);
  status = BodyOf(on);
  EXPECT_EQ(status["enabled"], true);
  // The answer is the exporter's status after the copy, which already counts all three rows.
  EXPECT_EQ(status["observations"], 3) << "the copy ran before the answer";
  EXPECT_EQ(status["pending"], 0);
  EXPECT_TRUE(status.contains("last_ok")) << status.dump();
  EXPECT_FALSE(status.contains("error")) << status.dump();
  EXPECT_EQ(BodyOf(srv.Do("GET", "/api/sinks/clickhouse")), status);

  // A server that is not there: the failure is in the status, not the code.
  int gone_port = 0;
  {
    // Listening on port 0 obtains a free port. The listener closes when the scope ends, so nothing
    // listens on that port afterwards.
    auto gone = http::ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(gone.has_value());
    gone_port = gone->Port();
  }
  cfg.Sinks.ClickHouse.URL = "http://127.0.0.1:" + std::to_string(gone_port);
  svc.SetLive(cfg);
  auto failed = srv.Do("POST", "/api/sinks/clickhouse/export");
  // An unreachable server still answers 200, because the failure is kept in the exporter's status
  // and returned as the answer.
  EXPECT_EQ(failed.status, 200);
  Json after = BodyOf(failed);
  EXPECT_FALSE(after.value("error", "").empty()) << after.dump();
  EXPECT_EQ(after["last_ok"], status["last_ok"]) << "a failure leaves last_ok alone";
}

}  // namespace
}  // namespace qor::api

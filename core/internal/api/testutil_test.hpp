// Shared by the package's tests: a Service over a real store in a temporary
// folder with an in-memory live configuration, and a server on 127.0.0.1
// port 0.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/ai/manager.hpp"
#include "internal/api/api.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/http/client.hpp"
#include "internal/http/server.hpp"
#include "internal/rules/rules.hpp"
#include "internal/sink/clickhouse/clickhouse.hpp"
#include "internal/store/store.hpp"
#include "testing/temp_dir.hpp"

namespace qor::api::testing {

using TempDir = testutil::TempDir;

// Stands in for the service in the api tests: it owns a temporary folder holding a real store,
// rules file, AI manager and ClickHouse exporter, while the public fields below are the answers
// the tests set for the matching overrides.
class FakeService : public Service {
 public:
  // rules_ can be built from the folder here because dir_ is declared before it and so exists
  // first.
  FakeService() : rules_(dir_.path() + "/rules.toml") {
    // The database file lies in this object's temporary folder, so each FakeService starts from
    // its own empty store.
    auto s = store::Open(Context::Background(), dir_.path() + "/qor.db", false);
    EXPECT_TRUE(s.has_value()) << ErrText(s);
    store_ = std::move(*s);
    live_ = config::Defaults();
    // The manager is given a configuration whose AI provider is "off", while live_ keeps the plain
    // defaults.
    config::Config off = config::Defaults();
    off.AI.Provider = "off";
    auto m = ai::NewManager({.Config = dir_.path() + "/config", .Data = dir_.path()}, log::Logger::Discard(), off,
                            {.Hardware = engine::Hardware{.OS = "linux", .Arch = "amd64"}});
    EXPECT_TRUE(m.has_value()) << ErrText(m);
    if (m) ai_ = std::move(*m);
    // The exporter reads its ClickHouse settings through Config() each time the lambda runs, so it
    // sees later SetLive and UpdateConfig changes.
    exporter_ = clickhouse::New(
        *store_, [this] { return Config().Sinks.ClickHouse; }, dir_.path() + "/sinks/clickhouse.json",
        "test-host", log::Logger::Discard());
  }

  // Runs inside UpdateConfig before the change, under the update lock, on
  // the live configuration (another writer that got there first).
  std::function<void(config::Config&)> before_change;
  // Returned as they stand by Connectors, Version, RecordingStatus, Doctor and OCRStatus.
  std::vector<ConnectorInfo> connector_list;
  std::string version = "1.2.3";
  recording::RecordingState recording;
  doctor::Report doctor_report;
  ocr::Status ocr;

  // Replaces the live configuration outright, without counting as an update or running
  // before_change.
  void SetLive(config::Config cfg) {
    std::lock_guard g(mu_);
    live_ = std::move(cfg);
  }
  // Counts every UpdateConfig call, including those whose change or validation failed, since the
  // count rises before either runs.
  int updates() {
    std::lock_guard g(mu_);
    return updates_;
  }

  // Before the server starts: routes read it from their threads.
  void SetAI(std::unique_ptr<ai::Manager> m) { ai_ = std::move(m); }

  ai::Manager& AI() override { return *ai_; }
  // Capture, Ingest, Pause, ReadScreenshot, Resume and SetTracking always fail with the same
  // message.
  Result<pipeline::IngestResult> Capture(const Context&, bool) override { return Fail("not in these tests"); }
  clickhouse::Exporter& ClickHouse() override { return *exporter_; }
  // Gives a copy taken under the lock, so a caller's edits do not reach live_.
  config::Config Config() override {
    std::lock_guard g(mu_);
    return live_.Clone();
  }
  std::vector<ConnectorInfo> Connectors() override { return connector_list; }
  std::string DataDir() override { return dir_.path(); }
  doctor::Report Doctor(const Context&) override { return doctor_report; }
  Result<pipeline::IngestResult> Ingest(const Context&, model::Observation) override {
    return Fail("not in these tests");
  }
  ocr::Status OCRStatus(const Context&) override { return ocr; }
  Result<recording::RecordingState> Pause(Duration) override { return Fail("not in these tests"); }
  Result<Screenshot> ReadScreenshot(const std::string&) override { return Fail("not in these tests"); }
  recording::RecordingState RecordingStatus(const Context&) override { return recording; }
  Result<recording::RecordingState> Resume() override { return Fail("not in these tests"); }
  rules::Watcher& Rules() override { return rules_; }
  Result<config::Config> SetTracking(bool) override { return Fail("not in these tests"); }
  std::string ShotsDir() override { return dir_.path() + "/shots"; }
  store::Store& Store() override { return *store_; }
  // Tracking is on only when a "window" connector exists and is enabled; a missing entry means
  // off.
  bool TrackingEnabled() override {
    std::lock_guard g(mu_);
    auto it = live_.Connectors.find("window");
    return it != live_.Connectors.end() && it->second.Enabled;
  }
  // The change works on a clone that replaces live_ only after both the change and Validate
  // succeed, so a failing change leaves live_ as it was.
  Result<config::Config> UpdateConfig(const ConfigChange& change) override {
    std::lock_guard g(mu_);
    ++updates_;
    // The hook edits live_ itself, so its edits stay even when the change then fails, and the
    // change sees them through the clone.
    if (before_change) before_change(live_);
    config::Config next = live_.Clone();
    QOR_RETURN_IF_ERROR(change(next));
    QOR_RETURN_IF_ERROR(next.Validate());
    live_ = next;
    return next;
  }
  std::string Version() override { return version; }

 private:
  // Declared first, so it is built before and destroyed after every member that uses its path.
  TempDir dir_;
  rules::Watcher rules_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<ai::Manager> ai_;
  // Before the store in destruction: it reads the store.
  std::unique_ptr<clickhouse::Exporter> exporter_;
  // Guards live_ and updates_.
  std::mutex mu_;
  config::Config live_;
  int updates_ = 0;
};

// A server on a free loopback port running handler.
struct LiveServer {
  // Port 0 lets the system choose a free port; it is read before make runs, so the handler can
  // know its own address.
  explicit LiveServer(std::function<http::Handler(int port)> make, http::ServerOptions o = {}) {
    auto l = http::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << ErrText(l);
    port = l->Port();
    server = std::make_unique<http::Server>(make(port), o);
    EXPECT_TRUE(server->Serve(std::move(*l)).has_value());
  }
  // Wraps a fixed handler in a maker that ignores the port.
  explicit LiveServer(http::Handler h, http::ServerOptions o = {})
      : LiveServer([h](int) { return h; }, o) {}
  // make may also set the server's options (a head filter).
  explicit LiveServer(std::function<http::Handler(int port, http::ServerOptions& options)> make,
                      http::ServerOptions o = {}) {
    auto l = http::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << ErrText(l);
    port = l->Port();
    // make gets o by reference, so options it sets are the ones the server is built with.
    http::Handler h = make(port, o);
    server = std::make_unique<http::Server>(std::move(h), o);
    EXPECT_TRUE(server->Serve(std::move(*l)).has_value());
  }

  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  http::Response Do(std::string method, std::string_view path, http::Headers headers = {},
                    std::string body = "") const {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = Url(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    // Sent with the background context; a failed request is recorded as a test failure and an
    // empty Response is returned.
    auto res = client.Do(Context::Background(), req);
    EXPECT_TRUE(res.has_value()) << ErrText(res);
    return res ? *res : http::Response{};
  }

  std::unique_ptr<http::Server> server;
  http::Client client;
  int port = 0;
};

// The "error" member of a JSON error answer.
inline std::string ErrorOf(const http::Response& res) {
  // A body that is not JSON, not an object or lacks "error" gives a marked text carrying the raw
  // body, so an assertion shows what came back.
  auto v = ParseJSON(res.body);
  if (!v || !v->is_object() || !v->contains("error")) return "<not an error body: " + res.body + ">";
  return (*v)["error"].get<std::string>();
}

}  // namespace qor::api::testing

// The control routes over a real runtime, as the control socket serves
// them: what the runtime answers where a host would add abilities.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "runtime/fakes_test.hpp"
#include "runtime/runtime.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qor::runtime {
namespace {

using fakes::NoIdle;
using fakes::PluggedIn;

TEST(RuntimeRoutes, ControlRoutesOfATrackerWithoutHostAbilities) {
  setenv("QOR_KEYCHAIN", "off", 1);
  testutil::TempDir dir("qor-rt-control");
  RuntimeOptions o;
  o.Dirs = paths::Dirs{dir.Join("config"), dir.Join("data")};
  o.Connectors = std::vector<std::shared_ptr<connector::Connector>>{};
  o.Idle = std::make_shared<NoIdle>();
  o.Power = std::make_shared<PluggedIn>();
  auto r = Runtime::New(o);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  Runtime& rt = **r;

  http::Handler h = rt.Handler();
  auto call = [&](std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    req.body = std::move(body);
    req.context = Context::Background();
    http::Response res;
    h(req, res);
    auto v = ParseJSON(res.body);
    EXPECT_TRUE(v.has_value()) << res.body;
    return std::make_pair(res.status, v ? *v : Json());
  };

  auto [cap_status, cap] = call("POST", "/api/capture");
  EXPECT_EQ(cap_status, 422);
  EXPECT_EQ(cap["error"], "no connector can capture on demand");

  const Time asked = Time::Now();
  auto [pause_status, paused] = call("POST", "/api/recording/pause", R"({"minutes": 10080})");
  EXPECT_EQ(pause_status, 200) << paused.dump();
  EXPECT_EQ(paused["paused"], true);
  EXPECT_TRUE(paused.contains("paused_until")) << paused.dump();
  auto until = rt.Config().Recording.PausedUntil;
  ASSERT_TRUE(until.has_value());
  const Time week = asked.Add(std::chrono::minutes(10080));
  EXPECT_LE(week.Add(-std::chrono::seconds(1)).UnixMilli(), until->UnixMilli())
      << "a week from the request";
  EXPECT_GE(week.Add(std::chrono::seconds(60)).UnixMilli(), until->UnixMilli());
  EXPECT_EQ(call("GET", "/api/recording").second["paused"], true);
  auto [resume_status, resumed] = call("POST", "/api/recording/resume");
  EXPECT_EQ(resume_status, 200);
  EXPECT_EQ(resumed["paused"], false);
  EXPECT_FALSE(rt.Config().Recording.Paused);

  EXPECT_EQ(call("GET", "/api/autostart"),
            std::make_pair(200, Json::parse(R"({"available": false, "enabled": false})")));
  auto [put_status, put] = call("PUT", "/api/autostart", R"({"enabled": true})");
  EXPECT_EQ(put_status, 409);
  EXPECT_EQ(put["error"], "autostart is only available in the desktop app");
  // Every runtime has an update manager; without an install hook it offers
  // nothing to install.
  Json idle = Json::parse(R"({"current": "", "state": "idle", "can_install": false})");
  idle["signed"] = update::Client().Signed();  // whether this build has a release key
  EXPECT_EQ(call("GET", "/api/update"), std::make_pair(200, idle));
  EXPECT_EQ(call("POST", "/api/update/download"),
            std::make_pair(409, Json::parse(R"({"error": "there is no update to install here"})")));
  EXPECT_EQ(call("POST", "/api/update/install"),
            std::make_pair(
                409, Json::parse(R"({"error": "updates are installed from the desktop app"})")));

  auto [export_status, exported] = call("POST", "/api/sinks/clickhouse/export");
  EXPECT_EQ(export_status, 409);
  EXPECT_EQ(exported["error"], "the copy to ClickHouse is switched off");
  auto [ch_status, ch] = call("GET", "/api/sinks/clickhouse");
  EXPECT_EQ(ch_status, 200);
  EXPECT_EQ(ch["enabled"], false);
  EXPECT_EQ(ch["pending"], 0);

  auto [ocr_status, ocr] = call("GET", "/api/ai/ocr");
  EXPECT_EQ(ocr_status, 200);
  EXPECT_EQ(ocr["enabled"], rt.Config().AI.OCR.Enabled) << "the live ai.ocr settings";
  EXPECT_TRUE(ocr.contains("engine")) << ocr.dump();

  auto [ai_status, ai] = call("GET", "/api/ai/status");
  EXPECT_EQ(ai_status, 200);
  EXPECT_EQ(ai["provider"], rt.Config().AI.Provider);
  ASSERT_TRUE(rt.Close());
}

TEST(RuntimeRoutes, StartAtLoginFollowsTheHostsEntry) {
  setenv("QOR_KEYCHAIN", "off", 1);
  testutil::TempDir dir("qor-rt-autostart");
  testutil::ScopedEnv home("HOME", dir.Join("home"));
  RuntimeOptions o;
  o.Dirs = paths::Dirs{dir.Join("config"), dir.Join("data")};
  o.Connectors = std::vector<std::shared_ptr<connector::Connector>>{};
  o.Idle = std::make_shared<NoIdle>();
  o.Power = std::make_shared<PluggedIn>();
  o.Autostart = runtime::Autostart{
      .ID = "dev.qorvane.test", .Name = "Test", .Exec = {"/opt/qor/qor", "serve"}};
  auto r = Runtime::New(o);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  Runtime& rt = **r;
  http::Handler h = rt.Handler();
  auto call = [&](std::string method, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    req.path = "/api/autostart";
    req.target = req.path;
    req.body = std::move(body);
    req.context = Context::Background();
    http::Response res;
    h(req, res);
    auto v = ParseJSON(res.body);
    EXPECT_TRUE(v.has_value()) << res.body;
    return std::make_pair(res.status, v ? *v : Json());
  };
  const std::string plist = dir.Join("home/Library/LaunchAgents/dev.qorvane.test.plist");
#ifndef __APPLE__
  // Only launchd reads the agent file: elsewhere the entry changes nothing.
  EXPECT_EQ(call("GET"), std::make_pair(200, Json::parse(R"({"available": false, "enabled": false})")));
  auto [refused_status, refused] = call("PUT", R"({"enabled": true})");
  EXPECT_EQ(refused_status, 409) << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "autostart is only available on macOS");
  EXPECT_FALSE(FileExists(plist));
  EXPECT_FALSE(FileExists(dir.Join("home/Library"))) << "no folder made either";
  ASSERT_TRUE(rt.Close());
  return;
#endif

  EXPECT_EQ(call("GET"),
            std::make_pair(200, Json::parse(R"({"available": true, "enabled": false})")));
  EXPECT_EQ(call("PUT", R"({"enabled": true})"),
            std::make_pair(200, Json::parse(R"({"available": true, "enabled": true})")));
  EXPECT_TRUE(FileExists(plist));
  EXPECT_EQ(call("GET"),
            std::make_pair(200, Json::parse(R"({"available": true, "enabled": true})")));
  EXPECT_EQ(call("PUT", R"({"enabled": false})"),
            std::make_pair(200, Json::parse(R"({"available": true, "enabled": false})")));
  EXPECT_FALSE(FileExists(plist));

  // The folder cannot be made: the change fails while start at login is
  // available, which the route answers with 500.
  std::filesystem::remove_all(dir.Join("home/Library/LaunchAgents"));
  ASSERT_TRUE(WriteFile(dir.Join("home/Library/LaunchAgents"), "", 0600))
      << "a file where the folder should be";
  auto [status, failed] = call("PUT", R"({"enabled": true})");
  EXPECT_EQ(status, 500) << failed.dump();
  EXPECT_FALSE(failed.value("error", "").empty()) << failed.dump();
  ASSERT_TRUE(rt.Close());
}

}  // namespace
}  // namespace qor::runtime

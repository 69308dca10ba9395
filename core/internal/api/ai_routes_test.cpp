/*
 * Tests the AI routes through a live server over a fake service. With the provider off, status
 * reports off, install is refused and cancel does no harm. A test classification answers 200 for
 * any accepted body, and 400 for bad base64 or a bad JSON body. A fixture serves the engine
 * catalogue from a local file server whose model download hangs, so an installation keeps running
 * long enough to check a second install and a cancel.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/ai/engine/installer_testutil.hpp"
#include "internal/ai/manager.hpp"
#include "internal/api/api.hpp"
#include "internal/api/testutil_test.hpp"
#include "internal/base/text.hpp"
#include "testing/scoped_env.hpp"

namespace qor::api {
namespace {

using testing::ErrorOf;
using testing::FakeService;
using testing::LiveServer;

// A body that does not parse fails the test but returns an empty Json, so the remaining checks
// still run.
Json BodyOf(const http::Response& res) {
  auto v = ParseJSON(res.body);
  EXPECT_TRUE(v.has_value()) << res.body;
  return v ? *v : Json();
}

// Polls every 5ms for up to 60 seconds and returns false once that time is up.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(AIRoutes, AnAIThatIsOffAnswersItsStateAndRefusesToInstall) {
  FakeService svc;  // ai.provider = "off"
  LiveServer srv(New(svc));

  auto status = srv.Do("GET", "/api/ai/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(BodyOf(status)["provider"], "off");
  EXPECT_EQ(BodyOf(status)["state"], "off");

  auto install = srv.Do("POST", "/api/ai/install");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(ErrorOf(install),
            R"(the built-in engine is only used when ai.provider = "bundled" (it is "off"))");

  auto cancel = srv.Do("POST", "/api/ai/install/cancel");
  EXPECT_EQ(cancel.status, 200) << "nothing to cancel is no error";
  EXPECT_EQ(BodyOf(cancel)["state"], "off");
}

TEST(AIRoutes, TestAnswers200WithTheOutcomeAndRefusesBadBase64) {
  const std::string bad = "image_base64 is not valid base64";
  struct Case {
    std::string body;
    int status;
    std::string error;  // the error answer, or its beginning
  };
  // Only an exact standard base64 text is accepted: a length that is not a multiple of four, a
  // trailing newline or the '-' and '_' alphabet is refused, and a wrong type or unknown field
  // fails JSON decoding.
  const std::vector<Case> cases = {
      {"", 200, ""},
      {"{}", 200, ""},
      {R"({"image_base64": ""})", 200, ""},
      {R"({"image_base64": "/9j/4AAQ"})", 200, ""},
      {R"({"image_base64": "%%%"})", 400, bad},
      {R"({"image_base64": "/9j/4AA"})", 400, bad},
      {R"({"image_base64": "/9j/4AAQ\n"})", 400, bad},
      {R"({"image_base64": "_9j-4AAQ"})", 400, bad},
      {R"({"image_base64": 5})", 400, "invalid JSON body: "},
      {R"({"image": "/9j/4AAQ"})", 400, "invalid JSON body: "},
  };
  // With the provider off, every accepted body yields ok false with ErrOff's message.
  FakeService svc;  // ai.provider = "off": every test classification fails
  LiveServer srv(New(svc));
  for (const auto& c : cases) {
    auto res = srv.Do("POST", "/api/ai/test", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    if (c.status != 200) {
      // The base64 message is compared whole, JSON errors only by their prefix because the rest
      // depends on the parser.
      EXPECT_TRUE(c.error == bad ? ErrorOf(res) == bad : StartsWith(ErrorOf(res), c.error))
          << c.body << " -> " << ErrorOf(res);
      continue;
    }
    EXPECT_TRUE(StartsWith(res.body, R"({"ok":false,"error":)")) << res.body;
    Json got = BodyOf(res);
    EXPECT_EQ(got["error"], ai::ErrOff.Message()) << c.body;
    ASSERT_TRUE(got.contains("result")) << "the result is always there";
    EXPECT_EQ(got["result"]["category"], "") << c.body;
    EXPECT_TRUE(got["result"].contains("latency_ms")) << got.dump();
  }
}

// The built-in engine's small catalogue on a local file server, with a
// download that hangs so that an installation keeps running.
struct AIInstallRoutes : engine::testfix::Fixture {
  // Points the engine mirror and the hub endpoint at the local server; the ScopedEnv members keep
  // those settings for the whole test.
  void SetUp() override {
    Fixture::SetUp();
    mirror.emplace("QOR_ENGINE_MIRROR", srv_->URL("/engine"));
    hub.emplace("HF_ENDPOINT", srv_->URL("/hub"));
  }
  std::optional<testutil::ScopedEnv> mirror, hub;
  testutil::TempDir dir{"qor-api-ai"};
};

TEST_F(AIInstallRoutes, ASecondInstallWhileOneRunsAnswers200WithTheRunningOne) {
  const engine::Model& small = M("small");
  // The hanging model download keeps the installation from finishing on its own.
  srv_->Put(ModelPath(small, small.GGUF), bodies_[small.GGUF.SHA256], {.Hang = true});
  config::Config cfg = config::Defaults();
  cfg.AI.Provider = "bundled";
  cfg.AI.Bundled.Engine = "cpu";
  cfg.AI.Bundled.Model = "small";
  auto m = ai::NewManager({.Config = dir.Join("config"), .Data = dir.Join("data")}, {}, cfg,
                          {.Hardware = engine::testfix::Machine(), .Catalog = cat_});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // Taken before the move so the test can poll the same manager the service uses.
  ai::Manager& manager = **m;
  FakeService svc;
  svc.SetAI(std::move(*m));
  LiveServer srv(New(svc));

  auto first = srv.Do("POST", "/api/ai/install");
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(BodyOf(first)["install"]["running"], true) << first.body;

  auto second = srv.Do("POST", "/api/ai/install");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(BodyOf(second)["install"]["running"], true) << "the same installation, still running";
  EXPECT_EQ(BodyOf(srv.Do("GET", "/api/ai/status"))["install"]["running"], true);

  auto cancel = srv.Do("POST", "/api/ai/install/cancel");
  EXPECT_EQ(cancel.status, 200);
  // Cancel answers before the installation has stopped, so the test polls until it no longer runs.
  ASSERT_TRUE(Eventually([&] { return !manager.InstallStatus().Running; }));
  Json after = BodyOf(srv.Do("GET", "/api/ai/status"));
  // With the download cancelled, no model is present, so the state returns to not_installed.
  EXPECT_EQ(after["state"], "not_installed") << after.dump();
}

}  // namespace
}  // namespace qor::api

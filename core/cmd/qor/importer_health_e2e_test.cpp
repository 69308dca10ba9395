// A failing importer is seen failing under the built qor serve: GET
// /api/connectors gives each running connector's last pass with its error,
// and qor doctor, asking the running tracker, names the failing ones. What
// either shows holds no secret.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "internal/http/listener.hpp"
#include "testing/procs.hpp"

namespace qor::cmd {
namespace {

using namespace std::chrono_literals;

class Health : public ServeFixture {
 protected:
  // The connector's last pass as GET /api/connectors gives it (null
  // without one).
  Json LastPass(const std::string& id) {
    http::Response res = Api("GET", "/api/connectors");
    auto body = ParseJSON(res.body);
    if (!body || !(*body)["connectors"].is_array()) return nullptr;
    for (const Json& c : (*body)["connectors"]) {
      if (c.value("id", "") == id) return c.value("last_pass", Json());
    }
    return nullptr;
  }
};

// GitHub answers its first three requests and refuses every later one with
// 401, echoing the token as some gateways do; GitLab's and ActivityWatch's
// addresses are a closed port. All three show up failing, with their errors
// and how often in a row.
TEST_F(Health, FailingImportersShowTheirLastErrorInTheAPIAndTheDoctor) {
  auto started = webapifake::FakeService::Start();
  ASSERT_TRUE(started.has_value()) << ErrText(started);
  webapifake::FakeService& fake = **started;
  const std::string secret = "ghp-e2e-SECRET-4711";
  std::atomic<int> requests{0};
  auto github = [&](webapifake::Reply ok) {
    return [&, ok](const webapifake::Logged& req) {
      if (++requests <= 3) return ok;
      return webapifake::Reply{.Status = 401,
                               .Body = R"({"message":"Bad credentials","echo":")" +
                                       req.Headers.Get("Authorization") + R"("})"};
    };
  };
  fake.Handle("GET", "/gh/user", github({.Body = R"({"login":"octo"})"}));
  fake.Handle("GET", "/gh/users/octo/events", github({.Body = "[]"}));
  auto dead = http::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(dead.has_value()) << ErrText(dead);
  const int closed_port = dead->Port();
  dead->Close();

  WriteConfig("[connectors.github]\nenabled = true\ninterval_secs = 5\n[connectors.github.options]\nurl = \"" +
              fake.URL("/gh") + "\"\ntoken = \"" + secret + "\"\n\n" +
              "[connectors.gitlab]\nenabled = true\ninterval_secs = 5\n[connectors.gitlab.options]\n"
              "url = \"http://127.0.0.1:" + std::to_string(closed_port) + "\"\ntoken = \"gl-token\"\n\n" +
              "[connectors.activitywatch]\nenabled = true\ninterval_secs = 5\n"
              "[connectors.activitywatch.options]\nurl = \"http://127.0.0.1:" + std::to_string(closed_port) + "\"\n");
  StartServe();
  if (HasFatalFailure()) return;

  bool seen_ok = false;
  Json gh;
  ASSERT_TRUE(testutil::Within(120s, [&] {
    gh = LastPass("github");
    if (gh.is_object() && gh.value("ok", false)) seen_ok = true;
    return gh.is_object() && !gh.value("ok", true) && gh.value("failures", 0) >= 2;
  })) << "GitHub's passes did not fail twice in a row; last pass: " << gh.dump() << "\nserve wrote:\n" << log_;
  EXPECT_TRUE(seen_ok) << "the passes before the token was refused went well";
  const std::string gh_error = gh.value("error", "");
  EXPECT_NE(gh_error.find("HTTP 401"), std::string::npos) << gh_error;
  EXPECT_EQ(gh_error.find(secret), std::string::npos) << gh_error;
  EXPECT_TRUE(Time::Parse(gh.value("at", "")).has_value()) << gh.dump();

  Json gl;
  ASSERT_TRUE(testutil::Within(120s, [&] {
    gl = LastPass("gitlab");
    return gl.is_object() && !gl.value("ok", true);
  })) << "GitLab's pass against a closed port did not fail; last pass: " << gl.dump();
  EXPECT_NE(gl.value("error", "").find(std::to_string(closed_port)), std::string::npos) << gl.dump();
  EXPECT_FALSE(LastPass("git").is_object()) << "a connector that does not run has no last pass";

  // ActivityWatch tells its failure in the log once, but every pass counts.
  Json aw;
  ASSERT_TRUE(testutil::Within(120s, [&] {
    aw = LastPass("activitywatch");
    return aw.is_object() && !aw.value("ok", true) && aw.value("failures", 0) >= 2;
  })) << "ActivityWatch's passes against a closed port did not fail twice in a row; last pass: " << aw.dump();
  EXPECT_TRUE(StartsWith(aw.value("error", ""), "ActivityWatch is not reachable (is aw-server running?): "))
      << aw.dump();

  // qor doctor asks the running tracker over its control socket.
  auto doctor = childproc::Run(Context::Background(),
                               QorCommand({"doctor", "--json"}, cfg_, data_, {"HOME=" + dir_}));
  ASSERT_TRUE(doctor.has_value()) << ErrText(doctor);
  auto report = ParseJSON(doctor->out);
  ASSERT_TRUE(report.has_value()) << doctor->out << doctor->err;
  Json check;
  for (const Json& c : (*report)["checks"]) {
    if (c.value("name", "") == "connectors") check = c;
  }
  ASSERT_TRUE(check.is_object()) << doctor->out;
  EXPECT_EQ(check.value("status", ""), "warn") << check.dump();
  EXPECT_EQ(check.value("detail", ""), "3 of 3 running failed their last pass: activitywatch, github, gitlab")
      << check.dump();
  ASSERT_EQ(check["hints"].size(), 3u) << check.dump();
  EXPECT_TRUE(StartsWith(check["hints"][0].get<std::string>(), "activitywatch: ActivityWatch is not reachable"))
      << check.dump();
  EXPECT_NE(check["hints"][1].get<std::string>().find("github: "), std::string::npos) << check.dump();
  EXPECT_NE(check["hints"][1].get<std::string>().find("HTTP 401"), std::string::npos) << check.dump();
  EXPECT_EQ(doctor->out.find(secret), std::string::npos) << doctor->out;

  // So does GET /api/doctor, over the same live state.
  http::Response api_doctor = Api("GET", "/api/doctor");
  EXPECT_NE(api_doctor.body.find("running failed their last pass: activitywatch, github, gitlab"), std::string::npos)
      << api_doctor.body;
  EXPECT_EQ(api_doctor.body.find(secret), std::string::npos) << api_doctor.body;
  StopServe();
}

}  // namespace
}  // namespace qor::cmd

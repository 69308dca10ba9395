// The catalogue carried in the program has placeholder checksums: from the
// built binary, every surface says the built-in AI is not available here and
// points to another provider, and nothing reaches the download servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/qor/serve_fixture_test.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "testing/ranged_server/ranged_server.hpp"

namespace qor::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kNotAvailable = "the built-in AI is not available in this build";

class AIUnavailable : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    auto srv = rangedserver::RangedServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    mirror_ = std::move(*srv);
    // Loopback stand-ins for the release host and the model hub.
    mirror_env_ = {"QOR_ENGINE_MIRROR=" + mirror_->URL("/engine"), "HF_ENDPOINT=" + mirror_->URL("/hub")};
  }
  childproc::Output Run(std::vector<std::string> args) {
    std::vector<std::string> env = mirror_env_;
    env.push_back("HOME=" + dir_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus");
    auto r = childproc::Run(Context::Background(), QorCommand(std::move(args), cfg_, data_, env));
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : childproc::Output{};
  }
  // What another provider is named as, in every text that refuses.
  static void PointsElsewhere(const std::string& text) {
    EXPECT_THAT(text, HasSubstr("ai.provider = \"external\"")) << text;
    EXPECT_THAT(text, HasSubstr("\"off\"")) << text;
    EXPECT_THAT(text, Not(HasSubstr("qor ai install"))) << text;
  }

  std::unique_ptr<rangedserver::RangedServer> mirror_;
  std::vector<std::string> mirror_env_;
};

TEST_F(AIUnavailable, EverySurfaceSaysSoAndNothingIsRequested) {
  // The commands that would download refuse before the first request.
  // bundle's default target (darwin/amd64) has no build: the refusal is still this build's.
  for (std::vector<std::string> args : {std::vector<std::string>{"ai", "install"},
                                        {"ai", "bundle", "--out", dir_ + "/bundle", "--os", "linux"},
                                        {"ai", "bundle", "--out", dir_ + "/bundle"}}) {
    SCOPED_TRACE(JoinStrings(args, " "));
    auto r = Run(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_THAT(r.err, StartsWith(std::string("qor: ") + kNotAvailable)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("checksum mismatch")));
    PointsElsewhere(r.err);
  }

  auto status = Run({"ai", "status"});
  ASSERT_EQ(status.status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("state:    not_installed\n"));
  EXPECT_THAT(status.out, HasSubstr(std::string("message:  ") + kNotAvailable));
  EXPECT_THAT(status.out, Not(HasSubstr("download:")));
  PointsElsewhere(status.out);
  auto js = ParseJSON(Run({"ai", "status", "--json"}).out);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ((*js)["bundled"]["available"], false);

  // A classification says what to do instead of "not installed yet" alone.
  auto test = Run({"ai", "test"});
  EXPECT_EQ(test.status.code, 1);
  EXPECT_THAT(test.err, StartsWith("qor: the built-in AI engine is not installed yet, and ")) << test.err;
  PointsElsewhere(test.err);

  auto doctor = Run({"doctor", "--json"});
  auto report = ParseJSON(doctor.out);
  ASSERT_TRUE(report.has_value()) << doctor.out << doctor.err;
  Json ai;
  for (const auto& c : (*report)["checks"]) {
    if (c["name"] == "ai") ai = c;
  }
  ASSERT_TRUE(ai.is_object()) << doctor.out;
  EXPECT_EQ(ai["status"], "warn");
  EXPECT_THAT(ai["detail"].get<std::string>(), HasSubstr(kNotAvailable));
  ASSERT_EQ(ai["hints"].size(), 1u);
  PointsElsewhere(ai["hints"][0].get<std::string>());

  // The running tracker: its banner and the UI's install route.
  options_.provider = "bundled";
  StartServe(mirror_env_);
  EXPECT_THAT(banner_, HasSubstr("\n  AI:   bundled (not available in this build: "));
  PointsElsewhere(banner_.substr(banner_.find("AI:")));
  http::Response refused = Api("POST", "/api/ai/install");
  EXPECT_EQ(refused.status, 400);
  auto err = ParseJSON(refused.body);
  ASSERT_TRUE(err.has_value()) << refused.body;
  EXPECT_THAT((*err)["error"].get<std::string>(), StartsWith(kNotAvailable));
  auto ai_status = ParseJSON(Api("GET", "/api/ai/status").body);
  ASSERT_TRUE(ai_status.has_value());
  EXPECT_EQ((*ai_status)["state"], "not_installed");
  EXPECT_EQ((*ai_status)["bundled"]["available"], false);
  EXPECT_FALSE(ai_status->contains("install")) << "no install was started";
  StopServe();

  EXPECT_THAT(mirror_->Requests(), IsEmpty());
}

}  // namespace
}  // namespace qor::cmd

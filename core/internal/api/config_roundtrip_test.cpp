// PUT /api/config with keys that need quoting in TOML: what was saved is
// what the next start loads.
#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/api/testutil_test.hpp"
#include "internal/base/file.hpp"

namespace qor::api {
namespace {

// Saves every accepted change to config.toml, as the runtime does.
class SavingService : public testing::FakeService {
 public:
  std::string Path() { return DataDir() + "/config.toml"; }
  Result<config::Config> UpdateConfig(const ConfigChange& change) override {
    QOR_ASSIGN_OR_RETURN(config::Config next, FakeService::UpdateConfig(change));
    QOR_RETURN_IF_ERROR(config::Save(Path(), next));
    return next;
  }
};

TEST(ConfigRoundTrip, KeysThatNeedQuotingLoadAtTheNextStart) {
  setenv("QOR_KEYCHAIN", "off", 1);
  SavingService svc;
  testing::LiveServer srv(New(svc));
  http::Headers h;
  h.Set("Content-Type", "application/json");
  auto res = srv.Do("PUT", "/api/config", h,
                    R"({"connectors":{"myext":{"enabled":false,"interval_secs":0,"options":{"it's":"x",)"
                    R"("tab\there":{"line\nbreak":1}}},"my.ext":{"enabled":false,"interval_secs":0}}})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto loaded = config::LoadWithEnv(svc.Path(), [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(loaded.has_value()) << ErrText(loaded) << "\n" << *ReadFile(svc.Path());
  EXPECT_EQ(loaded->Connectors.at("myext").Options.Get(),
            Json::parse(R"({"it's":"x","tab\there":{"line\nbreak":1}})"));
  EXPECT_TRUE(loaded->Connectors.contains("my.ext"));
  EXPECT_EQ(*loaded, svc.Config());
}

}  // namespace
}  // namespace qor::api

// A whole background install through the Manager, against the installer's
// small catalogue served by the ranged file server.
#include <gtest/gtest.h>

#include <thread>

#include "internal/ai/engine/installer_testutil.hpp"
#include "internal/ai/manager.hpp"
#include "internal/ai/testutil_test.hpp"
#include "testing/scoped_env.hpp"

namespace qor::ai {
namespace {

using namespace std::chrono_literals;

using testing_util::Eventually;

// Points the engine mirror and the model hub at the fixture's file server during each test; the
// variables are set in SetUp, after Fixture::SetUp has created srv_.
struct ManagerInstall : engine::testfix::Fixture {
  void SetUp() override {
    Fixture::SetUp();
    mirror.emplace("QOR_ENGINE_MIRROR", srv_->URL("/engine"));
    hub.emplace("HF_ENDPOINT", srv_->URL("/hub"));
  }
  std::optional<testutil::ScopedEnv> mirror, hub;
  testutil::TempDir dir{"qor-ai-install"};
};

TEST_F(ManagerInstall, ProgressAddsUpPerFileAndAFinishedInstallLeavesNoRecord) {
  const engine::Engine& build = E("linux", "cpu");
  const engine::Model& small = M("small");
  // The projector's download hangs, so the state can be read mid-way.
  srv_->Put(ModelPath(small, small.MMProj), bodies_[small.MMProj.SHA256], {.Hang = true});

  config::Config cfg = config::Defaults();
  cfg.AI.Provider = "bundled";
  cfg.AI.Bundled.Engine = "cpu";
  cfg.AI.Bundled.Model = "small";
  auto m = NewManager({.Config = dir.Join("config"), .Data = dir.Join("data")}, {}, cfg,
                      {.Hardware = engine::testfix::Machine(), .Catalog = cat_});
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // Before any install, the engine, the model weights and the projector are all still to download.
  const int64_t total = build.Size + small.GGUF.Size + small.MMProj.Size;
  ASSERT_EQ((*m)->Status(Context::Background()).Bundled->DownloadBytes, total);

  ASSERT_TRUE((*m)->StartInstall().has_value());
  // The projector's download hangs, so progress should stop at exactly the engine plus the
  // weights.
  const int64_t before_projector = build.Size + small.GGUF.Size;
  ASSERT_TRUE(Eventually([&] { return (*m)->InstallStatus().BytesDone >= before_projector; }))
      << (*m)->InstallStatus().BytesDone;
  ai::InstallStatus mid = (*m)->InstallStatus();
  EXPECT_TRUE(mid.Running);
  // Equality, not just at-least, checks that repeated reports for the same file replace one
  // another rather than adding up.
  EXPECT_EQ(mid.BytesDone, before_projector) << "the last report of each file, added up";
  EXPECT_EQ(mid.BytesTotal, total);
  EXPECT_EQ(mid.Phase, "model");
  EXPECT_GE(mid.BytesTotal, mid.BytesDone);
  (*m)->CancelInstall();
  ASSERT_TRUE(Eventually([&] { return !(*m)->InstallStatus().Running; }));

  // The projector is served normally now, so a restarted install can finish.
  srv_->Put(ModelPath(small, small.MMProj), bodies_[small.MMProj.SHA256]);
  ASSERT_TRUE((*m)->StartInstall().has_value());
  ASSERT_TRUE(Eventually([&] { return !(*m)->InstallStatus().Running; }));
  ai::InstallStatus done = (*m)->InstallStatus();
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.BytesDone, done.BytesTotal);
  // On the second run the engine is already installed, so only the two model files make up the
  // total.
  EXPECT_EQ(done.BytesTotal, small.GGUF.Size + small.MMProj.Size)
      << "the engine is in place: only the model counts";

  ai::Status st = (*m)->Status(Context::Background());
  EXPECT_EQ(st.State, "stopped");
  EXPECT_EQ(st.Message, "installed; starts on first use");
  // Status leaves out a finished install with no error.
  EXPECT_FALSE(st.Install) << "a finished install is not shown";
  ASSERT_TRUE(st.Bundled);
  EXPECT_TRUE(st.Bundled->Installed);
  EXPECT_EQ(st.Bundled->DownloadBytes, 0);
  EXPECT_EQ(st.Bundled->ModelID, "small");
  EXPECT_EQ(st.Bundled->ModelTitle, "Model small");
  EXPECT_EQ(st.Bundled->EngineTag, "b7");
  EXPECT_EQ(st.Bundled->EngineVariant, "cpu");
  EXPECT_EQ(st.Model, "small");
}

}  // namespace
}  // namespace qor::ai

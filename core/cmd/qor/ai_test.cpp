// qor ai from the built binary.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/qor/testutil_test.hpp"
#include "internal/ai/engine/catalog.hpp"
#include "internal/ai/engine/hardware.hpp"
#include "internal/childproc/childproc.hpp"
#include "testing/temp_dir.hpp"

namespace qor::cmd {
namespace {

class AI : public ::testing::Test {
 protected:
  // Runs the built binary with configuration, data and HOME inside the temporary directory. A
  // failure to start records a test failure and returns an empty Output, so the comparisons that
  // follow still run.
  childproc::Output Run(std::vector<std::string> args) {
    auto c = QorCommand(std::move(args), dir_.Join("config"), dir_.Join("data"),
                        {"HOME=" + dir_.path()});
    auto r = childproc::Run(Context::Background(), c);
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? *r : childproc::Output{};
  }
  testutil::TempDir dir_{"qor-ai"};
};

// The expected text comes from the same hardware detection and Recommend call the binary uses, so
// the star lands on the same model on any machine.
TEST_F(AI, ModelsListsTheCatalogueAgainstThisMachine) {
  engine::Hardware hw = engine::DetectHardware();
  auto cat = engine::LoadCatalog();
  ASSERT_TRUE(cat.has_value()) << ErrText(cat);
  std::string pick = cat->Recommend(hw).ID;
  auto mark = [&](const std::string& id) { return id == pick ? "*" : " "; };

  std::string engine_line;
  // The engine line depends on the host. linux/amd64 gets the cuda build when an nvidia driver is
  // present and the vulkan build otherwise. Any other host gets the resolver's message while the
  // command still succeeds.
  if (hw.OS == "linux" && hw.Arch == "amd64") {
    engine_line = hw.HasDriver("nvidia") ? "engine: llama.cpp b11327, cuda build (766 MB)\n"
                                         : "engine: llama.cpp b11327, vulkan build (31 MB)\n";
  } else {
    engine_line =
        "engine: the catalog has no llama.cpp build for " + hw.OS + "/" + hw.Arch +
        " (variant \"auto\"); set ai.bundled.engine = \"path\" and ai.bundled.engine_path to use "
        "your own llama-server, or use an external provider\n";
  }
  std::string want =
      fmt::format("this machine: {}/{}, {:.1f} GiB RAM, GPU: {}, acceleration: {}\n\n", hw.OS,
                  hw.Arch, hw.RAMGB(), hw.GPUSummary(), hw.Accelerated) +
      mark("qwen3.5-4b") +
      " qwen3.5-4b     Qwen3.5 4B (Q4_K_M)        3.4 GB   needs 16 GB RAM   Apache-2.0\n" +
      mark("qwen3.5-2b") +
      " qwen3.5-2b     Qwen3.5 2B (Q4_K_M)        1.9 GB   needs 8 GB RAM   Apache-2.0\n" +
      mark("qwen3.5-0.8b") +
      " qwen3.5-0.8b   Qwen3.5 0.8B (Q4_K_M)      738 MB   needs 0 GB RAM   Apache-2.0\n" +
      "\n* recommended here. Choose another with ai.bundled.model in config.toml, or bring your "
      "own with model = \"custom\".\n" +
      engine_line;

  // --provider is accepted before and after the subcommand's name.
  for (std::vector<std::string> args : {std::vector<std::string>{"ai", "models"},
                                        {"ai", "--provider", "off", "models"},
                                        {"ai", "models", "--provider", "bundled"}}) {
    SCOPED_TRACE(args.back());
    auto r = Run(args);
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(AI, ModelsFailsOnABrokenConfiguration) {
  // A bad --provider is refused with the exact message and nothing on standard output.
  auto r = Run({"ai", "models", "--provider", "cloud"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qor: ai.provider = \"cloud\": want bundled, external or off\n");

  std::filesystem::create_directories(dir_.Join("config"));
  std::ofstream(dir_.Join("config/config.toml")) << "[ai]\nprovider = \"cloud\"\n";
  // The same value in config.toml fails too, with a message naming ai.provider = "cloud".
  r = Run({"ai", "models"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ai.provider = \"cloud\""), std::string::npos) << r.err;
}

TEST_F(AI, AloneItPrintsItsHelp) {
  // Bare `ai` prints help that names models and --provider and exits 0.
  auto r = Run({"ai"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("models"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--provider"), std::string::npos) << r.out;
  // An extra argument after models is refused with exit code 1.
  r = Run({"ai", "models", "extra"});
  EXPECT_EQ(r.status.code, 1);
}

}  // namespace
}  // namespace qor::cmd

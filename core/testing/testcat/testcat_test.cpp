// `qor ai` end to end as a user runs it: qor-testcat (the program with the
// generated catalogue) installs the fake engine and a small model from the
// ranged file server, resumes after an interrupt, classifies through the
// installed engine, fills an offline bundle that a fresh data folder then
// uses without a download; the real program meets an empty mirror.
#include "testing/testcat/testcat.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/ai/engine/hardware.hpp"
#include "internal/ai/manager.hpp"
#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "testing/ranged_server/ranged_server.hpp"
#include "testing/temp_dir.hpp"

namespace qor::testcat {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kBound = std::chrono::seconds(120);

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AICommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = rangedserver::RangedServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    // Everything the generator wrote, under /mirror and /hub.
    const std::string root = QOR_TESTCAT_DIR;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string rel = e.path().string().substr(root.size());
      if (rel.starts_with("/mirror/") || rel.starts_with("/hub/")) {
        srv_->Put(rel, *ReadFile(e.path().string()));
      }
    }
  }

  childproc::Command Cmd(const std::string& binary, const std::string& data,
                         std::vector<std::string> args) const {
    childproc::Command c;
    c.path = binary;
    c.args = std::move(args);
    c.env = {"QOR_CONFIG_DIR=" + dir_.Join("config"), "QOR_DATA_DIR=" + data,
             "QOR_ENGINE_MIRROR=" + srv_->URL("/mirror/"), "HF_ENDPOINT=" + srv_->URL("/hub"),
             "QOR_OFFLINE_DIR=" + offline_};
    return c;
  }

  childproc::Output Run(const std::string& data, std::vector<std::string> args,
                        std::string_view input = {},
                        const std::string& binary = QOR_TESTCAT_BINARY) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
    auto out = childproc::Run(ctx, Cmd(binary, data, std::move(args)), input);
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : childproc::Output{};
  }

  std::string GGUFPath() const {
    const TestModel m = Models().front();
    return fmt::format("/hub/{}/resolve/{}/{}", m.Repo, kRevision, m.GGUF);
  }

  testutil::TempDir dir_{"qor-ai-cmd"};
  std::unique_ptr<rangedserver::RangedServer> srv_;
  std::string offline_;  // QOR_OFFLINE_DIR for the children; empty = none
};

// The first run is interrupted while the model file arrives slowly; the
// second resumes that file with a Range request and fetches nothing else.
TEST_F(AICommandTest, InstallShowsProgressAndResumesAfterAnInterrupt) {
  const std::string data = dir_.Join("data");
  const std::string gguf = *ReadFile(std::string(QOR_TESTCAT_DIR) + "/hub/test/tiny-vl/resolve/" +
                                     std::string(kRevision) + "/tiny-vl.gguf");
  srv_->Put(GGUFPath(), gguf,
            {.ThrottleBytes = 32 << 10, .ThrottlePause = std::chrono::milliseconds(100)});

  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  auto proc =
      childproc::Start(Cmd(QOR_TESTCAT_BINARY, data, {"ai", "install"}), childproc::Stdio::Null(),
                       childproc::Stdio::Null(), childproc::Stdio::Pipe());
  ASSERT_TRUE(proc) << proc.error().Message();
  childproc::LineReader lines((*proc)->StderrFd());
  std::vector<std::string> seen;
  for (;;) {
    auto line = lines.Next(ctx);
    ASSERT_TRUE(line) << line.error().Message();
    ASSERT_TRUE(*line) << "ended before the model's first report:\n"
                       << fmt::format("{}", fmt::join(seen, "\n"));
    seen.push_back(**line);
    if ((*line)->starts_with("model  tiny-vl.gguf: ")) break;
  }
  // The interrupt ends the command's context: the download stops with the
  // installer's error and the program exits normally, not killed.
  ASSERT_TRUE((*proc)->Signal(SIGINT));
  std::string rest;
  for (;;) {
    auto line = lines.Next(ctx);
    ASSERT_TRUE(line) << line.error().Message();
    if (!*line) break;
    rest += **line + "\n";
  }
  childproc::ExitStatus st = (*proc)->Wait(ctx);
  EXPECT_EQ(st.code, 1) << st.String();
  EXPECT_THAT(rest, EndsWith("qor: install model: context canceled\n"));
  // The engine's lines came first, the archive's last one at 100 %.
  std::vector<std::string> engine_lines;
  for (const auto& l : seen) {
    if (l.starts_with("engine ")) engine_lines.push_back(l);
  }
  ASSERT_FALSE(engine_lines.empty());
  EXPECT_THAT(engine_lines.front(),
              MatchesRegex("engine llama-b9001-bin-linux\\.tar\\.gz: .* / .* \\([0-9]+%\\)"));
  EXPECT_THAT(fmt::format("{}", fmt::join(seen, "\n")),
              ContainsRegex("engine llama-b9001-bin-linux\\.tar\\.gz: .* \\(100%\\)"));
  struct stat part {};
  ASSERT_EQ(::stat((data + "/models/tiny-vl/tiny-vl.gguf.part").c_str(), &part), 0);
  EXPECT_GT(part.st_size, 0);

  srv_->Put(GGUFPath(), gguf);
  srv_->ClearLog();
  childproc::Output out = Run(data, {"ai", "install"});
  ASSERT_TRUE(out.status.Success()) << out.err;
  EXPECT_THAT(out.out,
              MatchesRegex("installed: engine b9001 \\((cpu|vulkan|cuda)\\), model tiny-vl\n"));
  EXPECT_THAT(out.err, HasSubstr("model  tiny-vl.gguf: 3 MB / 3 MB (100%)\n"));
  auto reqs = srv_->Requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) EXPECT_THAT(r.Path, StartsWith("/hub/")) << "fetched again";
  auto resumed = srv_->Requests(GGUFPath());
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].Headers.Get("Range"), fmt::format("bytes={}-", part.st_size));
}

// After an install, `ai test` starts the installed fake engine and prints
// the result, for an image file and for one on standard input.
TEST_F(AICommandTest, TestClassifiesThroughTheInstalledEngine) {
  const std::string data = dir_.Join("data");
  childproc::Output inst = Run(data, {"ai", "install"});
  ASSERT_TRUE(inst.status.Success()) << inst.err;
  auto jpeg = ai::SampleImage();
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  ASSERT_TRUE(WriteFile(dir_.Join("shot.jpg"), *jpeg, 0600));

  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "stdin" : "file");
    childproc::Output out = from_stdin
                                ? Run(data, {"ai", "test", "--image", "-"}, *jpeg)
                                : Run(data, {"ai", "test", "--image", dir_.Join("shot.jpg")});
    ASSERT_TRUE(out.status.Success()) << out.out << out.err;
    auto j = ParseJSON(out.out);
    ASSERT_TRUE(j) << out.out;
    EXPECT_EQ((*j)["provider"], "bundled");
    EXPECT_TRUE((*j)["category"].is_string());
    EXPECT_TRUE((*j)["latency_ms"].is_number_integer());
  }
  childproc::Output missing = Run(data, {"ai", "test", "--image", dir_.Join("none.jpg")});
  EXPECT_FALSE(missing.status.Success());
  EXPECT_THAT(missing.err, StartsWith("qor: open " + dir_.Join("none.jpg")));
}

// A bundle for this machine, then a fresh data folder with QOR_OFFLINE_DIR
// installs nothing: everything is used from the bundle in place.
TEST_F(AICommandTest, BundleIsUsedByAFreshDataFolderWithoutDownloading) {
  const std::string out_dir = dir_.Join("bundle");
  const std::string arch = engine::DetectHardware().Arch;
  childproc::Output b = Run(dir_.Join("unused"), {"ai", "bundle", "--out", out_dir, "--os", "linux",
                                                  "--arch", arch, "--model", "tiny-vl"});
  ASSERT_TRUE(b.status.Success()) << b.err;
  EXPECT_EQ(b.out, fmt::format("bundled into {}: engine b9001 linux/{} vulkan, model tiny-vl\n",
                               out_dir, arch));
  EXPECT_THAT(b.err, HasSubstr("model  tiny-vl.gguf: 3 MB / 3 MB\n"));
  const std::string edir = fmt::format("{}/engine/b9001-linux-{}-vulkan", out_dir, arch);
  EXPECT_FALSE(FileExists(out_dir + "/engine/.downloads"));
  EXPECT_FALSE(FileExists(dir_.Join("unused")));
  for (const std::string& d : {out_dir, out_dir + "/engine", edir, edir + "/build/bin",
                               out_dir + "/models", out_dir + "/models/tiny-vl"}) {
    EXPECT_EQ(ModeOf(d), 0755) << d;
  }
  EXPECT_EQ(ModeOf(edir + "/build/bin/llama-server"), 0755);
  EXPECT_EQ(ModeOf(edir + "/installed.json"), 0644);
  EXPECT_EQ(ModeOf(out_dir + "/models/tiny-vl/tiny-vl.gguf"), 0644);

  // Again into the same folder: nothing is fetched, and a download folder
  // is still cleared away.
  srv_->ClearLog();
  ASSERT_TRUE(MakeDirs(out_dir + "/engine/.downloads"));
  childproc::Output again = Run(
      dir_.Join("unused"),
      {"ai", "bundle", "--out", out_dir, "--os", "linux", "--arch", arch, "--model", "tiny-vl"});
  ASSERT_TRUE(again.status.Success()) << again.err;
  EXPECT_EQ(again.out, b.out);
  EXPECT_THAT(srv_->Requests(), IsEmpty());
  EXPECT_FALSE(FileExists(out_dir + "/engine/.downloads"));

  offline_ = out_dir;
  const std::string data = dir_.Join("fresh");
  childproc::Output inst = Run(data, {"ai", "install"});
  ASSERT_TRUE(inst.status.Success()) << inst.err;
  EXPECT_EQ(inst.out, "installed: engine b9001 (vulkan), model tiny-vl\n");
  EXPECT_THAT(srv_->Requests(), IsEmpty());
  EXPECT_FALSE(FileExists(data + "/models/tiny-vl"));

  childproc::Output st = Run(data, {"ai", "status"});
  ASSERT_TRUE(st.status.Success()) << st.err;
  EXPECT_THAT(st.out, StartsWith("provider: bundled\n"));
  EXPECT_THAT(st.out, HasSubstr("model:    tiny-vl\n          Tiny VL (test)\n"
                                "engine:   llama.cpp b9001 (vulkan)\n"));
  EXPECT_THAT(st.out, Not(HasSubstr("download:")));
  EXPECT_THAT(st.out, HasSubstr("\nhardware: linux/" + arch));
}

TEST_F(AICommandTest, StatusNamesWhatIsStillToFetch) {
  const std::string data = dir_.Join("data");
  childproc::Output st = Run(data, {"ai", "status"});
  ASSERT_TRUE(st.status.Success()) << st.err;
  EXPECT_THAT(st.out,
              ContainsRegex("\ndownload: [0-9]+ MB still to fetch \\(run `qor ai install`\\)\n"));
  // Classifying before the install names it as the next step.
  childproc::Output test = Run(data, {"ai", "test"});
  EXPECT_EQ(test.status.code, 1);
  EXPECT_THAT(test.err, StartsWith("qor: the built-in AI engine is not installed yet: run `qor ai install`"));
  childproc::Output off = Run(data, {"ai", "status", "--provider", "off"});
  ASSERT_TRUE(off.status.Success()) << off.err;
  EXPECT_THAT(off.out, StartsWith("provider: off\nstate:    off\n"));
  EXPECT_THAT(off.out, Not(HasSubstr("hardware:")));
  childproc::Output js = Run(data, {"ai", "status", "--json"});
  ASSERT_TRUE(js.status.Success()) << js.err;
  EXPECT_THAT(js.out, StartsWith("{\n  \"provider\": \"bundled\",\n"));
  EXPECT_THAT(srv_->Requests(), IsEmpty());
}

// The real catalogue's placeholder checksums could never verify: the real
// program refuses before its first request.
TEST_F(AICommandTest, RealProgramRefusesBeforeAnyRequest) {
  auto empty = rangedserver::RangedServer::Start();
  ASSERT_TRUE(empty);
  childproc::Command c = Cmd(QOR_REAL_BINARY, dir_.Join("data"), {"ai", "install"});
  c.env[2] = "QOR_ENGINE_MIRROR=" + (*empty)->URL("/");
  c.env[3] = "HF_ENDPOINT=" + (*empty)->URL("/");
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  auto out = childproc::Run(ctx, c);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_THAT(out->err, StartsWith("qor: the built-in AI is not available in this build: "));
  EXPECT_THAT((*empty)->Requests(), IsEmpty());
}

// A mirror whose name does not resolve (a label longer than DNS allows, so
// the lookup fails on this machine without asking any server): no retries
// announced as an interruption, and the way to install offline.
TEST_F(AICommandTest, AnOfflineMachineIsPointedToTheOfflineBundle) {
  childproc::Command c = Cmd(QOR_TESTCAT_BINARY, dir_.Join("data"), {"ai", "install"});
  c.env[2] = "QOR_ENGINE_MIRROR=http://" + std::string(64, 'a') + ".invalid/mirror/";
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  auto out = childproc::Run(ctx, c);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_THAT(out->err, Not(HasSubstr("will resume")));
  EXPECT_THAT(out->err, StartsWith("qor: install engine: download http://"));
  EXPECT_THAT(out->err, HasSubstr("this machine cannot look up the server (is it offline?)"));
  EXPECT_THAT(out->err, HasSubstr("`qor ai bundle --out DIR`"));
  EXPECT_THAT(out->err, HasSubstr("QOR_OFFLINE_DIR"));
  EXPECT_THAT(srv_->Requests(), IsEmpty());
}

// A file server that answers 200 without a length and then sends zeros for
// ever: the download ends at the file's size with the size error, is not
// retried, and nothing of it stays on disk.
TEST_F(AICommandTest, AnEndlessDownloadStopsAtTheFilesSize) {
  const std::string dir = QOR_TESTCAT_DIR;
  auto cat = engine::ParseCatalog(*ReadFile(dir + "/models.toml"), *ReadFile(dir + "/engines.toml"));
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  const engine::Engine* cpu = nullptr;
  for (const auto& e : cat->Engines) {
    if (e.OS == "linux" && e.Arch == "amd64" && e.Variant == "cpu") cpu = &e;
  }
  ASSERT_NE(cpu, nullptr);
  srv_->Put("/mirror/" + cat->EngineTag + "/" + cpu->Asset, "", {.Endless = true});
  srv_->ClearLog();
  ASSERT_TRUE(MakeDirs(dir_.Join("config")));
  ASSERT_TRUE(WriteFile(dir_.Join("config/config.toml"), "[ai.bundled]\nengine = \"cpu\"\n", 0600));
  const std::string data = dir_.Join("data");
  childproc::Output r = Run(data, {"ai", "install"});
  EXPECT_NE(r.status.code, 0);
  EXPECT_THAT(r.err, HasSubstr(fmt::format("checksum mismatch for {}: size more than {}, want {}",
                                           cpu->Asset, cpu->Size, cpu->Size)));
  EXPECT_EQ(srv_->Requests().size(), 1u) << "a size error is not retried";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) EXPECT_LT(it->file_size(), 1u << 20) << it->path();
  }
}

TEST_F(AICommandTest, BundleNeedsAnOutputFolder) {
  childproc::Output b = Run(dir_.Join("data"), {"ai", "bundle"});
  EXPECT_EQ(b.status.code, 1);
  EXPECT_EQ(b.err, "qor: --out is required\n");
}

}  // namespace
}  // namespace qor::testcat

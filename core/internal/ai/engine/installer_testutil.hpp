// A small catalogue over archives and model files served by the ranged file
// server, shared by the installer and bundle tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/ai/engine/installer.hpp"
#include "internal/ai/engine/installer_internal.hpp"
#include "internal/base/file.hpp"
#include "internal/crypto/crypto.hpp"
#include "testing/archive_builder/archive_builder.hpp"
#include "testing/ranged_server/ranged_server.hpp"
#include "testing/temp_dir.hpp"

namespace qor::engine::testfix {

inline constexpr uint64_t kGiB = uint64_t{1} << 30;

inline std::string Sha256Hex(std::string_view data) {
  crypto::Sha256 h;
  h.Update(data);
  auto sum = h.Sum();
  std::string out;
  for (uint8_t b : *sum) out += fmt::format("{:02x}", b);
  return out;
}

// Bytes that differ from position to position and from seed to seed.
inline std::string Body(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A Linux machine without GPUs and 16 GiB.
inline Hardware Machine(uint64_t ram = 16 * kGiB, bool accelerated = false) {
  return Hardware{
      .OS = "linux", .Arch = "amd64", .RAMBytes = ram, .CPUs = 4, .Accelerated = accelerated};
}

// Catalogue (tag "b7"): linux/amd64 "cpu" (one archive) and "vulkan" (a
// main archive and an extra one with a library), darwin/arm64 "metal";
// models "big" (16 GB, needs acceleration), "mid" (8 GB) and "small" (any).
// Everything is served by srv under /engine/b7/<asset> and
// /hub/<repo>/resolve/<rev>/<file>.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cat_ = {};
    bodies_.clear();
    auto srv = rangedserver::RangedServer::Start();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    cat_.EngineTag = "b7";
    cat_.EngineBaseURL = srv_->URL("/engine");
    AddEngine("linux", "amd64", "cpu",
              {{.Name = "llama-b7/", .Type = testutil::Kind::kDir, .Mode = 0755},
               {.Name = "llama-b7/llama-server", .Content = "cpu", .Mode = 0700}});
    AddEngine("linux", "amd64", "vulkan",
              {{.Name = "build/bin/llama-server", .Content = "vulkan", .Mode = 0700},
               {.Name = "build/bin/libggml.so", .Content = "ggml"}},
              {{.Name = "runtime/libvulkan-extra.so", .Content = "extra"}});
    AddEngine("darwin", "arm64", "metal",
              {{.Name = "llama-server", .Content = "metal", .Mode = 0755}});
    AddModel("big", 16, true, 3000);
    AddModel("mid", 8, false, 2000);
    AddModel("small", 0, false, 1000);
  }

  void AddEngine(const std::string& os, const std::string& arch, const std::string& variant,
                 const std::vector<testutil::Member>& main,
                 const std::vector<testutil::Member>& extra = {}) {
    Engine e{.OS = os, .Arch = arch, .Variant = variant};
    e.Asset = fmt::format("llama-b7-{}-{}-{}.tar.gz", os, arch, variant);
    std::string bytes = Archive(e.Asset, main);
    e.Size = static_cast<int64_t>(bytes.size());
    e.SHA256 = Sha256Hex(bytes);
    if (!extra.empty()) {
      EngineAsset a{.Asset = fmt::format("extra-{}.zip", variant)};
      std::string eb = Archive(a.Asset, extra);
      a.Size = static_cast<int64_t>(eb.size());
      a.SHA256 = Sha256Hex(eb);
      e.Extra.push_back(a);
    }
    cat_.Engines.push_back(std::move(e));
  }

  std::string Archive(const std::string& name, const std::vector<testutil::Member>& members) {
    const std::string path = work_.Join(name);
    Status st = name.ends_with(".zip") ? testutil::WriteZip(path, members)
                                       : testutil::WriteTarGz(path, members);
    EXPECT_TRUE(st) << st.error().Message();
    std::string bytes = *ReadFile(path);
    srv_->Put("/engine/b7/" + name, bytes);
    return bytes;
  }

  void AddModel(const std::string& id, int64_t ram, bool accel, size_t size) {
    Model m{.ID = id,
            .Title = "Model " + id,
            .License = "MIT",
            .Repo = "org/" + id,
            .Revision = "r1",
            .MinRAMGB = ram,
            .NeedsAccelerator = accel};
    uint32_t seed = static_cast<uint32_t>(cat_.Models.size() * 2 + 1);
    std::string gguf = Body(size, seed), proj = Body(size / 2, seed + 1);
    m.GGUF = {
        .Name = id + ".gguf", .Size = static_cast<int64_t>(gguf.size()), .SHA256 = Sha256Hex(gguf)};
    m.MMProj = {.Name = "mmproj.gguf",
                .Size = static_cast<int64_t>(proj.size()),
                .SHA256 = Sha256Hex(proj)};
    srv_->Put(ModelPath(m, m.GGUF), gguf);
    srv_->Put(ModelPath(m, m.MMProj), proj);
    bodies_[m.GGUF.SHA256] = gguf;
    bodies_[m.MMProj.SHA256] = proj;
    cat_.Models.push_back(std::move(m));
  }

  static std::string ModelPath(const Model& m, const File& f) {
    return fmt::format("/hub/{}/resolve/{}/{}", m.Repo, m.Revision, f.Name);
  }
  const Model& M(const std::string& id) const {
    for (const Model& m : cat_.Models) {
      if (m.ID == id) return m;
    }
    throw std::runtime_error("no model " + id);
  }
  const Engine& E(const std::string& os, const std::string& variant) const {
    for (const Engine& e : cat_.Engines) {
      if (e.OS == os && e.Variant == variant) return e;
    }
    throw std::runtime_error("no engine " + variant);
  }

  // An installer over data_ with no bundle folders, the server as both
  // sources and no retries.
  std::unique_ptr<Installer> Make(const std::string& data, std::vector<std::string> offline = {}) {
    auto in = NewInstaller(paths::Dirs{.Config = "", .Data = data}, cat_);
    in->OfflineDirs = std::move(offline);
    in->EngineBaseURL = srv_->URL("/engine");
    in->HFBaseURL = srv_->URL("/hub");
    in->Retries = 0;
    return in;
  }

  // Lays out a build (usable when tag is the catalogue's) and a model by
  // hand in root (a data folder or a bundle), without the installer.
  void PutEngine(const std::string& root, const Engine& e, const std::string& tag = "b7") {
    std::string dir = fmt::format("{}/engine/b7-{}-{}-{}", root, e.OS, e.Arch, e.Variant);
    ASSERT_TRUE(MakeDirs(dir + "/bin"));
    ASSERT_TRUE(WriteFile(dir + "/bin/llama-server", "x", 0755));
    ASSERT_TRUE(internal::WriteManifest(
        dir, {.Tag = tag, .Variant = e.Variant, .Binary = "bin/llama-server"}));
  }
  void PutModel(const std::string& root, const Model& m) {
    std::string dir = root + "/models/" + m.ID;
    ASSERT_TRUE(MakeDirs(dir));
    ASSERT_TRUE(WriteFile(dir + "/" + m.GGUF.Name, bodies_[m.GGUF.SHA256], 0600));
    ASSERT_TRUE(WriteFile(dir + "/" + m.MMProj.Name, bodies_[m.MMProj.SHA256], 0600));
    ASSERT_TRUE(internal::WriteManifest(dir, {.ModelID = m.ID, .Files = {m.GGUF, m.MMProj}}));
  }

  testutil::TempDir work_{"qor-installer"};
  std::unique_ptr<rangedserver::RangedServer> srv_;
  Catalog cat_;
  std::map<std::string, std::string> bodies_;  // by SHA-256
};

}  // namespace qor::engine::testfix

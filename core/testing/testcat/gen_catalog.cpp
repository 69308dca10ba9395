// Writes the catalogue that qor-testcat carries, and the files it names:
//
//   gen_catalog <fake llama-server> <out>
//
// out/engines.toml and out/models.toml; out/mirror/<tag>/<asset> holds the
// build archive (the fake llama-server as build/bin/llama-server, one
// archive for every Linux build, so whatever variant a machine picks runs
// here); out/hub/<repo>/resolve/<revision>/<file> holds the model files
// (small, with real sizes and SHA-256). A test serves mirror/ as
// QOR_ENGINE_MIRROR and hub/ as HF_ENDPOINT.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/file.hpp"
#include "internal/crypto/crypto.hpp"
#include "testing/archive_builder/archive_builder.hpp"
#include "testing/testcat/testcat.hpp"

namespace qor::testcat {
namespace {

std::string Sha256Hex(std::string_view data) {
  crypto::Sha256 h;
  h.Update(data);
  auto sum = h.Sum();
  std::string out;
  for (uint8_t b : *sum) out += fmt::format("{:02x}", b);
  return out;
}

Status Put(const std::string& path, std::string_view data) {
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0755));
  return WriteFile(path, data, 0644);
}

Status Generate(const std::string& fake, const std::string& out) {
  QOR_ASSIGN_OR_RETURN(std::string program, ReadFile(fake));
  const std::string archive = fmt::format("{}/mirror/{}/{}", out, kTag, kAsset);
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(archive), 0755));
  QOR_RETURN_IF_ERROR(testutil::WriteTarGz(
      archive, {{.Name = "build/bin/llama-server", .Content = program, .Mode = 0755}}));
  QOR_ASSIGN_OR_RETURN(std::string bytes, ReadFile(archive));

  std::string engines = fmt::format(
      "# Generated for qor-testcat: every Linux build is the fake llama-server.\n"
      "tag = \"{}\"\nbase_url = \"http://127.0.0.1:9/no-mirror-set\"\n",
      kTag);
  for (const char* arch : {"amd64", "arm64"}) {
    for (const char* variant : {"cpu", "vulkan", "cuda", "rocm"}) {
      engines += fmt::format(
          "\n[[engine]]\nos = \"linux\"\narch = \"{}\"\nvariant = \"{}\"\nasset = \"{}\"\n"
          "size = {}\nsha256 = \"{}\"\n",
          arch, variant, kAsset, bytes.size(), Sha256Hex(bytes));
    }
  }
  QOR_RETURN_IF_ERROR(Put(out + "/engines.toml", engines));

  std::string models = "# Generated for qor-testcat: small files with real sizes and hashes.\n";
  for (const TestModel& m : Models()) {
    std::string gguf = Body(m.GGUFSize, m.Seed), proj = Body(m.MMProjSize, m.Seed + 1);
    const std::string base = fmt::format("{}/hub/{}/resolve/{}/", out, m.Repo, kRevision);
    QOR_RETURN_IF_ERROR(Put(base + m.GGUF, gguf));
    QOR_RETURN_IF_ERROR(Put(base + "mmproj.gguf", proj));
    models += fmt::format(
        "\n[[model]]\nid = \"{}\"\ntitle = \"{}\"\nlicense = \"MIT\"\nrepo = \"{}\"\n"
        "revision = \"{}\"\nmin_ram_gb = 0\nneeds_accelerator = false\n"
        "gguf = {{ name = \"{}\", size = {}, sha256 = \"{}\" }}\n"
        "mmproj = {{ name = \"mmproj.gguf\", size = {}, sha256 = \"{}\" }}\n",
        m.ID, m.Title, m.Repo, kRevision, m.GGUF, gguf.size(), Sha256Hex(gguf), proj.size(),
        Sha256Hex(proj));
  }
  return Put(out + "/models.toml", models);
}

}  // namespace
}  // namespace qor::testcat

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_catalog <fake llama-server> <out>\n");
    return 2;
  }
  qor::Status st = qor::testcat::Generate(argv[1], argv[2]);
  if (!st) {
    std::fprintf(stderr, "gen_catalog: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

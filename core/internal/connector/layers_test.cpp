// The packages under internal/ serve the connectors, never the other way
// round: a package below them that includes one (as the recording gate once
// included the window connector's header) ties the general contract to a
// single producer and drags that producer's dependencies everywhere.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qor::connector {
namespace {

namespace fs = std::filesystem;

// The packages that sit above the connectors, as the runtime does: the API
// serves the GNOME extension's install routes, the doctor probes the window
// connector.
const char* const kAbove[] = {"api", "doctor"};

// Each `file:line: include` below core/internal/ but outside
// core/internal/connectors/ and the packages above them that includes a
// header of a connector.
std::vector<std::string> IncludesOfConnectors(const fs::path& core) {
  const fs::path internal = core / "internal";
  const fs::path connectors = internal / "connectors";
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(internal)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".hpp" && p.extension() != ".cpp") continue;
    auto rel = p.lexically_relative(connectors);
    if (!rel.empty() && *rel.begin() != "..") continue;  // a connector itself
    const std::string top = p.lexically_relative(internal).begin()->string();
    if (std::find(std::begin(kAbove), std::end(kAbove), top) != std::end(kAbove)) continue;
    std::ifstream in(p);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      auto at = line.find("#include");
      if (at == std::string::npos) continue;
      if (line.find("internal/connectors/", at) != std::string::npos) {
        found.push_back(p.lexically_relative(core).string() + ":" + std::to_string(n) + ": " +
                        line);
      }
    }
  }
  return found;
}

TEST(Layers, NoPackageBelowTheConnectorsIncludesOne) {
  const char* src = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest, which sets QOR_SOURCE_DIR";
  const fs::path core = fs::path(src) / "core";
  ASSERT_TRUE(fs::is_directory(core / "internal" / "connectors"));
  auto found = IncludesOfConnectors(core);
  std::string all;
  for (const auto& f : found) all += f + "\n";
  EXPECT_TRUE(found.empty()) << all;
}

}  // namespace
}  // namespace qor::connector

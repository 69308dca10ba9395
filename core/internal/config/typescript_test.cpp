// The web UI's Config type is written from the field table; this test keeps
// the committed file in step with it.
#include "internal/config/typescript.hpp"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"

namespace qor::config {
namespace {

using ::testing::HasSubstr;

TEST(TypeScriptConfig, FollowsTheFieldTable) {
  const std::string ts = TypeScriptConfig();
  // Keys and types as the API sends them; left-out-when-empty fields are optional.
  EXPECT_THAT(ts, HasSubstr("export interface ConfigAiExternal {\n  base_url: string;\n"));
  EXPECT_THAT(ts, HasSubstr("  api_key?: string;\n"));
  EXPECT_THAT(ts, HasSubstr("  extra_body: Record<string, unknown> | null;\n"));
  EXPECT_THAT(ts, HasSubstr("export interface ConfigConnectors {\n  enabled: boolean;\n  interval_secs: number;\n"
                            "  options?: Record<string, unknown>;\n}\n"));
  EXPECT_THAT(ts, HasSubstr("  connectors: Record<string, ConfigConnectors>;\n"));
  EXPECT_THAT(ts, HasSubstr("  paused_until?: string;\n"));
  EXPECT_THAT(ts, HasSubstr("  classify_sources: string[];\n"));
}

TEST(TypeScriptConfig, TheWebUIsCopyIsCurrent) {
  const char* root = std::getenv("QOR_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "run through ctest";
  const std::string path = std::string(root) + "/web/src/lib/config.gen.ts";
  const std::string want = TypeScriptConfig();
  if (const char* re = std::getenv("QOR_REGENERATE"); re && std::string(re) == "1") {
    ASSERT_TRUE(WriteFile(path, want, 0644).has_value());
  }
  auto got = ReadFile(path);
  ASSERT_TRUE(got.has_value()) << path;
  EXPECT_EQ(*got, want) << path << " is out of date: run this test with QOR_REGENERATE=1";
}

}  // namespace
}  // namespace qor::config

// Helpers of the command tests, which run the built qor binary.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/childproc/childproc.hpp"
#include "internal/store/store.hpp"

namespace qor::cmd {

inline std::string Binary() {
  const char* b = std::getenv("QOR_BINARY_DIR");
  return std::string(b ? b : ".") + "/core/cmd/qor/qor";
}

// qor with args, the keychain off and the two folders given; env adds to or
// replaces variables of the test's own environment.
inline childproc::Command QorCommand(std::vector<std::string> args, const std::string& config_dir,
                                     const std::string& data_dir, std::vector<std::string> env = {}) {
  childproc::Command c{.path = Binary(), .args = std::move(args)};
  c.env = {"QOR_KEYCHAIN=off", "QOR_CONFIG_DIR=" + config_dir, "QOR_DATA_DIR=" + data_dir};
  for (auto& e : env) c.env.push_back(std::move(e));
  return c;
}

// A database as the program before its last migration left it, holding
// rows observations: an upgrade is due.
inline void MakeDatabaseBeforeLastMigration(const std::string& path, int rows) {
  std::vector<embed::File> before = store::Migrations();
  before.pop_back();
  auto s = store::OpenWithMigrations(Context::Background(), path, false, {}, before);
  ASSERT_TRUE(s) << s.error().Message();
  for (int i = 0; i < rows; ++i) {
    model::Observation o{.TS = Time::FromUnixMilli(1000 * (i + 1)).value(), .Source = "window", .Kind = "window", .Extra = "{}"};
    ASSERT_TRUE((*s)->InsertObservation(Context::Background(), o));
  }
}

}  // namespace qor::cmd

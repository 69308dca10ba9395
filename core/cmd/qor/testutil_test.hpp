// Helpers of the command tests, which run the built qor binary.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/childproc/childproc.hpp"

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

}  // namespace qor::cmd

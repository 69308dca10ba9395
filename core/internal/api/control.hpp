// Inside the api package: the parts of the control routes that work without
// a request, so that tests reach them directly.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace qor::api::internal {

// What an AI client needs to start `qor mcp` against this tracker.
struct MCPInfo {
  std::string Command;                     // the program to run
  std::vector<std::string> Args;           // always {"mcp"}
  bool Found = false;                      // Command is a program found, not the bare word
  bool InPath = false;                     // PATH yields the same file as Command
  std::string OS;                          // the system the program was built for
  std::map<std::string, std::string> Env;  // QOR_CONFIG_DIR, QOR_DATA_DIR when set
};
// {"command", "args", "found", "in_path", "os", "env" (left out when empty)}.
OrderedJson ToJSON(const MCPInfo& m);

using LookPathFunc = std::function<Result<std::string>(std::string_view name)>;
// The value of an environment variable, empty when it is not set.
using GetenvFunc = std::function<std::string(std::string_view name)>;

// The MCPInfo for a program built for os whose running file is exe (empty
// when unknown), with the executable search and the environment given.
MCPInfo MCPInfoFor(std::string_view os, const std::string& exe, const LookPathFunc& look_path,
                const GetenvFunc& getenv);
// path names an existing regular file, symbolic links followed.
bool IsFile(const std::string& path);
// Both paths can be examined and name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b);

// "1", "t", "T", "TRUE", "true" and "True" are true; anything else false.
bool ParseBool(std::string_view s);

// Standard base64 with padding, strictly: the length a multiple of four, at
// most two '=' and only at the end, unused bits zero, nothing outside the
// alphabet (no white space). nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view in);

}  // namespace qor::api::internal

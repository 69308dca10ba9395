// Where the tracker keeps its files: one configuration directory, one data
// directory and a fixed location for everything inside them, so every process
// finds the same files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor::paths {

// The two directories, absolute or relative. The locations below only join
// path elements; none of them touches the file system.
struct Dirs {
  std::string Config;
  std::string Data;

  std::string ConfigFile() const;         // Config/config.toml
  std::string RulesFile() const;          // Config/rules.toml
  std::string ScreenshotKeyFile() const;  // Config/screenshots.key
  std::string ConnectorsDir() const;      // Config/connectors
  std::string DBFile() const;             // Data/qor.db
  std::string LockFile() const;           // Data/qor.lock
  std::string ShotsDir() const;           // Data/shots
  std::string ControlSocket() const;      // Data/control.sock
  std::string TokenFile() const;          // Data/api-token
  std::string EngineDir() const;          // Data/engine
  std::string ModelsDir() const;          // Data/models
  std::string RunDir() const;             // Data/run
  std::string SinkStateFile(std::string_view name) const;    // Data/sinks/<name>.json
  std::string ConnectorStateDir(std::string_view id) const;  // Data/connectors/<id>

  // ConnectorStateDir bound to a copy of these directories.
  std::function<std::string(std::string_view)> ConnectorStateDirFunc() const;

  // Creates the configuration directory, then the data directory, with every
  // missing level 0700; existing folders keep their mode.
  Status Ensure() const;

  bool operator==(const Dirs&) const = default;
};

enum class Platform { kLinux, kMacOS };

// The platform this program was built for.
Platform CurrentPlatform();

// Reads an environment variable; the empty text when unset.
using Getenv = std::function<std::string(std::string_view)>;

// The default directories for a platform, a home folder (empty = none) and an
// environment. QOR_CONFIG_DIR and QOR_DATA_DIR win when set and not empty.
Result<Dirs> DefaultFor(Platform platform, std::string_view home, const Getenv& getenv);

// DefaultFor over this process: its platform, $HOME and its environment.
Result<Dirs> Default();

}  // namespace qor::paths

#include "internal/paths/paths.hpp"

#include <cstdlib>

#include "internal/base/file.hpp"

namespace qor::paths {

namespace {

constexpr std::string_view kAppFolder = "qorvane";

// Go's text for a missing home folder.
const Error kNoHome = Error("$HOME is not defined");

// XDG base-directory rule: a relative value is invalid and ignored.
std::string XdgValue(const Getenv& getenv, std::string_view name) {
  std::string v = getenv(name);
  if (v.empty() || v.front() != '/') return {};
  return v;
}

// The user's configuration folder, or empty when it cannot be found.
std::string UserConfigRoot(Platform platform, std::string_view home, const Getenv& getenv) {
  if (platform == Platform::kLinux) {
    if (std::string xdg = XdgValue(getenv, "XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  }
  if (home.empty()) return {};
  if (platform == Platform::kMacOS) return JoinPath(home, "Library/Application Support");
  return JoinPath(home, ".config");
}

// The root of the user's data, or empty when it cannot be found.
std::string UserDataRoot(Platform platform, std::string_view home, const Getenv& getenv) {
  if (platform == Platform::kLinux) {
    if (std::string xdg = XdgValue(getenv, "XDG_DATA_HOME"); !xdg.empty()) return xdg;
  }
  if (home.empty()) return {};
  if (platform == Platform::kMacOS) return JoinPath(home, "Library/Application Support");
  return JoinPath(home, ".local/share");
}

}  // namespace

std::string Dirs::ConfigFile() const { return JoinPath(Config, "config.toml"); }
std::string Dirs::RulesFile() const { return JoinPath(Config, "rules.toml"); }
std::string Dirs::ScreenshotKeyFile() const { return JoinPath(Config, "screenshots.key"); }
std::string Dirs::ConnectorsDir() const { return JoinPath(Config, "connectors"); }
std::string Dirs::DBFile() const { return JoinPath(Data, "qor.db"); }
std::string Dirs::LockFile() const { return JoinPath(Data, "qor.lock"); }
std::string Dirs::ShotsDir() const { return JoinPath(Data, "shots"); }
std::string Dirs::ControlSocket() const { return JoinPath(Data, "control.sock"); }
std::string Dirs::TokenFile() const { return JoinPath(Data, "api-token"); }
std::string Dirs::EngineDir() const { return JoinPath(Data, "engine"); }
std::string Dirs::ModelsDir() const { return JoinPath(Data, "models"); }
std::string Dirs::RunDir() const { return JoinPath(Data, "run"); }

std::string Dirs::SinkStateFile(std::string_view name) const {
  return JoinPath(JoinPath(Data, "sinks"), std::string(name) + ".json");
}

std::string Dirs::ConnectorStateDir(std::string_view id) const {
  return JoinPath(JoinPath(Data, "connectors"), id);
}

std::function<std::string(std::string_view)> Dirs::ConnectorStateDirFunc() const {
  return [dirs = *this](std::string_view id) { return dirs.ConnectorStateDir(id); };
}

Status Dirs::Ensure() const {
  for (const std::string* dir : {&Config, &Data}) {
    if (auto st = MakeDirs(*dir, 0700); !st) return Fail(Wrap(st.error(), "create {}", *dir));
  }
  return OK();
}

Platform CurrentPlatform() {
#ifdef __APPLE__
  return Platform::kMacOS;
#else
  return Platform::kLinux;
#endif
}

Result<Dirs> DefaultFor(Platform platform, std::string_view home, const Getenv& getenv) {
  Dirs dirs;
  dirs.Config = getenv("QOR_CONFIG_DIR");
  if (dirs.Config.empty()) {
    std::string root = UserConfigRoot(platform, home, getenv);
    if (root.empty()) return Fail(Wrap(kNoHome, "locate config dir"));
    dirs.Config = JoinPath(root, kAppFolder);
  }
  dirs.Data = getenv("QOR_DATA_DIR");
  if (dirs.Data.empty()) {
    std::string root = UserDataRoot(platform, home, getenv);
    if (root.empty()) return Fail(Wrap(kNoHome, "locate data dir"));
    dirs.Data = JoinPath(root, kAppFolder);
  }
  return dirs;
}

Result<Dirs> Default() {
  auto getenv = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  };
  return DefaultFor(CurrentPlatform(), getenv("HOME"), getenv);
}

}  // namespace qor::paths

/*
 * Works out how the running program was installed, and names the installer file that a release
 * would carry for that install kind. DetectKind checks APPIMAGE first on Linux builds. Otherwise
 * it resolves the executable's path and passes it to internal::KindOf, along with the build's OS
 * and a stat-based existence test. KindOf decides from the executable's directory alone. An empty
 * Kind means there is no known way to install an update.
 */
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/update/release.hpp"

namespace qor::update {

namespace {

std::string_view BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

// Any stat failure, a permission error included, counts as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The running executable's absolute path with its links resolved where
// they can be; empty when it cannot be found.
std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the returned length n builds the string. A zero or negative
  // result gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  // If realpath fails, the unresolved link target is returned as it is.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

}  // namespace

// An unknown or empty kind gives an empty name, which Manager::Check reads as not installable; the
// dmg name ignores arch.
std::string InstallerName(std::string_view kind, std::string_view version, std::string_view arch) {
  if (kind == kKindDmg) return fmt::format("qorvane_{}_macos_universal.dmg", version);
  if (kind == kKindDeb) return fmt::format("qorvane_{}_linux_{}.deb", version, arch);
  if (kind == kKindRpm) return fmt::format("qorvane_{}_linux_{}.rpm", version, arch);
  if (kind == kKindNsis) return fmt::format("qorvane_{}_windows_{}_setup.exe", version, arch);
  if (kind == kKindAppImage) return fmt::format("qorvane_{}_linux_{}.AppImage", version, arch);
  return {};
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Kind DetectKind() {
  const char* appimage = std::getenv("APPIMAGE");
  // On a Linux build, a set and non-empty APPIMAGE decides the kind without looking at the
  // executable's path.
  if (BuildOS() == "linux" && appimage != nullptr && *appimage != '\0') return std::string(kKindAppImage);
  std::string exe = ExecutablePath();
  if (exe.empty()) return {};
  return internal::KindOf(BuildOS(), exe, Exists);
}

namespace internal {

Kind KindOf(std::string_view os, std::string_view exe,
            const std::function<bool(const std::string&)>& exists) {
  // exists is passed in, so callers can answer it without touching the file system. Example on
  // linux: exe /usr/bin/x gives dir /usr/bin, which means deb if the dpkg list file exists and rpm
  // otherwise. Any other directory gives an empty Kind.
  std::string dir = DirName(exe);
  if (os == "darwin") {
    if (EndsWith(dir, ".app/Contents/MacOS")) return std::string(kKindDmg);
  } else if (os == "windows") {
    if (exists(JoinPath(dir, "uninstall.exe"))) return std::string(kKindNsis);
  } else if (os == "linux") {
    if (dir == "/usr/bin") {
      return std::string(exists("/var/lib/dpkg/info/qorvane.list") ? kKindDeb : kKindRpm);
    }
  }
  return {};
}

}  // namespace internal

}  // namespace qor::update

/*
 * Builds the one-line version report from the program's version, the operating system and
 * processor chosen at compile time, and the compiler's name and version. It registers a "version"
 * subcommand whose action writes that line, newline included, to standard output and always
 * succeeds.
 */
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qor/root.hpp"

namespace qor::cmd {

namespace {

const char* BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

const char* BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  // Any target other than aarch64 reports amd64.
  return "amd64";
#endif
}

std::string Toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#else
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
}

}  // namespace

std::string VersionLine() {
  return fmt::format("qor {} ({}/{}, {})\n", VersionString(), BuildOS(), BuildArch(), Toolchain());
}

void NewVersionCmd(Tree& t) {
  CLI::App* cmd = t.Root().add_subcommand("version", "Print the version");
  t.SetAction(cmd, [](const Context&) -> Status {
    std::string line = VersionLine();
    std::fwrite(line.data(), 1, line.size(), stdout);
    return OK();
  });
}

}  // namespace qor::cmd

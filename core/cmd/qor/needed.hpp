// The shared libraries qor may ask the dynamic loader for. Each one costs
// every command its symbol look-ups and relocations at start-up, also the
// commands that never call it, so the rest are linked statically or loaded
// on first use. Checked by the command tests on the build's own binary and
// by the start-up benchmark on the release binary. Header-only, so that the
// benchmark needs none of the program's libraries.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cmd {

// By the name before ".so". C++ libraries are built in (fmt, toml++) or
// linked statically (libstdc++, libgcc), C libraries linked statically or
// loaded on first use; ld-linux is the loader itself.
inline constexpr std::string_view kAllowedLibraries[] = {
    "libc", "libm", "ld-linux-x86-64", "ld-linux-aarch64",
};
// Allowed only in a sanitizer build: the sanitizers' runtimes, and the
// shared libstdc++ and libgcc_s whose exception calls they hook.
inline constexpr std::string_view kSanitizerLibraries[] = {"libasan", "libubsan", "libtsan", "libstdc++",
                                                           "libgcc_s"};

// The NEEDED entries of the ELF file at path, as readelf -d prints them;
// nothing when readelf cannot be run or finds no dynamic section.
inline std::optional<std::vector<std::string>> NeededLibraries(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = ::popen(("readelf -d --wide " + quoted + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  std::vector<std::string> out;
  size_t at = 0;
  // "... (NEEDED)             Shared library: [libc.so.6]"
  while ((at = text.find("(NEEDED)", at)) != std::string::npos) {
    size_t open = text.find('[', at), close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos) break;
    out.push_back(text.substr(open + 1, close - open - 1));
    at = close;
  }
  if (out.empty() && text.find("Dynamic section") == std::string::npos) return std::nullopt;
  return out;
}

// The entries of needed that are not allowed.
inline std::vector<std::string> UnexpectedLibraries(const std::vector<std::string>& needed, bool sanitized) {
  std::vector<std::string> out;
  for (const auto& lib : needed) {
    std::string_view base = std::string_view(lib).substr(0, lib.find(".so"));
    bool ok = false;
    for (std::string_view a : kAllowedLibraries) ok = ok || base == a;
    if (sanitized) {
      for (std::string_view a : kSanitizerLibraries) ok = ok || base == a;
    }
    if (!ok) out.push_back(lib);
  }
  return out;
}

}  // namespace qor::cmd

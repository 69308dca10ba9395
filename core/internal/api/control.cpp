/*
 * Builds the launch facts an AI client needs to run `qor mcp`, and holds small helpers for the
 * control routes that work without a request: a strict boolean parser and a strict base64 decoder.
 * MCPInfoFor prefers the running program's own file, then a qor file beside it, and only then the
 * executable search. It also records whether the search yields that same file. File identity is
 * judged by the device and inode numbers from stat.
 */
#include "internal/api/control.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"

namespace qor::api::internal {

namespace {

// path with its symbolic links resolved; path itself when that fails.
std::string resolveLinks(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  // canonical fails for a path that does not exist, among other cases; the input is then used
  // unchanged.
  return ec ? path : resolved.string();
}

}  // namespace

OrderedJson ToJSON(const MCPInfo& m) {
  OrderedJson out = OrderedJson::object();
  out["command"] = m.Command;
  out["args"] = m.Args;
  out["found"] = m.Found;
  out["in_path"] = m.InPath;
  out["os"] = m.OS;
  // Env is written only when at least one variable was set, so the key is absent otherwise.
  if (!m.Env.empty()) out["env"] = m.Env;
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Two names for one file, such as a symbolic link and its target, compare equal here; two copies
  // of the same file do not.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

MCPInfo MCPInfoFor(std::string_view os, const std::string& exe, const LookPathFunc& look_path,
                const GetenvFunc& getenv) {
  // The file name looked for beside the running file; on windows it carries the .exe suffix.
  const std::string word = os == "windows" ? "qor.exe" : "qor";
  MCPInfo info;
  info.Command = "qor";
  info.Args = {"mcp"};
  info.OS = std::string(os);

  if (!exe.empty()) {
    std::string self = resolveLinks(exe);
    std::string sibling = JoinPath(DirName(self), word);
    // For example, if exe resolves to /opt/q/qor, it is the program itself. If exe resolves to
    // /opt/q/qor-test and /opt/q/qor is a regular file, that sibling is used instead.
    if (BaseName(self) == word) {
      info.Command = self;
      info.Found = true;
    } else if (IsFile(sibling)) {
      // A test or helper binary next to the real program.
      info.Command = sibling;
      info.Found = true;
    }
  }

  // The search result fills Command only when the running file gave none, but it always decides
  // InPath.
  if (auto found = look_path("qor"); found) {
    std::string path = AbsPath(resolveLinks(*found));
    if (!info.Found) {
      info.Command = path;
      info.Found = true;
    }
    // If the search found the program and Command was empty, both paths here name the same file,
    // so InPath is true whenever stat succeeds on it.
    info.InPath = SameFile(path, info.Command);
  }

  for (const char* name : {"QOR_CONFIG_DIR", "QOR_DATA_DIR"}) {
    std::string value = getenv(name);
    // The MCP process may start in another folder.
    if (!value.empty()) info.Env[name] = AbsPath(value);
  }
  return info;
}

// Matching is exact: "tRUE", "yes" and "" are all false.
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> v{};
    v.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < kAlphabet.size(); ++i)
      v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return v;
  }();
  // Empty input passes this check and skips the loop, so it decodes to an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // The amount of padding is read only from the end of the text; an '=' anywhere else maps to -1
  // in the table and is refused.
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    // data counts the characters in this group that carry bits. Padded positions are shifted in as
    // zero sextets so the group keeps 24 bits.
    size_t data = last ? 4 - pad : 4;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < data) {
        v = kValues[static_cast<unsigned char>(in[i + k])];
        if (v < 0) return std::nullopt;  // '=' in the middle lands here too
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    // With data 2 the group yields one byte, with 3 two bytes, and with 4 three.
    if (data >= 3) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (data == 4) out.push_back(static_cast<char>(group & 0xff));
    // Bits the padding drops must be zero, or two texts would decode alike.
    if (data == 2 && (group & 0xffff) != 0) return std::nullopt;
    // With data 3, the three sextets give 18 bits and two bytes take the top 16. The low byte
    // holds the last 2 bits of the third sextet, which must be zero.
    if (data == 3 && (group & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace qor::api::internal

#include "internal/connectors/window/gnome_extension.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/connectors/window/gnome_platform.hpp"

namespace qor::embed {
const std::vector<File>& gnome_extension();
}

namespace qor::window {
namespace {

constexpr std::string_view kSchema = "org.gnome.shell";
constexpr std::string_view kEnabledKey = "enabled-extensions";
constexpr std::string_view kDisableUserKey = "disable-user-extensions";
constexpr std::string_view kFileNames[] = {"metadata.json", "extension.js"};
constexpr size_t kTokenBytes = 24;
// A shorter token is made anew; a longer one is kept, so an extension that
// already runs goes on accepting the tracker.
constexpr size_t kMinTokenChars = 32;

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string_view EmbeddedFile(std::string_view name) {
  const embed::File* f = embed::Find(GnomeExtensionFiles(), name);
  return f != nullptr ? f->data : std::string_view();
}

Result<std::string> NewToken() {
  unsigned char raw[kTokenBytes];
  if (auto st = crypto::RandomBytes(raw, sizeof raw); !st) return Fail(Wrap(st.error(), "read random bytes"));
  std::string token;
  token.reserve(kTokenBytes * 2 + 1);
  for (unsigned char b : raw) token += fmt::format("{:02x}", b);
  token += '\n';
  return token;
}

Status WriteTokenUnlessKept(const std::string& dir) {
  std::string path = JoinPath(dir, "token");
  if (auto old = ReadFile(path); old && CharCount(TrimSpace(*old)) >= kMinTokenChars) {
    return OK();
  }
  QOR_ASSIGN_OR_RETURN(std::string token, NewToken());
  // Replaced rather than rewritten in place, so the file is 0600 whatever an
  // older one had and the shell never reads half a token.
  return WriteFileAtomic(path, token, 0600);
}

Status SetEnabledList(const std::vector<std::string>& list) {
  QOR_RETURN_IF_ERROR(
      GSettings({"set", std::string(kSchema), std::string(kEnabledKey), FormatGVariantList(list)}));
  return OK();
}

}  // namespace

OrderedJson ToJSON(const GnomeExtension& e) {
  OrderedJson j = OrderedJson::object();
  j["dir"] = e.Dir;
  j["installed"] = e.Installed;
  j["current"] = e.Current;
  j["enabled"] = e.Enabled;
  j["running"] = e.Running;
  if (e.UserExtensionsOff) j["user_extensions_off"] = true;
  if (!e.Note.empty()) j["note"] = e.Note;
  return j;
}

const std::vector<embed::File>& GnomeExtensionFiles() { return embed::gnome_extension(); }

Result<std::string> GnomeExtensionDir() {
  std::string base;
  // A relative value is ignored, as the XDG rules say (and as the tracker's
  // own folders do), so every process finds the same folder.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
    base = JoinPath(JoinPath(home, ".local"), "share");
  }
  return JoinPath(JoinPath(JoinPath(base, "gnome-shell"), "extensions"), kGnomeExtensionUUID);
}

Result<GnomeExtension> GnomeExtensionStatus() {
  GnomeExtension ext;
  QOR_ASSIGN_OR_RETURN(ext.Dir, GnomeExtensionDir());

  ext.Installed = FileExists(JoinPath(ext.Dir, "extension.js"));
  ext.Current = ext.Installed;
  for (std::string_view name : kFileNames) {
    auto on_disk = ReadFile(JoinPath(ext.Dir, name));
    if (!on_disk || *on_disk != EmbeddedFile(name)) ext.Current = false;
  }

  if (auto list = GSettingsList(kEnabledKey); list) {
    ext.Enabled = Contains(*list, kGnomeExtensionUUID);
  }
  if (auto off = GSettings({"get", std::string(kSchema), std::string(kDisableUserKey)}); off) {
    ext.UserExtensionsOff = TrimSpace(*off) == "true";
  }
  ext.Running = GnomeExtensionRunning();

  if (!ext.Installed) {
    ext.Note = "not installed: run `qor gnome-extension install`";
  } else if (ext.UserExtensionsOff) {
    ext.Note =
        "GNOME extensions are switched off for this user (Extensions app, or gsettings set "
        "org.gnome.shell disable-user-extensions false)";
  } else if (!ext.Running) {
    ext.Note = "installed; GNOME loads it after you log out and back in";
  } else if (!ext.Current) {
    ext.Note = "running an older version: run `qor gnome-extension install` and log in again";
  }
  return ext;
}

Result<GnomeExtension> InstallGnomeExtension() {
  QOR_ASSIGN_OR_RETURN(std::string dir, GnomeExtensionDir());
  QOR_RETURN_IF_ERROR(MakeDirs(dir, 0755));
  for (std::string_view name : kFileNames) {
    std::string file = JoinPath(dir, name);
    // An existing file is rewritten in place and keeps its mode.
    struct stat st{};
    bool existed = ::stat(file.c_str(), &st) == 0;
    QOR_RETURN_IF_ERROR(WriteFile(file, EmbeddedFile(name), 0644));
    // The umask may have narrowed the mode a new file is created with.
    if (!existed && ::chmod(file.c_str(), 0644) != 0) {
      return Fail(SysError("chmod", file, errno));
    }
  }
  QOR_RETURN_IF_ERROR(WriteTokenUnlessKept(dir));

  if (auto enabled = EnableGnomeExtension(); !enabled) {
    GnomeExtension ext;
    if (auto status = GnomeExtensionStatus(); status) {
      ext = std::move(*status);
    } else {
      ext.Dir = dir;
    }
    ext.Note = "installed, but not enabled: " + enabled.error().Message() +
               "; enable it in the Extensions app after logging in again";
    return ext;
  }
  return GnomeExtensionStatus();
}

Status UninstallGnomeExtension() {
  QOR_ASSIGN_OR_RETURN(std::string dir, GnomeExtensionDir());

  if (auto list = GSettingsList(kEnabledKey); list && Contains(*list, kGnomeExtensionUUID)) {
    std::erase(*list, std::string(kGnomeExtensionUUID));
    QOR_RETURN_IF_ERROR(SetEnabledList(*list));
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(SysError("unlinkat", dir, ec.value()));
  return OK();
}

Status EnableGnomeExtension() {
  QOR_ASSIGN_OR_RETURN(auto list, GSettingsList(kEnabledKey));
  if (Contains(list, kGnomeExtensionUUID)) return OK();
  list.emplace_back(kGnomeExtensionUUID);
  return SetEnabledList(list);
}

Result<std::string> GSettings(const std::vector<std::string>& args) {
  childproc::Command cmd{.path = "gsettings", .args = args};
  // A hung gsettings must not hold up a status request for good.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto run = childproc::Run(ctx, cmd);
  cancel();
  if (!run) {
    if (Is(run.error(), childproc::ErrNotFound) || Is(run.error(), ErrNotExist)) {
      return Fail("gsettings is not installed (is this GNOME?)");
    }
    return Fail(run.error());
  }
  // Both streams together, as the user would see them in a terminal.
  std::string output = run->out + run->err;
  if (!run->status.Success()) {
    return Fail(fmt::format("gsettings {}: {}", JoinStrings(args, " "), TrimSpace(output)));
  }
  return output;
}

Result<std::vector<std::string>> GSettingsList(std::string_view key) {
  QOR_ASSIGN_OR_RETURN(std::string out, GSettings({"get", std::string(kSchema), std::string(key)}));
  return ParseGVariantList(out);
}

Result<std::vector<std::string>> ParseGVariantList(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() > 2 && StartsWith(s, "@as")) s = TrimSpace(s.substr(3));
  if (!StartsWith(s, "[") || !EndsWith(s, "]") || s.size() < 2) {
    return Fail(fmt::format("not a string list: {}", Quote(s)));
  }
  std::string_view rest = TrimSpace(s.substr(1, s.size() - 2));
  std::vector<std::string> items;
  while (!rest.empty()) {
    char quote = rest.front();
    if (quote != '\'' && quote != '"') {
      return Fail(fmt::format("not a string list near {}", Quote(rest)));
    }
    size_t end = rest.find(quote, 1);
    if (end == std::string_view::npos) {
      return Fail(fmt::format("unterminated string in {}", Quote(rest)));
    }
    items.emplace_back(rest.substr(1, end - 1));
    rest = TrimSpace(rest.substr(end + 1));
    if (rest.empty()) break;
    // Only a comma or the end may follow an item.
    if (rest.front() != ',') {
      return Fail(fmt::format("not a string list near {}", Quote(rest)));
    }
    rest = TrimSpace(rest.substr(1));
  }
  return items;
}

std::string FormatGVariantList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c != '\'') out += c;
    }
    out += '\'';
  }
  out += ']';
  return out;
}

}  // namespace qor::window

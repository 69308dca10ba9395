// The GNOME Shell extension through which the tracker sees the focused
// window on Wayland: its files carried in the program, installing, enabling,
// reporting its state and removing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/embed.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"

namespace qor::window {

// The extension's UUID: its folder name, the "uuid" of its metadata and its
// entry in the shell's enabled-extensions list.
inline constexpr std::string_view kGnomeExtensionUUID = "tracker@qorvane.dev";

// Where the extension answers on GNOME Shell's own session-bus connection.
inline constexpr std::string_view kGnomeShellBusName = "org.gnome.Shell";
inline constexpr std::string_view kGnomeObjectPath = "/dev/qorvane/Tracker";
inline constexpr std::string_view kGnomeInterface = "dev.qorvane.Tracker";

// The extension's state.
struct GnomeExtension {
  std::string Dir;
  bool Installed = false;
  bool Current = false;
  bool Enabled = false;
  bool Running = false;
  bool UserExtensionsOff = false;
  std::string Note;
};

// "dir", "installed", "current", "enabled", "running", then
// "user_extensions_off" only when true and "note" only when not empty.
OrderedJson ToJSON(const GnomeExtension& e);

Result<GnomeExtension> GnomeExtensionStatus();
// Writes the files and the token and enables the extension. A failure to
// enable is no error: the state's note says what to do.
Result<GnomeExtension> InstallGnomeExtension();
Status UninstallGnomeExtension();

// The extension's files carried in the program: "metadata.json" and
// "extension.js".
const std::vector<embed::File>& GnomeExtensionFiles();

// $XDG_DATA_HOME (or ~/.local/share)/gnome-shell/extensions/<uuid>.
Result<std::string> GnomeExtensionDir();
// Appends the UUID to the shell's enabled-extensions list unless present.
Status EnableGnomeExtension();
// Runs the gsettings program found on PATH; its output, untrimmed.
Result<std::string> GSettings(const std::vector<std::string>& args);
// A list of text under key of "org.gnome.shell".
Result<std::vector<std::string>> GSettingsList(std::string_view key);
// The GVariant text of a list of text, as gsettings prints it: "@as []",
// "['a', \"b\"]".
Result<std::vector<std::string>> ParseGVariantList(std::string_view text);
// "['a', 'b']"; single quotes inside items are dropped.
std::string FormatGVariantList(const std::vector<std::string>& items);

}  // namespace qor::window

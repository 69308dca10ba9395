// `qor gnome-extension`: the GNOME Shell extension through which the window
// connector sees the focused window on Wayland.
#include <CLI/CLI.hpp>

#include "cmd/qor/root.hpp"
#include "internal/base/json.hpp"
#include "internal/connectors/window/gnome_extension.hpp"

namespace qor::cmd {

// The bare command prints the extension's status as JSON, and install prints the status after
// installing.
void NewGnomeExtensionCmd(Tree& t) {
  CLI::App* cmd = t.Root().add_subcommand(
      "gnome-extension", "Install the GNOME Shell extension that lets qor see the active window on Wayland");
  cmd->footer(
      "GNOME on Wayland shows no application the active window or the screen. The qorvane extension "
      "does it from inside the shell, for qor only (calls must carry a token written next to the "
      "extension). It is copied into ~/.local/share/gnome-shell/extensions and enabled; GNOME loads "
      "it after the next login.");
  // Running gnome-extension without a subcommand only reads the status and changes nothing.
  t.SetAction(cmd, [](const Context&) -> Status {
    QOR_ASSIGN_OR_RETURN(auto st, window::GnomeExtensionStatus());
    return PrintJSON(stdout, window::ToJSON(st));
  });
  CLI::App* install = cmd->add_subcommand(
      "install", "Copy the extension into your GNOME extensions and enable it (takes effect after the next login)");
  t.SetAction(install, [](const Context&) -> Status {
    QOR_ASSIGN_OR_RETURN(auto st, window::InstallGnomeExtension());
    return PrintJSON(stdout, window::ToJSON(st));
  });
  CLI::App* uninstall = cmd->add_subcommand("uninstall", "Disable the extension and remove its files");
  // Unlike the other two actions, uninstall prints nothing on success and only returns its status.
  t.SetAction(uninstall, [](const Context&) -> Status { return window::UninstallGnomeExtension(); });
}

}  // namespace qor::cmd

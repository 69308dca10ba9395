// The Linux backend of the window connector: asks the tracker's GNOME Shell
// extension over the session bus for the focused window and its picture.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/connectors/window/window_types.hpp"

namespace qor::window {

// GNOME runs, but the extension cannot be asked. Each text says what to do.
// No session bus to reach the shell through (ssh, cron, a system service);
// wrapped together with ErrUnsupported.
inline const Error ErrNoDesktopSession =
    Error::Sentinel("qor must run inside your desktop session");
inline const Error ErrGnomeExtensionNotInstalled = Error::Sentinel(
    "the qorvane GNOME Shell extension is not installed: run `qor gnome-extension install`, then "
    "log out and back in");
inline const Error ErrGnomeExtensionNotRunning = Error::Sentinel(
    "GNOME Shell has not loaded the qorvane extension: log out and back in after `qor "
    "gnome-extension install` (`qor gnome-extension` shows its state)");
inline const Error ErrGnomeWrongToken = Error::Sentinel(
    "the qorvane GNOME Shell extension refused the tracker's token: run `qor gnome-extension "
    "install`, then log out and back in");

struct GnomePlatformOptions {
  // The session bus to use; empty: this login's ($DBUS_SESSION_BUS_ADDRESS,
  // else the bus in $XDG_RUNTIME_DIR).
  std::string BusAddress;
  // The token file; empty: "token" in the installed extension's folder.
  std::string TokenPath;
  // Time-outs of one call: the shell answers from its main loop, so a slow
  // answer means it is busy and the tick is better skipped than held up.
  Duration CallTimeout = std::chrono::seconds(2);
  Duration ScreenshotTimeout = std::chrono::seconds(5);
};

// The GNOME backend. It loads gio and connects on first use and keeps one
// connection, which the connector's thread and an on-demand capture share.
//
// ActiveWindow and Capture fail with ErrUnsupported (wrapped) when there is
// no session bus or nothing owns org.gnome.Shell on it (not GNOME); with
// ErrGnomeExtensionNotInstalled when the token file is missing,
// ErrGnomeExtensionNotRunning when the shell does not serve the extension's
// object, and ErrGnomeWrongToken when the extension refuses the token.
// ActiveWindow fails with "no application window has the focus" when the
// overview is shown, the session is locked or nothing has the focus.
std::unique_ptr<Platform> NewGnomePlatform(GnomePlatformOptions options = {});

// Whether the running shell has loaded the extension: its Version property
// can be read on this login's session bus.
bool GnomeExtensionRunning();

// Advice for the GNOME failures above, in the doctor's style; empty for any
// other error.
std::vector<std::string> GnomeHints(const Error& err);

}  // namespace qor::window

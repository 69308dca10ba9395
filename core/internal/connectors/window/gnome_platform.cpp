#include "internal/connectors/window/gnome_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/window/gnome_extension.hpp"
#include "internal/gio/dbus.hpp"
#include "internal/imaging/imaging.hpp"

namespace qor::window {
namespace {

constexpr std::string_view kDBusPrefix = "org.freedesktop.DBus.Error.";

bool IsDBusError(const gio::DBusError& e, std::string_view name) {
  return StartsWith(e.name, kDBusPrefix) &&
         std::string_view(e.name).substr(kDBusPrefix.size()) == name;
}

Error Unsupported(std::string_view why) {
  return WrapText(ErrUnsupported, fmt::format("{}: {}", ErrUnsupported.Message(), why));
}

// Nothing reachable that could be GNOME: not "unsupported", but run from
// outside the desktop.
Error NoSession(std::string_view why) {
  return Error::Wrapping(
      fmt::format("no session bus ({}): {}", why, ErrNoDesktopSession.Message()),
      {ErrNoDesktopSession, ErrUnsupported});
}

Error NotGnome() {
  return Unsupported("nothing owns org.gnome.Shell on the session bus (is this GNOME?)");
}

// Turns the bus's answer to a failed call into our error.
Error CallError(std::string_view method, const Error& err) {
  const gio::DBusError* e = err.As<gio::DBusError>();
  if (e == nullptr) return Errorf("GNOME Shell {}: {}", method, err.Message());
  if (IsDBusError(*e, "AccessDenied")) return ErrGnomeWrongToken;
  if (IsDBusError(*e, "ServiceUnknown") || IsDBusError(*e, "NameHasNoOwner")) return NotGnome();
  if (IsDBusError(*e, "UnknownObject") || IsDBusError(*e, "UnknownMethod") ||
      IsDBusError(*e, "UnknownInterface") || IsDBusError(*e, "UnknownProperty")) {
    return ErrGnomeExtensionNotRunning;
  }
  if (e->timed_out || IsDBusError(*e, "NoReply") || IsDBusError(*e, "Timeout")) {
    return Errorf("GNOME Shell did not answer {} in time", method);
  }
  // The extension's own failures ("screenshot: ...") read well as they are.
  if (IsDBusError(*e, "Failed") && !e->message.empty()) return Error(e->message);
  return Errorf("GNOME Shell {}: {}", method, err.Message());
}

class GnomePlatform final : public Platform {
 public:
  explicit GnomePlatform(GnomePlatformOptions options) : options_(std::move(options)) {}

  Result<Window> ActiveWindow(const Context& ctx) override {
    QOR_RETURN_IF_ERROR(ctx.Err());
    QOR_ASSIGN_OR_RETURN(std::string token, Token());
    QOR_ASSIGN_OR_RETURN(
        gio::Reply answer,
        CallShell("ActiveWindow", options_.CallTimeout, "(s)",
                  [&](const gio::Api& api) { return api.variant_new("(s)", token.c_str()); }));
    QOR_RETURN_IF_ERROR(ctx.Err());
    return ParseWindow(answer.String(0));
  }

  Result<imaging::Image> Capture(const Context& ctx, const Window& w) override {
    QOR_RETURN_IF_ERROR(ctx.Err());
    // An empty rectangle asks for the whole screen.
    int32_t x = 0, y = 0, width = 0, height = 0;
    if (!w.Bounds.Empty()) {
      x = w.Bounds.Min.X;
      y = w.Bounds.Min.Y;
      width = w.Bounds.Dx();
      height = w.Bounds.Dy();
    }
    QOR_ASSIGN_OR_RETURN(std::string token, Token());
    QOR_ASSIGN_OR_RETURN(
        gio::Reply png,
        CallShell("Screenshot", options_.ScreenshotTimeout, "(ay)", [&](const gio::Api& api) {
          return api.variant_new("(siiii)", token.c_str(), x, y, width, height);
        }));
    QOR_RETURN_IF_ERROR(ctx.Err());
    return imaging::DecodePNG(png.Bytes(0));
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    bus_.reset();
    return OK();
  }

  // Reads the Version property: proof that the shell serves the extension.
  Status Ping() {
    QOR_ASSIGN_OR_RETURN(std::shared_ptr<gio::Bus> bus, Connect());
    QOR_RETURN_IF_ERROR(
        Call(*bus, "Version", std::string(kGnomeShellBusName).c_str(),
             std::string(kGnomeObjectPath).c_str(), "org.freedesktop.DBus.Properties", "Get",
             bus->api().variant_new("(ss)", std::string(kGnomeInterface).c_str(), "Version"), "(v)",
             options_.CallTimeout));
    return OK();
  }

 private:
  // The connection, made on first use and shared by every caller: GDBus
  // serves calls from several threads at once, so only making and dropping
  // it takes the lock.
  Result<std::shared_ptr<gio::Bus>> Connect() {
    std::lock_guard lock(mu_);
    if (bus_ != nullptr) return bus_;
    if (options_.BusAddress.empty()) {
      if (auto present = gio::SessionBusPresent(); !present) {
        return Fail(NoSession(present.error().Message()));
      }
    }
    auto api = gio::Load();
    if (!api) return Fail(Unsupported("cannot load the D-Bus library: " + api.error().Message()));
    auto bus = gio::Bus::Connect(**api, options_.BusAddress);
    if (!bus) return Fail(NoSession(bus.error().Message()));
    bus_ = *bus;
    return bus_;
  }

  // One call on bus. A connection that broke is dropped so the next call
  // starts afresh.
  Result<gio::Reply> Call(gio::Bus& bus, std::string_view what, const char* destination,
                          const char* path, const char* interface, const char* method,
                          gio::Variant* parameters, const char* reply_type, Duration timeout) {
    auto reply = bus.Call(destination, path, interface, method, parameters, reply_type, timeout);
    if (reply) return reply;
    const gio::DBusError* why = reply.error().As<gio::DBusError>();
    if (why == nullptr || why->closed) {
      std::lock_guard lock(mu_);
      if (bus_.get() == &bus) bus_.reset();
    }
    return Fail(CallError(what, reply.error()));
  }

  // A method of the extension's interface; params builds its arguments.
  template <class Params>
  Result<gio::Reply> CallShell(const char* method, Duration timeout, const char* reply_type,
                               Params&& params) {
    QOR_ASSIGN_OR_RETURN(std::shared_ptr<gio::Bus> bus, Connect());
    return Call(*bus, method, std::string(kGnomeShellBusName).c_str(),
                std::string(kGnomeObjectPath).c_str(), std::string(kGnomeInterface).c_str(), method,
                params(bus->api()), reply_type, timeout);
  }

  // Read on every call, so a token written by a later install counts at once.
  Result<std::string> Token() {
    std::string path = options_.TokenPath;
    if (path.empty()) {
      QOR_ASSIGN_OR_RETURN(std::string dir, GnomeExtensionDir());
      path = JoinPath(dir, "token");
    }
    auto token = ReadFile(path);
    if (token && !TrimSpace(*token).empty()) return std::string(TrimSpace(*token));
    // Without the token there is nothing to ask; say why, GNOME or not.
    QOR_ASSIGN_OR_RETURN(bool gnome, ShellOwned());
    if (!gnome) return Fail(NotGnome());
    return Fail(ErrGnomeExtensionNotInstalled);
  }

  Result<bool> ShellOwned() {
    QOR_ASSIGN_OR_RETURN(std::shared_ptr<gio::Bus> bus, Connect());
    QOR_ASSIGN_OR_RETURN(
        gio::Reply owned,
        Call(*bus, "NameHasOwner", "org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "NameHasOwner",
             bus->api().variant_new("(s)", std::string(kGnomeShellBusName).c_str()), "(b)",
             options_.CallTimeout));
    return owned.Bool(0);
  }

  static Result<Window> ParseWindow(std::string_view answer) {
    if (TrimSpace(answer).empty()) return Fail("no application window has the focus");
    auto parsed = ParseJSON(answer);
    if (!parsed || !parsed->is_object()) {
      return Fail(
          Errorf("GNOME Shell extension: unreadable window {}", Quote(CutBytes(answer, 200))));
    }
    const Json& j = *parsed;
    auto text = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) -> int64_t {
      auto it = j.find(key);
      // Whole numbers only: converting an out-of-range float is undefined.
      return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    Window w;
    // The window tracker's name is what the user knows; the class stands in
    // for windows it cannot match to an application.
    w.App = text("app");
    if (w.App.empty()) w.App = text("wm_class");
    w.Title = text("title");
    w.PID = number("pid");
    if (auto it = j.find("id"); it != j.end() && it->is_number_unsigned()) {
      w.ID = it->get<uint64_t>();
    } else if (it != j.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
      w.ID = static_cast<uint64_t>(it->get<int64_t>());
    }
    int64_t x = number("x"), y = number("y");
    int64_t width = number("width"), height = number("height");
    w.Bounds.Min = {static_cast<int>(x), static_cast<int>(y)};
    w.Bounds.Max = {static_cast<int>(x + std::max<int64_t>(width, 0)),
                    static_cast<int>(y + std::max<int64_t>(height, 0))};
    return w;
  }

  const GnomePlatformOptions options_;
  std::mutex mu_;
  std::shared_ptr<gio::Bus> bus_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<Platform> NewGnomePlatform(GnomePlatformOptions options) {
  return std::make_unique<GnomePlatform>(std::move(options));
}

bool GnomeExtensionRunning() {
  GnomePlatformOptions options;
  options.CallTimeout = std::chrono::seconds(1);
  GnomePlatform probe(options);
  return probe.Ping().has_value();
}

std::vector<std::string> GnomeHints(const Error& err) {
  if (Is(err, ErrNoDesktopSession)) {
    return {
        "Start qor from your desktop session (a terminal in it, or at login): over ssh, from cron "
        "or as a system service it cannot see the desktop's windows. `qor emit` and the other "
        "connectors work anywhere."};
  }
  if (Is(err, ErrGnomeExtensionNotInstalled)) {
    return {
        "On GNOME under Wayland qor sees the active window through its own GNOME Shell extension: "
        "run `qor gnome-extension install`, then log out and back in."};
  }
  if (Is(err, ErrGnomeExtensionNotRunning)) {
    return {
        "GNOME Shell loads a newly installed extension only at login: log out and back in, then "
        "check that `qor gnome-extension` shows it running.",
        "If it still does not run, switch user extensions on in the Extensions app and enable "
        "qorvane there."};
  }
  if (Is(err, ErrGnomeWrongToken)) {
    return {
        "The extension answers only the token written next to it, read when the shell loads it: "
        "run `qor gnome-extension install`, then log out and back in."};
  }
  return {};
}

}  // namespace qor::window

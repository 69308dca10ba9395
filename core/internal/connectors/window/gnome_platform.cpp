#include "internal/connectors/window/gnome_platform.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/window/gnome_extension.hpp"
#include "internal/imaging/imaging.hpp"

namespace qor::window {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr std::string_view kDBusPrefix = "org.freedesktop.DBus.Error.";

bool IsDBusError(const sdbus::Error& e, std::string_view name) {
  return StartsWith(e.getName(), kDBusPrefix) && e.getName().substr(kDBusPrefix.size()) == name;
}

Error Unsupported(std::string_view why) {
  return WrapText(ErrUnsupported, fmt::format("{}: {}", ErrUnsupported.Message(), why));
}

Error NotGnome() {
  return Unsupported("nothing owns org.gnome.Shell on the session bus (is this GNOME?)");
}

// Turns the bus's answer to a failed call into our error.
Error CallError(std::string_view method, const sdbus::Error& e) {
  if (IsDBusError(e, "AccessDenied")) return ErrGnomeWrongToken;
  if (IsDBusError(e, "ServiceUnknown") || IsDBusError(e, "NameHasNoOwner")) return NotGnome();
  if (IsDBusError(e, "UnknownObject") || IsDBusError(e, "UnknownMethod") ||
      IsDBusError(e, "UnknownInterface") || IsDBusError(e, "UnknownProperty")) {
    return ErrGnomeExtensionNotRunning;
  }
  if (IsDBusError(e, "NoReply") || IsDBusError(e, "Timeout") ||
      e.getName() == "System.Error.ETIMEDOUT") {
    return Errorf("GNOME Shell did not answer {} in time", method);
  }
  // The extension's own failures ("screenshot: ...") read well as they are.
  if (IsDBusError(e, "Failed") && !e.getMessage().empty()) return Error(e.getMessage());
  return Errorf("GNOME Shell {}: {}: {}", method, e.getName(), e.getMessage());
}

class GnomePlatform final : public platform {
 public:
  explicit GnomePlatform(GnomePlatformOptions options) : options_(std::move(options)) {}

  Result<Window> ActiveWindow(const Context& ctx) override {
    QOR_RETURN_IF_ERROR(ctx.Err());
    std::string answer;
    {
      std::lock_guard lock(mu_);
      QOR_ASSIGN_OR_RETURN(std::string token, TokenLocked());
      QOR_RETURN_IF_ERROR(CallLocked("ActiveWindow", [&] {
        proxy_->callMethod("ActiveWindow")
            .onInterface(std::string(kGnomeInterface))
            .withTimeout(duration_cast<microseconds>(options_.CallTimeout))
            .withArguments(token)
            .storeResultsTo(answer);
      }));
    }
    QOR_RETURN_IF_ERROR(ctx.Err());
    return ParseWindow(answer);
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
    std::vector<uint8_t> png;
    {
      std::lock_guard lock(mu_);
      QOR_ASSIGN_OR_RETURN(std::string token, TokenLocked());
      QOR_RETURN_IF_ERROR(CallLocked("Screenshot", [&] {
        proxy_->callMethod("Screenshot")
            .onInterface(std::string(kGnomeInterface))
            .withTimeout(duration_cast<microseconds>(options_.ScreenshotTimeout))
            .withArguments(token, x, y, width, height)
            .storeResultsTo(png);
      }));
    }
    QOR_RETURN_IF_ERROR(ctx.Err());
    return imaging::DecodePNG(
        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    proxy_.reset();
    conn_.reset();
    return OK();
  }

  // Reads the Version property: proof that the shell serves the extension.
  Status Ping() {
    std::lock_guard lock(mu_);
    return CallLocked("Version", [&] {
      sdbus::Variant version;
      proxy_->callMethod("Get")
          .onInterface("org.freedesktop.DBus.Properties")
          .withTimeout(duration_cast<microseconds>(options_.CallTimeout))
          .withArguments(std::string(kGnomeInterface), std::string("Version"))
          .storeResultsTo(version);
    });
  }

 private:
  Status ConnectLocked() {
    if (proxy_ != nullptr) return OK();
    try {
      conn_ = options_.BusAddress.empty()
                  ? sdbus::createSessionBusConnection()
                  : sdbus::createSessionBusConnectionWithAddress(options_.BusAddress);
      proxy_ = sdbus::createProxy(*conn_, std::string(kGnomeShellBusName),
                                  std::string(kGnomeObjectPath));
    } catch (const sdbus::Error& e) {
      proxy_.reset();
      conn_.reset();
      return Fail(Unsupported(fmt::format("no session bus ({})", e.getMessage())));
    }
    return OK();
  }

  // Runs one call on the connection, made first when needed. A connection
  // that broke is dropped so the next call starts afresh.
  template <class F>
  Status CallLocked(std::string_view method, F&& call) {
    QOR_RETURN_IF_ERROR(ConnectLocked());
    try {
      call();
      return OK();
    } catch (const sdbus::Error& e) {
      if (StartsWith(e.getName(), "System.Error.") && e.getName() != "System.Error.ETIMEDOUT") {
        proxy_.reset();
        conn_.reset();
      }
      return Fail(CallError(method, e));
    } catch (const std::exception& e) {
      return Fail(Errorf("GNOME Shell {}: {}", method, e.what()));
    }
  }

  // Read on every call, so a token written by a later install counts at once.
  Result<std::string> TokenLocked() {
    std::string path = options_.TokenPath;
    if (path.empty()) {
      QOR_ASSIGN_OR_RETURN(std::string dir, gnomeExtensionDir());
      path = JoinPath(dir, "token");
    }
    auto token = ReadFile(path);
    if (token && !TrimSpace(*token).empty()) return std::string(TrimSpace(*token));
    // Without the token there is nothing to ask; say why, GNOME or not.
    QOR_ASSIGN_OR_RETURN(bool gnome, ShellOwnedLocked());
    if (!gnome) return Fail(NotGnome());
    return Fail(ErrGnomeExtensionNotInstalled);
  }

  Result<bool> ShellOwnedLocked() {
    QOR_RETURN_IF_ERROR(ConnectLocked());
    try {
      auto bus = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      bool owned = false;
      bus->callMethod("NameHasOwner")
          .onInterface("org.freedesktop.DBus")
          .withTimeout(duration_cast<microseconds>(options_.CallTimeout))
          .withArguments(std::string(kGnomeShellBusName))
          .storeResultsTo(owned);
      return owned;
    } catch (const sdbus::Error& e) {
      return Fail(CallError("NameHasOwner", e));
    }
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
  std::mutex mu_;  // guards the connection: sd-bus is not for concurrent use
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace

std::unique_ptr<platform> NewGnomePlatform(GnomePlatformOptions options) {
  return std::make_unique<GnomePlatform>(std::move(options));
}

bool gnomeExtensionRunning() {
  GnomePlatformOptions options;
  options.CallTimeout = std::chrono::seconds(1);
  GnomePlatform probe(options);
  return probe.Ping().has_value();
}

std::vector<std::string> GnomeHints(const Error& err) {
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

/*
 * Stands in for GNOME Shell on a given D-Bus session bus. It claims org.gnome.Shell and, with the
 * extension enabled, exports ActiveWindow, Screenshot and a Version property at kObjectPath. Start
 * reads the token, encodes the full-screen PNG in advance, registers the handlers and runs the bus
 * event loop on its own thread. Handlers check the token and record screenshot areas and refusals
 * under mu_. In hang mode, ActiveWindow results are kept in held_ and never completed; the
 * destructor leaves the event loop before dropping them.
 */
#include "testing/gnome/fake_shell.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/imaging/imaging.hpp"

namespace qor::gnometest {

namespace {

// A w×h picture of one colour as PNG.
Result<std::string> SolidPNG(int w, int h) {
  // Pix holds four bytes per pixel (red, green, blue, alpha), hence the step of 4.
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.Pix.size(); i += 4) {
    img.Pix[i] = 40;
    img.Pix[i + 1] = 90;
    img.Pix[i + 2] = 160;
    img.Pix[i + 3] = 255;
  }
  return imaging::EncodePNG(img);
}

}  // namespace

FakeShell::FakeShell(FakeShellOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<FakeShell>> FakeShell::Start(FakeShellOptions options) {
  std::unique_ptr<FakeShell> shell(new FakeShell(std::move(options)));
  // An unreadable token file leaves token_ empty, and CheckToken then refuses every call.
  if (auto token = ReadFile(shell->options_.TokenPath); token) {
    shell->token_ = std::string(TrimSpace(*token));
  }
  if (shell->options_.Extension) {
    // Painting and packing the whole screen takes seconds on a loaded
    // machine with sanitizers; done here, it stays out of the caller's
    // time-out for the call.
    auto png = SolidPNG(shell->options_.ScreenWidth, shell->options_.ScreenHeight);
    if (!png) return Fail(fmt::format("fake GNOME Shell: {}", png.error().Message()));
    shell->screen_png_ = std::move(*png);
  }
  try {
    shell->conn_ = sdbus::createSessionBusConnectionWithAddress(shell->options_.BusAddress);
    if (shell->options_.Extension) {
      // The handlers hold a raw pointer; they run only until the destructor stops the event loop.
      FakeShell* self = shell.get();
      shell->object_ = sdbus::createObject(*shell->conn_, kObjectPath);
      if (shell->options_.Hang) {
        shell->object_->registerMethod("ActiveWindow")
            .onInterface(kInterface)
            .implementedAs([self](sdbus::Result<std::string>&& result, const std::string&) {
              // The pending result is stored instead of answered, so the caller gets no reply and
              // waits until its own time-out or until the shell is destroyed.
              self->held_.push_back(
                  std::make_shared<sdbus::Result<std::string>>(std::move(result)));
            });
      } else {
        shell->object_->registerMethod("ActiveWindow")
            .onInterface(kInterface)
            .implementedAs([self](const std::string& token) {
              // A wrong token throws sdbus::Error, which the caller receives as a D-Bus error
              // reply.
              self->CheckToken(token);
              return self->options_.WindowJSON;
            });
      }
      shell->object_->registerMethod("Screenshot")
          .onInterface(kInterface)
          .implementedAs(
              [self](const std::string& token, int32_t x, int32_t y, int32_t w, int32_t h) {
                std::string png = self->Screenshot(token, {x, y, w, h});
                return std::vector<uint8_t>(png.begin(), png.end());
              });
      shell->object_->registerProperty("Version").onInterface(kInterface).withGetter([] {
        return uint32_t{1};
      });
      shell->object_->finishRegistration();
    }
    // The name is claimed even without the extension, so the name exists but no object answers
    // under it.
    shell->conn_->requestName("org.gnome.Shell");
    shell->conn_->enterEventLoopAsync();
  } catch (const sdbus::Error& e) {
    return Fail(fmt::format("fake GNOME Shell: {}", e.what()));
  }
  return shell;
}

// The event loop stops first so that no handler runs while held results, the object and the
// connection are destroyed, in that order.
FakeShell::~FakeShell() {
  if (conn_ != nullptr) conn_->leaveEventLoop();
  held_.clear();
  object_.reset();
  conn_.reset();
}

void FakeShell::CheckToken(const std::string& token) {
  // With an empty token every call is refused, whatever the caller sends.
  if (token_.empty() || token != token_) {
    std::lock_guard lock(mu_);
    ++refused_;
    throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "wrong token");
  }
}

std::string FakeShell::Screenshot(const std::string& token, Area area) {
  CheckToken(token);
  {
    std::lock_guard lock(mu_);
    screenshots_.push_back(area);
  }
  int w = options_.ScreenWidth, h = options_.ScreenHeight;
  // Only an area with both width and height positive sets the size. An all-zero area, for example,
  // gets the full screen.
  if (area.Width > 0 && area.Height > 0) {
    w = area.Width;
    h = area.Height;
  }
  // The pre-encoded PNG is reused for full-screen requests; any other size encodes a new image on
  // each call.
  if (w == options_.ScreenWidth && h == options_.ScreenHeight && !screen_png_.empty()) {
    return screen_png_;
  }
  auto png = SolidPNG(w, h);
  if (!png)
    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "screenshot: " + png.error().Message());
  return *png;
}

std::vector<FakeShell::Area> FakeShell::Screenshots() const {
  std::lock_guard lock(mu_);
  return screenshots_;
}

int FakeShell::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace qor::gnometest

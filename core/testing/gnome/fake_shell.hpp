// A stand-in for GNOME Shell with the tracker's extension loaded: it owns
// org.gnome.Shell on a given bus and answers the extension's interface with a
// fixture window and screenshots, refusing a wrong token the way the
// extension does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace qor::gnometest {

// The object path and interface the extension exports, written out here on
// their own so a mismatch with the tracker's caller shows.
inline constexpr const char* kObjectPath = "/dev/qorvane/Tracker";
inline constexpr const char* kInterface = "dev.qorvane.Tracker";

struct FakeShellOptions {
  std::string BusAddress;
  // The token file, read once at start as the extension reads it when
  // enabled; a missing or empty file refuses every call.
  std::string TokenPath;
  // The answer of ActiveWindow.
  std::string WindowJSON =
      R"({"id":94,"title":"main.cpp - editor","wm_class":"code","app":"Code","pid":4242,)"
      R"("x":0,"y":0,"width":2560,"height":1600})";
  int ScreenWidth = 2560;
  int ScreenHeight = 1600;
  // false: the shell runs without the extension (no object exported).
  bool Extension = true;
  // true: ActiveWindow is never answered, as by a shell stuck in its main
  // loop.
  bool Hang = false;
};

class FakeShell {
 public:
  static Result<std::unique_ptr<FakeShell>> Start(FakeShellOptions options);
  ~FakeShell();
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  struct Area {
    int32_t X, Y, Width, Height;
    bool operator==(const Area&) const = default;
  };
  // The areas asked of Screenshot with the right token, in order.
  std::vector<Area> Screenshots() const;
  // Calls refused for their token.
  int Refused() const;

 private:
  explicit FakeShell(FakeShellOptions options);
  std::string Screenshot(const std::string& token, Area area);
  void CheckToken(const std::string& token);

  const FakeShellOptions options_;
  std::string token_;
  std::string screen_png_;  // the whole screen, made once at start
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IObject> object_;
  mutable std::mutex mu_;
  std::vector<Area> screenshots_;
  int refused_ = 0;
  // The unanswered calls of Hang, touched on the event loop's thread only.
  std::vector<std::shared_ptr<void>> held_;
};

}  // namespace qor::gnometest

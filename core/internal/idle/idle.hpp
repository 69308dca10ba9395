// How long the user has given no input, from the platform's own source.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace qor::idle {

// What a platform backend returns for a system it cannot serve. The window
// package uses this very value as its own ErrUnsupported.
inline const Error ErrUnsupported = Error::Sentinel("not supported on this platform");

// The idle-time source.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual Status Close() = 0;
  // Time since the last input event.
  virtual Result<Duration> Since(const Context& ctx) = 0;
};

inline constexpr const char* kCoreGraphicsPath =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";

// The macOS detector: CoreGraphics loaded at the first Since, once for the
// detector's life; the path is a parameter so it can be pointed elsewhere.
std::unique_ptr<Detector> NewMac(std::string framework_path = kCoreGraphicsPath);

// The GNOME detector: org.gnome.Mutter.IdleMonitor on the session bus (the
// bus at bus_address when it is given). ErrUnsupported when there is no bus
// or no such service.
std::unique_ptr<Detector> NewGnome(std::string bus_address = "");

// The detector of this platform: NewMac on macOS, NewGnome on Linux, and one
// that always answers ErrUnsupported elsewhere.
std::unique_ptr<Detector> New();

}  // namespace qor::idle

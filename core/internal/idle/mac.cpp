// CoreGraphics is opened at run time so the program needs no Apple headers
// and builds everywhere; the function type below is our own declaration.
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/idle/idle.hpp"

namespace qor::idle {

namespace {

// CGEventSourceSecondsSinceLastEventType(CGEventSourceStateID, CGEventType).
using SecondsSinceFn = double (*)(int32_t state, uint32_t event_type);

// kCGEventSourceStateHIDSystemState: the combined state of all hardware input.
constexpr int32_t kHIDSystemState = 1;
// kCGAnyInputEventType.
constexpr uint32_t kAnyInputEvent = 4294967295u;

class Mac final : public Detector {
 public:
  explicit Mac(std::string path) : path_(std::move(path)) {}

  Status Close() override { return OK(); }

  Result<Duration> Since(const Context&) override {
    std::call_once(once_, [this] { Load(); });
    if (err_) return Fail(*err_);
    const double secs = seconds_since_(kHIDSystemState, kAnyInputEvent);
    const double ns = secs * 1e9;
    // A float outside the range of a duration cannot be converted safely.
    if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) {
      return Fail(Errorf("CoreGraphics gave an idle time of {} seconds", secs));
    }
    return Duration(static_cast<int64_t>(ns));
  }

 private:
  void Load() {
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      const char* msg = dlerror();
      err_ = Error(msg != nullptr ? msg : "dlopen " + path_ + ": failed");
      return;
    }
    dlerror();
    void* sym = dlsym(handle, "CGEventSourceSecondsSinceLastEventType");
    if (sym == nullptr) {
      const char* msg = dlerror();
      err_ = Errorf("load CoreGraphics: {}", msg != nullptr ? msg : "symbol is null");
      return;
    }
    // The library stays loaded for the life of the process.
    seconds_since_ = reinterpret_cast<SecondsSinceFn>(sym);
  }

  std::string path_;
  std::once_flag once_;
  std::optional<Error> err_;
  SecondsSinceFn seconds_since_ = nullptr;
};

}  // namespace

std::unique_ptr<Detector> NewMac(std::string framework_path) {
  return std::make_unique<Mac>(std::move(framework_path));
}

}  // namespace qor::idle

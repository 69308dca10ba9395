#include "internal/connectors/window/mac_platform.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::window {
namespace {

using namespace macapi;

// kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements.
constexpr uint32_t kOnScreenWithoutDesktop = 1 | 16;
// kCGNullWindowID: the list is not relative to any window.
constexpr uint32_t kNullWindowID = 0;
constexpr CFStringEncoding kUTF8 = 0x08000100;  // kCFStringEncodingUTF8
constexpr CFNumberType kSInt64 = 4;             // kCFNumberSInt64Type
constexpr CFIndex kTextBuffer = 4096;
// Smaller windows (tool tips, status items, badges) are not what the user
// works in.
constexpr double kMinArea = 6000;

std::string DlError(const std::string& fallback) {
  const char* msg = dlerror();
  return msg != nullptr ? std::string(msg) : fallback;
}

// Drops the fraction toward zero; values beyond int stop at its limits
// instead of overflowing.
int TruncToInt(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(v);
}

}  // namespace

MacPlatform::MacPlatform(MacPlatformOptions options) : options_(std::move(options)) {}

Status MacPlatform::load() {
  std::call_once(once_, [this] { err_ = loadOnce(); });
  if (err_) return Fail(*err_);
  return OK();
}

std::optional<Error> MacPlatform::loadOnce() {
  // Immediate binding into the global namespace, as the frameworks expect.
  void* cg = dlopen(options_.CoreGraphics.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (cg == nullptr) return Error(DlError("dlopen " + options_.CoreGraphics + ": failed"));
  void* cf = dlopen(options_.CoreFoundation.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (cf == nullptr) return Error(DlError("dlopen " + options_.CoreFoundation + ": failed"));

  std::optional<Error> failed;
  auto bind = [&](void* lib, const char* name, auto& field) {
    if (failed) return;
    dlerror();
    void* sym = dlsym(lib, name);
    if (sym == nullptr) {
      failed = Errorf("load the macOS frameworks: {}", DlError(std::string(name) + ": not found"));
      return;
    }
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(sym);
  };
  bind(cg, "CGWindowListCopyWindowInfo", copy_window_info_);
  bind(cg, "CGRectMakeWithDictionaryRepresentation", rect_from_dict_);
  bind(cg, "CGPreflightScreenCaptureAccess", preflight_);
  bind(cg, "CGRequestScreenCaptureAccess", request_);
  bind(cf, "CFArrayGetCount", array_count_);
  bind(cf, "CFArrayGetValueAtIndex", array_at_);
  bind(cf, "CFDictionaryGetValue", dict_get_);
  bind(cf, "CFStringCreateWithCString", str_create_);
  bind(cf, "CFStringGetCString", str_get_);
  bind(cf, "CFNumberGetValue", num_get_);
  bind(cf, "CFRelease", release_);
  if (failed) return failed;

  auto key = [&](const char* text, CFStringRef& field) {
    if (failed) return;
    field = str_create_(nullptr, text, kUTF8);  // the default allocator
    if (field == nullptr) {
      failed = Errorf("load the macOS frameworks: CFStringCreateWithCString({}) returned nothing",
                      Quote(text));
    }
  };
  key("kCGWindowOwnerName", key_owner_);
  key("kCGWindowName", key_name_);
  key("kCGWindowOwnerPID", key_pid_);
  key("kCGWindowLayer", key_layer_);
  key("kCGWindowNumber", key_number_);
  key("kCGWindowBounds", key_bounds_);
  return failed;
}

std::string MacPlatform::str(const void* dict, CFStringRef key) const {
  const void* value = dict_get_(static_cast<CFDictionaryRef>(dict), key);
  if (value == nullptr) return "";
  std::vector<char> buf(kTextBuffer, '\0');
  if (str_get_(static_cast<CFStringRef>(value), buf.data(), kTextBuffer, kUTF8) == 0) return "";
  return std::string(buf.data(), ::strnlen(buf.data(), buf.size()));
}

std::optional<int64_t> MacPlatform::integer(const void* dict, CFStringRef key) const {
  const void* value = dict_get_(static_cast<CFDictionaryRef>(dict), key);
  if (value == nullptr) return std::nullopt;
  int64_t n = 0;
  if (num_get_(static_cast<CFNumberRef>(value), kSInt64, &n) == 0) return std::nullopt;
  return n;
}

Result<Window> MacPlatform::ActiveWindow(const Context&) {
  QOR_RETURN_IF_ERROR(load());
  CFArrayRef list = copy_window_info_(kOnScreenWithoutDesktop, kNullWindowID);
  if (list == nullptr) return Fail("CGWindowListCopyWindowInfo returned nothing");
  struct Release {
    ReleaseFn release;
    CFArrayRef list;
    ~Release() { release(list); }
  } release{release_, list};

  // The list runs front to back: the first application window is the one
  // with the user's attention.
  const CFIndex n = array_count_(list);
  for (CFIndex i = 0; i < n; ++i) {
    const void* entry = array_at_(list, i);
    if (entry == nullptr) continue;
    std::optional<int64_t> layer = integer(entry, key_layer_);
    if (!layer || *layer != 0) continue;  // menus, the dock, overlays
    std::string owner = str(entry, key_owner_);
    if (owner.empty()) continue;
    const void* bounds = dict_get_(static_cast<CFDictionaryRef>(entry), key_bounds_);
    if (bounds == nullptr) continue;
    CGRect r{};
    if (!rect_from_dict_(static_cast<CFDictionaryRef>(bounds), &r)) continue;
    if (!(r.width * r.height >= kMinArea)) continue;

    Window w;
    w.App = std::move(owner);
    w.Title = str(entry, key_name_);
    int x0 = TruncToInt(r.x), y0 = TruncToInt(r.y);
    int x1 = TruncToInt(r.x + r.width), y1 = TruncToInt(r.y + r.height);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    w.Bounds = Rectangle{{x0, y0}, {x1, y1}};
    w.PID = integer(entry, key_pid_).value_or(0);
    w.ID = static_cast<uint64_t>(integer(entry, key_number_).value_or(0));
    return w;
  }
  return Fail("no application window is on screen");
}

Result<imaging::Image> MacPlatform::Capture(const Context& ctx, const Window& w) {
  QOR_RETURN_IF_ERROR(load());
  if (preflight_()) return grab(ctx, w);
  {
    // Two captures at once must show the system's request only once.
    std::lock_guard lock(ask_mu_);
    if (!asked_) {
      asked_ = true;
      (void)request_();  // the answer counts only after a restart
    }
  }
  return Fail(ErrScreenRecording);
}

Result<imaging::Image> MacPlatform::grab(const Context& ctx, const Window& w) {
  std::string base = options_.TempDir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  std::string pattern = JoinPath(base, "qor-shot-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(SysError("mkdtemp", pattern, errno));
  }
  Defer cleanup([&pattern] {
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
  });
  const std::string out = JoinPath(pattern, "shot.jpg");

  childproc::Command cmd;
  cmd.path = options_.Screencapture;
  cmd.args = {"-x", "-o", "-t", "jpg"};  // no sound, no window shadow
  if (w.ID != 0) {
    cmd.args.push_back("-l");
    cmd.args.push_back(std::to_string(w.ID));
  }  // without a window number the tool takes the whole screen
  cmd.args.push_back(out);

  auto run = childproc::Run(ctx, cmd);
  std::optional<Error> failure;
  std::string output;
  if (!run) {
    failure = run.error();
  } else {
    output = run->out + run->err;
    if (Status st = run->status.Err(); !st) failure = st.error();
  }
  if (failure) {
    return Fail(WrapText(
        *failure, fmt::format("screencapture: {}: {}", failure->Message(), TrimSpace(output))));
  }

  auto bytes = ReadFile(out);
  if (!bytes) return Fail(Wrap(bytes.error(), "screencapture produced no image"));
  return imaging::DecodeJPEG(*bytes);
}

}  // namespace qor::window

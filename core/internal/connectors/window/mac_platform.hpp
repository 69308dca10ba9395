// The macOS backend of the window connector: the window server's list of
// on-screen windows through CoreGraphics and CoreFoundation, both opened at
// run time, and the picture through the system's `screencapture` tool.
//
// No Apple header is used: the types below are our own opaque stand-ins and
// the function signatures our own declarations of the C functions, so this
// file builds (and is tested against a stand-in library) on every system.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/connectors/window/window_types.hpp"
#include "internal/imaging/imaging.hpp"

namespace qor::window {

inline constexpr const char* kMacCoreGraphicsPath =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
inline constexpr const char* kMacCoreFoundationPath =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
inline constexpr const char* kScreencapturePath = "/usr/sbin/screencapture";

// Returned by Capture while the user has not granted screen-recording access.
inline const Error ErrScreenRecording = Error::Sentinel(
    "Screen Recording permission is not granted: open System Settings → Privacy & Security → "
    "Screen & System Audio Recording, enable this app (or the terminal you run qor from) and "
    "restart it");

struct MacPlatformOptions {
  std::string CoreGraphics = kMacCoreGraphicsPath;
  std::string CoreFoundation = kMacCoreFoundationPath;
  std::string Screencapture = kScreencapturePath;
  // Where each capture makes its temporary folder; empty: the system's
  // temporary folder ($TMPDIR, else /tmp).
  std::string TempDir;
};

// Our own stand-ins for the CoreFoundation and CoreGraphics C types.
namespace macapi {
struct CFObject;  // never defined: only pointers to it are handled
using CFTypeRef = const CFObject*;
using CFArrayRef = CFTypeRef;
using CFDictionaryRef = CFTypeRef;
using CFStringRef = CFTypeRef;
using CFNumberRef = CFTypeRef;
using CFAllocatorRef = CFTypeRef;
using CFIndex = long;
using CFStringEncoding = uint32_t;
using CFNumberType = CFIndex;
using Boolean = unsigned char;
struct CGRect {  // origin x, y and size width, height; CGFloat is a double
  double x, y, width, height;
};

using CopyWindowInfoFn = CFArrayRef (*)(uint32_t options, uint32_t relative_to_window);
using RectFromDictFn = bool (*)(CFDictionaryRef dict, CGRect* rect);
using AccessFn = bool (*)();
using ArrayCountFn = CFIndex (*)(CFArrayRef array);
using ArrayAtFn = const void* (*)(CFArrayRef array, CFIndex index);
using DictGetFn = const void* (*)(CFDictionaryRef dict, const void* key);
using StrCreateFn = CFStringRef (*)(CFAllocatorRef alloc, const char* text, CFStringEncoding enc);
using StrGetFn = Boolean (*)(CFStringRef str, char* buffer, CFIndex size, CFStringEncoding enc);
using NumGetFn = Boolean (*)(CFNumberRef number, CFNumberType type, void* value);
using ReleaseFn = void (*)(CFTypeRef object);
}  // namespace macapi

// The backend. Loading happens once, on the first ActiveWindow or Capture;
// its outcome (a failure included) holds for the backend's life. Safe for
// concurrent use.
class MacPlatform final : public Platform {
 public:
  explicit MacPlatform(MacPlatformOptions options = {});

  // The front-most application window; the context is not consulted.
  Result<Window> ActiveWindow(const Context& ctx) override;
  // The window's picture at the size the tool wrote. Without screen-recording
  // access it asks the user once per backend and fails with
  // ErrScreenRecording.
  Result<imaging::Image> Capture(const Context& ctx, const Window& w) override;
  // Releases nothing: the libraries stay open and the keys are kept.
  Status Close() override { return OK(); }

 private:
  Status load();
  std::optional<Error> loadOnce();
  // The text under key; empty when absent or unreadable.
  std::string str(const void* dict, macapi::CFStringRef key) const;
  // The signed 64-bit number under key; nullopt when absent or unreadable.
  std::optional<int64_t> integer(const void* dict, macapi::CFStringRef key) const;
  Result<imaging::Image> grab(const Context& ctx, const Window& w);

  MacPlatformOptions options_;

  std::once_flag once_;
  std::optional<Error> err_;

  macapi::CopyWindowInfoFn copy_window_info_ = nullptr;
  macapi::RectFromDictFn rect_from_dict_ = nullptr;
  macapi::AccessFn preflight_ = nullptr;
  macapi::AccessFn request_ = nullptr;

  macapi::ArrayCountFn array_count_ = nullptr;
  macapi::ArrayAtFn array_at_ = nullptr;
  macapi::DictGetFn dict_get_ = nullptr;
  macapi::StrCreateFn str_create_ = nullptr;
  macapi::StrGetFn str_get_ = nullptr;
  macapi::NumGetFn num_get_ = nullptr;
  macapi::ReleaseFn release_ = nullptr;

  macapi::CFStringRef key_owner_ = nullptr;
  macapi::CFStringRef key_name_ = nullptr;
  macapi::CFStringRef key_pid_ = nullptr;
  macapi::CFStringRef key_layer_ = nullptr;
  macapi::CFStringRef key_number_ = nullptr;
  macapi::CFStringRef key_bounds_ = nullptr;

  std::mutex ask_mu_;
  bool asked_ = false;  // guarded by ask_mu_
};

}  // namespace qor::window

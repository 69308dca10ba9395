/*
 * Opens D-Bus connections and makes blocking method calls through a table of GIO functions (Api),
 * turning GError records into Error values that carry a DBusError payload. Connect finds the
 * address, either given or that of the session bus, and returns a shared Bus that owns the
 * connection. Call sends one message and returns a Reply that owns the answer and reads its
 * children by index. The session bus address comes from the environment, falling back to the bus
 * socket in the runtime directory.
 */
#include "internal/gio/dbus.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace qor::gio {
namespace {

// Takes ownership of raw and frees it. The remote error name, if any, is split off into why.name.
// timed_out and closed are set only for errors in the IO error domain. The text is "name:
// message", or only the message when there is no name; a null record gives "unknown error".
Error FromGError(const Api& api, ErrorRec* raw) {
  DBusError why;
  if (raw == nullptr) {
    why.message = "unknown error";
  } else {
    if (char* name = api.dbus_error_get_remote_error(raw)) {
      why.name = name;
      api.free(name);
      // Stripping removes the remote name from the front of raw->message, so the name appears only
      // once in the joined text.
      api.dbus_error_strip_remote_error(raw);
    }
    why.message = raw->message != nullptr ? raw->message : "";
    if (raw->domain == api.io_error_quark()) {
      why.timed_out = raw->code == kIOErrorTimedOut;
      why.closed = raw->code == kIOErrorClosed;
    }
    api.error_free(raw);
  }
  std::string text = why.name.empty() ? why.message : why.name + ": " + why.message;
  return Error::WithPayload(std::move(text), std::move(why));
}

// A value of a D-Bus address: bytes other than these are written %xx.
std::string EscapeAddressValue(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
      out += static_cast<char>(c);
    } else {
      // For example a space (0x20) becomes "%20"; hex digits are lowercase.
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

}  // namespace

// A non-empty DBUS_SESSION_BUS_ADDRESS is used as it is. Otherwise, for example,
// XDG_RUNTIME_DIR=/run/user/1000 gives "unix:path=/run/user/1000/bus", unchanged because every
// byte there is allowed.
Result<std::string> SessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return std::string(address);
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    return "unix:path=" + EscapeAddressValue(std::string(run) + "/bus");
  }
  return Fail("neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
}

// Unlike SessionBusAddress, this checks that the fallback path is a socket; a set address is
// accepted without any check.
Status SessionBusPresent() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return OK();
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return Fail("neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  std::string path = std::string(run) + "/bus";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return Fail("DBUS_SESSION_BUS_ADDRESS is not set and there is no socket " + path);
  }
  return OK();
}

Result<std::shared_ptr<Bus>> Bus::Connect(const Api& api, std::string_view address) {
  std::string where;
  // An empty address means the session bus.
  if (address.empty()) {
    QOR_ASSIGN_OR_RETURN(where, SessionBusAddress());
  } else {
    where = address;
  }
  ErrorRec* err = nullptr;
  Connection* conn = api.dbus_connection_new_for_address_sync(
      where.c_str(),
      ConnectionFlags::kAuthenticationClient | ConnectionFlags::kMessageBusConnection, nullptr,
      nullptr, &err);
  if (conn == nullptr) return Fail(FromGError(api, err));
  // Frees any error record left after a successful connect.
  if (err != nullptr) api.error_free(err);
  return std::shared_ptr<Bus>(new Bus(api, conn));
}

Bus::~Bus() { api_.object_unref(conn_); }

bool Bus::Closed() const { return api_.dbus_connection_is_closed(conn_) != 0; }

Result<Reply> Bus::Call(const char* destination, const char* path, const char* interface,
                        const char* method, Variant* parameters, const char* reply_type,
                        Duration timeout) {
  // A time-out of 0 or less would mean GDBus's default of 25 s.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // For example, a zero timeout becomes 1 ms instead of GDBus's default, and anything above
  // INT_MAX ms is capped there.
  int timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
  ErrorRec* err = nullptr;
  // A type is passed as its signature text, as glib's own G_VARIANT_TYPE does.
  Variant* answer =
      api_.dbus_connection_call_sync(conn_, destination, path, interface, method, parameters,
                                     reinterpret_cast<const VariantType*>(reply_type),
                                     CallFlags::kNone, timeout_ms, nullptr, &err);
  if (answer == nullptr) return Fail(FromGError(api_, err));
  if (err != nullptr) api_.error_free(err);
  // The Reply takes the answer's reference and releases it in its destructor.
  return Reply(api_, answer);
}

Reply::~Reply() {
  if (value_ != nullptr) api_->variant_unref(value_);
}

// Each accessor takes a reference to child index and releases it before returning. The copy is
// bounded by len, so the string keeps any embedded bytes.
std::string Reply::String(size_t index) const {
  Variant* child = api_->variant_get_child_value(value_, index);
  size_t len = 0;
  const char* s = api_->variant_get_string(child, &len);
  std::string out(s, len);
  api_->variant_unref(child);
  return out;
}

std::string Reply::Bytes(size_t index) const {
  Variant* child = api_->variant_get_child_value(value_, index);
  size_t n = 0;
  // Element size 1 reads a byte array; an empty array may give no data pointer, hence the n > 0
  // guard.
  const void* data = api_->variant_get_fixed_array(child, &n, 1);
  std::string out = n > 0 ? std::string(static_cast<const char*>(data), n) : std::string();
  api_->variant_unref(child);
  return out;
}

bool Reply::Bool(size_t index) const {
  Variant* child = api_->variant_get_child_value(value_, index);
  bool out = api_->variant_get_boolean(child) != 0;
  api_->variant_unref(child);
  return out;
}

uint64_t Reply::Uint64(size_t index) const {
  Variant* child = api_->variant_get_child_value(value_, index);
  uint64_t out = api_->variant_get_uint64(child);
  api_->variant_unref(child);
  return out;
}

}  // namespace qor::gio

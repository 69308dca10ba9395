// Message-bus calls through GDBus, over the table gio.hpp loads: a
// connection of our own (never the process-wide one g_bus_get gives, which
// ends the process when the bus goes away), blocking calls with a time-out,
// and the answer's values read by position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/gio/gio.hpp"

namespace qor::gio {

// Why a call failed, carried by its Error (find it with As<DBusError>).
struct DBusError {
  // The D-Bus error name the bus or the peer answered with, e.g.
  // "org.freedesktop.DBus.Error.AccessDenied"; empty for a local failure.
  std::string name;
  // The error's text, without GDBus's "GDBus.Error:<name>: " prefix.
  std::string message;
  bool timed_out = false;  // no answer within the time-out
  bool closed = false;     // the connection is gone; a new one is needed
};

// The session bus's address: $DBUS_SESSION_BUS_ADDRESS when set, else the
// socket "bus" in $XDG_RUNTIME_DIR. Nothing is started to make one.
Result<std::string> SessionBusAddress();

// Why no session bus can be reached without starting one, or OK when one
// may be: an address in the environment, or a socket "bus" in
// $XDG_RUNTIME_DIR. Loads nothing, so callers ask before loading the D-Bus
// library (whose mappings an idle tracker without a desktop would keep).
Status SessionBusPresent();

class Reply;

// One connection to a message bus. Calls may come from any thread at once.
class Bus {
 public:
  // Connects and says hello to the bus at address (empty: the session bus).
  // The error is GDBus's text.
  static Result<std::shared_ptr<Bus>> Connect(const Api& api, std::string_view address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const Api& api() const { return api_; }

  // Calls method and waits for its answer at most timeout. parameters is a
  // floating value from api().variant_new (taken over) or null; reply_type
  // the answer's signature, e.g. "(s)": any other answer is an error. A
  // failure's message is "<name>: <text>" (just the text when local) and
  // carries a DBusError.
  Result<Reply> Call(const char* destination, const char* path, const char* interface,
                     const char* method, Variant* parameters, const char* reply_type,
                     Duration timeout);

  bool Closed() const;

 private:
  Bus(const Api& api, Connection* conn) : api_(api), conn_(conn) {}
  const Api& api_;
  Connection* const conn_;
};

// A call's answer, a tuple of the reply type the call asked for; each getter
// reads the value at index, which must have the getter's type.
class Reply {
 public:
  Reply(const Api& api, Variant* value) : api_(&api), value_(value) {}
  ~Reply();
  Reply(Reply&& other) noexcept : api_(other.api_), value_(std::exchange(other.value_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;

  std::string String(size_t index) const;  // s
  std::string Bytes(size_t index) const;   // ay
  bool Bool(size_t index) const;           // b
  uint64_t Uint64(size_t index) const;     // t

 private:
  const Api* api_;
  Variant* value_;
};

}  // namespace qor::gio

// gio, glib and gobject as the program sees them: loaded with dlopen on
// first use rather than linked. Linked, they and their company are relocated
// at the start of every qor command, while only the keychain and the GNOME
// session-bus calls need them.
//
// Only the C ABI of the few calls made is declared here, with opaque types of
// our own; the layouts shared with the library (GError, GList) and every
// call's declaration are checked against the real headers by a test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base/error.hpp"

namespace qor::gio {

inline constexpr const char* kSoname = "libgio-2.0.so.0";

// Opaque to us; only ever handled by pointer.
struct Connection;
struct AuthObserver;
struct Cancellable;
struct Variant;
struct VariantType;
struct HashTable;

// GError.
struct ErrorRec {
  uint32_t domain;
  int code;
  char* message;
};

// GList.
struct ListNode {
  void* data;
  ListNode* next;
  ListNode* prev;
};

// The C enums the calls take, with the library's underlying type.
enum class ConnectionFlags : unsigned {
  kAuthenticationClient = 1u << 0,
  kMessageBusConnection = 1u << 3,
};
constexpr ConnectionFlags operator|(ConnectionFlags a, ConnectionFlags b) {
  return static_cast<ConnectionFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
enum class CallFlags : unsigned { kNone = 0 };

// Codes of the G_IO_ERROR domain that a call can end with locally.
inline constexpr int kIOErrorClosed = 18;
inline constexpr int kIOErrorCancelled = 19;
inline constexpr int kIOErrorTimedOut = 24;

using DestroyFn = void (*)(void*);

// The resolved calls. gboolean and gint are int, gsize size_t, GQuark
// uint32_t, guint64 uint64_t.
struct Api {
  // gio
  Connection* (*dbus_connection_new_for_address_sync)(const char* address, ConnectionFlags,
                                                      AuthObserver*, Cancellable*, ErrorRec**);
  Variant* (*dbus_connection_call_sync)(Connection*, const char* bus_name, const char* object_path,
                                        const char* interface_name, const char* method_name,
                                        Variant* parameters, const VariantType* reply_type,
                                        CallFlags, int timeout_msec, Cancellable*, ErrorRec**);
  int (*dbus_connection_is_closed)(Connection*);
  char* (*dbus_error_get_remote_error)(const ErrorRec*);
  int (*dbus_error_strip_remote_error)(ErrorRec*);
  uint32_t (*io_error_quark)();
  // glib
  Variant* (*variant_new)(const char* format, ...);
  Variant* (*variant_get_child_value)(Variant*, size_t index);
  const char* (*variant_get_string)(Variant*, size_t* length);
  const void* (*variant_get_fixed_array)(Variant*, size_t* n_elements, size_t element_size);
  int (*variant_get_boolean)(Variant*);
  uint64_t (*variant_get_uint64)(Variant*);
  void (*variant_unref)(Variant*);
  void (*error_free)(ErrorRec*);
  void (*free)(void*);
  void (*hash_table_unref)(HashTable*);
  void (*list_free_full)(ListNode*, DestroyFn);
  // gobject
  DestroyFn object_unref;
};

// Loads the library named soname and resolves every call of Api.
Result<Api> Open(const char* soname);

// The process's table, loaded from kSoname once, on the first call; a load
// failure is every call's answer.
Result<const Api*> Load();

}  // namespace qor::gio

/*
 * Resolves a fixed set of gio, glib and gobject calls from one dlopened library into an Api table,
 * and keeps a single table for the whole process behind Load. Open returns at the first symbol
 * that fails to resolve, so any table it hands back has every slot filled. Load runs Open once
 * under std::call_once and then gives every caller and thread the same stored result, whether that
 * is a table or an error.
 */
#include "internal/gio/gio.hpp"

#include "internal/base/dynlib.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace qor::gio {

Result<Api> Open(const char* soname) {
  // Nothing here closes the handle, because the table's function pointers point into the loaded
  // library for as long as the table is used.
  QOR_ASSIGN_OR_RETURN(void* lib, OpenLibrary(soname));
  // The table is value-initialized, so each slot stays null until its symbol resolves.
  Api api{};
  // A handle's lookup covers its dependencies, so glib's and gobject's calls
  // come from the copies gio itself was loaded with.
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_dbus_connection_new_for_address_sync",
                              api.dbus_connection_new_for_address_sync));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_dbus_connection_call_sync", api.dbus_connection_call_sync));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_dbus_connection_is_closed", api.dbus_connection_is_closed));
  QOR_RETURN_IF_ERROR(
      ResolveSymbol(lib, "g_dbus_error_get_remote_error", api.dbus_error_get_remote_error));
  QOR_RETURN_IF_ERROR(
      ResolveSymbol(lib, "g_dbus_error_strip_remote_error", api.dbus_error_strip_remote_error));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_io_error_quark", api.io_error_quark));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_variant_new", api.variant_new));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_variant_get_child_value", api.variant_get_child_value));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_variant_get_string", api.variant_get_string));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_variant_get_fixed_array", api.variant_get_fixed_array));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_variant_get_boolean", api.variant_get_boolean));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_variant_get_uint64", api.variant_get_uint64));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_variant_unref", api.variant_unref));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_error_free", api.error_free));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_free", api.free));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_hash_table_unref", api.hash_table_unref));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_list_free_full", api.list_free_full));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "g_object_unref", api.object_unref));
  return api;
}

Result<const Api*> Load() {
  static std::once_flag once;
  static std::optional<Result<Api>> api;
  // call_once makes threads that arrive together wait for the single Open, and api is set before
  // any of them reads it.
  std::call_once(once, [] { api = Open(kSoname); });
  // A failed load is kept, so every later call returns the same error instead of loading again.
  if (!*api) return Fail(api->error());
  // The pointer aims into the function-local static, which lives until the process exits.
  return &**api;
}

}  // namespace qor::gio

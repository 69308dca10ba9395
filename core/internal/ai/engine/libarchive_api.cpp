/*
 * Loads libarchive at run time and fills the Api table of function pointers by looking up each
 * reading call by name. Open loads one named library and resolves every call, giving both kinds of
 * failure the same load message as a prefix. Load runs Open once and returns the same cached
 * result for the whole process.
 */
#include "internal/ai/engine/libarchive_api.hpp"

#include <fmt/format.h>

#include "internal/base/dynlib.hpp"

namespace qor::engine::libarchive {

namespace {

constexpr const char* kLoadFailed = "cannot load libarchive (package libarchive13)";

// Stops at the first symbol that cannot be found, so the error names just that call; Open then
// discards the partly filled api.
Status Resolve(void* lib, Api& api) {
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_read_new", api.read_new));
  QOR_RETURN_IF_ERROR(
      ResolveSymbol(lib, "archive_read_support_filter_gzip", api.read_support_filter_gzip));
  QOR_RETURN_IF_ERROR(
      ResolveSymbol(lib, "archive_read_support_format_tar", api.read_support_format_tar));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_read_support_format_zip_seekable",
                                    api.read_support_format_zip_seekable));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_read_open_fd", api.read_open_fd));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_read_next_header", api.read_next_header));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_read_data", api.read_data));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_read_free", api.read_free));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_error_string", api.error_string));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_entry_pathname", api.entry_pathname));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_entry_symlink", api.entry_symlink));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_entry_hardlink", api.entry_hardlink));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_entry_filetype", api.entry_filetype));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_entry_mode", api.entry_mode));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_entry_size", api.entry_size));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "archive_entry_size_is_set", api.entry_size_is_set));
  return OK();
}

}  // namespace

Result<Api> Open(const char* soname) {
  Result<void*> lib = OpenLibrary(soname);
  // Both failures read as "<kLoadFailed>: <reason>", so a caller sees the package name whichever
  // step failed.
  if (!lib) return Fail(Errorf("{}: {}", kLoadFailed, lib.error().Message()));
  Api api{};
  if (Status st = Resolve(*lib, api); !st) {
    return Fail(Errorf("{}: {}", kLoadFailed, st.error().Message()));
  }
  return api;
}

Result<const Api*> Load() {
  // The function-local static is initialised once even with concurrent first calls; the heap
  // Result is never deleted, so the returned pointer stays valid until exit.
  static const Result<Api>* api = new Result<Api>(Open(kSoname));
  // A failed load is cached as well: later calls return the same error without trying again.
  if (!*api) return Fail(api->error());
  return &**api;
}

}  // namespace qor::engine::libarchive

/*
 * Loads libcurl at run time and fills the Api table of function pointers one symbol at a time,
 * then runs the library's global initialisation. Open does this work for any library name and
 * reports every failure under one fixed prefix. Load wraps Open for kSoname in a process-wide
 * table that is built on the first call and returned to every later one.
 */
#include "internal/http/curl_api.hpp"

#include <fmt/format.h>

#include "internal/base/dynlib.hpp"

namespace qor::http::curl {

namespace {

constexpr const char* kLoadFailed = "cannot load libcurl (package libcurl4)";

// Fills api field by field and stops at the first name the library lacks, so the error names that
// one symbol; api may then be left partly filled.
Status Resolve(void* lib, Api& api) {
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_global_init", api.global_init));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_easy_init", api.easy_init));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_easy_cleanup", api.easy_cleanup));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_easy_reset", api.easy_reset));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_easy_setopt", api.easy_setopt));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_easy_getinfo", api.easy_getinfo));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_easy_strerror", api.easy_strerror));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_init", api.multi_init));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_cleanup", api.multi_cleanup));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_add_handle", api.multi_add_handle));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_remove_handle", api.multi_remove_handle));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_perform", api.multi_perform));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_poll", api.multi_poll));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_wakeup", api.multi_wakeup));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_info_read", api.multi_info_read));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_multi_strerror", api.multi_strerror));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_slist_append", api.slist_append));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_slist_free_all", api.slist_free_all));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_url", api.url));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_url_cleanup", api.url_cleanup));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_url_set", api.url_set));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_url_get", api.url_get));
  QOR_RETURN_IF_ERROR(ResolveSymbol(lib, "curl_free", api.free));
  return OK();
}

}  // namespace

Result<Api> Open(const char* soname) {
  Result<void*> lib = OpenLibrary(soname);
  // Every error, whether from loading, resolving or initialising, carries the kLoadFailed prefix
  // with the cause after it.
  if (!lib) return Fail(Errorf("{}: {}", kLoadFailed, lib.error().Message()));
  Api api{};
  if (Status st = Resolve(*lib, api); !st) {
    return Fail(Errorf("{}: {}", kLoadFailed, st.error().Message()));
  }
  // Thread-safe since 7.84 (Debian 12 has 7.88); Load calls it once anyway.
  if (Code rc = api.global_init(kGlobalAll); rc != Code::kOk) {
    // Resolve has already filled easy_strerror, so the failure code can be named.
    return Fail(Errorf("{}: global initialisation failed: {}", kLoadFailed, api.easy_strerror(rc)));
  }
  return api;
}

Result<const Api*> Load() {
  // Never destroyed: handles pooled by clients that live until exit are
  // cleaned up through it.
  static const Result<Api>* api = new Result<Api>(Open(kSoname));
  // The function-local static is built once, on the first call, and C++ makes any concurrent first
  // calls wait for it. A failure is kept as well, so every later call returns the same error
  // without trying again.
  if (!*api) return Fail(api->error());
  // Points into the Result that is never freed, so the pointer stays valid until the process ends.
  return &**api;
}

}  // namespace qor::http::curl

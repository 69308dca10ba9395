// Libraries that only some commands use are opened on first use rather than
// linked, so that no other command pays for loading them.
#pragma once

#include "internal/base/error.hpp"

namespace qor {

// Opens soname with every symbol bound now and none shared with the rest of
// the process. Nothing here closes it (glib, for one, keeps threads and type
// registrations that must never be unmapped); the error is dlerror's text.
Result<void*> OpenLibrary(const char* soname);

// Looks up name in lib and in the libraries it was loaded with; the error is
// dlerror's text.
Result<void*> LibrarySymbol(void* lib, const char* name);

// LibrarySymbol, stored into a function pointer of the caller's table.
template <class Fn>
Status ResolveSymbol(void* lib, const char* name, Fn& out) {
  QOR_ASSIGN_OR_RETURN(void* sym, LibrarySymbol(lib, name));
  out = reinterpret_cast<Fn>(sym);
  return OK();
}

}  // namespace qor

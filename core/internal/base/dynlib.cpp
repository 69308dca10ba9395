#include "internal/base/dynlib.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace qor {

Result<void*> OpenLibrary(const char* soname) {
  ::dlerror();
  // RTLD_LOCAL: the caller's table is the only way in, so nothing else in
  // the process binds to this copy by accident.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(why ? std::string(why) : fmt::format("{}: cannot be opened", soname));
  }
  return lib;
}

Result<void*> LibrarySymbol(void* lib, const char* name) {
  ::dlerror();
  void* sym = ::dlsym(lib, name);
  if (sym == nullptr) {
    const char* why = ::dlerror();
    return Fail(why ? std::string(why) : fmt::format("{}: no such symbol", name));
  }
  return sym;
}

}  // namespace qor

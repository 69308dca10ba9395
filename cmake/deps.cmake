# Third-party libraries, all from Debian packages. Targets are made once here so
# packages can name them in qor_package(... DEPS ...).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
if(QOR_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()
find_package(nlohmann_json REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET libcrypto libssl)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# libsecret and gio are loaded at run time; only the tests compile against
# their headers (and serve private buses with sdbus-c++).
if(QOR_TESTS)
  pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
  pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
endif()

# The C libraries that most commands use come from their static archives:
# each shared library costs every start of qor its symbol look-ups and
# relocations, also in commands that never call it. pkg-config still gives
# the headers and flags.
function(qor_static_target target pkg)
  set(paths)
  foreach(name IN LISTS ARGN)
    find_library(QOR_STATIC_${name} NAMES lib${name}.a REQUIRED)
    list(APPEND paths ${QOR_STATIC_${name}})
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${pkg}_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${pkg}_CFLAGS_OTHER})
  target_link_libraries(${target} INTERFACE ${paths} Threads::Threads ${CMAKE_DL_LIBS} m)
endfunction()
qor_static_target(qor_static_sqlite SQLITE3 sqlite3)
qor_static_target(qor_static_re2 RE2 re2)
qor_static_target(qor_static_icu ICU icui18n icuuc)
# ICU's own data archive is 30 MB, nearly all of it locales, converters and
# collation that qor never opens: the build cuts a copy down to the items in
# cmake/icu_data.txt (icupkg, from icu-devtools) and links that instead.
find_library(QOR_STATIC_icudata NAMES libicudata.a REQUIRED)
find_program(QOR_ICUPKG icupkg PATHS /usr/sbin /usr/bin REQUIRED)
find_program(QOR_GENCCODE genccode PATHS /usr/sbin /usr/bin REQUIRED)
set(QOR_ICUDATA_DIR ${CMAKE_BINARY_DIR}/icudata)
add_custom_command(OUTPUT ${QOR_ICUDATA_DIR}/icudata.c
  COMMAND ${CMAKE_COMMAND} -DARCHIVE=${QOR_STATIC_icudata} -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY}
          -DICUPKG=${QOR_ICUPKG} -DGENCCODE=${QOR_GENCCODE} -DKEEP=${PROJECT_SOURCE_DIR}/cmake/icu_data.txt
          -DOUT=${QOR_ICUDATA_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/icu_data.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/icu_data.txt ${PROJECT_SOURCE_DIR}/cmake/icu_data.cmake ${QOR_STATIC_icudata}
  COMMENT "Cutting ICU's data down to what qor uses"
  VERBATIM)
add_library(qor_icudata STATIC ${QOR_ICUDATA_DIR}/icudata.c)
target_include_directories(qor_icudata SYSTEM PRIVATE ${ICU_INCLUDE_DIRS})
target_link_libraries(qor_static_icu INTERFACE qor_icudata)
qor_static_target(qor_static_turbojpeg TURBOJPEG turbojpeg)
qor_static_target(qor_static_png PNG png16 z)
qor_static_target(qor_static_stb STB stb)

# Only the date library's calendar (date/date.h, header-only) is used: its
# time-zone part is a shared C++ library, and core/internal/tz reads the
# zone files instead.
add_library(qor_date INTERFACE)
# valijson is header-only: its headers come unpacked from Debian's package into
# build/deps (make deps), without the libraries the package depends on; an
# installed package serves as well.
set(QOR_VALIJSON_INCLUDE)
foreach(dir ${PROJECT_SOURCE_DIR}/build/deps/valijson/usr/include /usr/include)
  if(EXISTS ${dir}/valijson/validator.hpp)
    set(QOR_VALIJSON_INCLUDE ${dir})
    break()
  endif()
endforeach()
if(NOT QOR_VALIJSON_INCLUDE)
  message(FATAL_ERROR "valijson's headers are missing: `make deps` unpacks them into build/deps/valijson")
endif()
add_library(valijson INTERFACE)
# -isystem /usr/include would reorder the compiler's own search path.
if(NOT QOR_VALIJSON_INCLUDE STREQUAL "/usr/include")
  target_include_directories(valijson SYSTEM INTERFACE ${QOR_VALIJSON_INCLUDE})
endif()
target_compile_definitions(valijson INTERFACE VALIJSON_USE_EXCEPTIONS=1)

# Short names for DEPS lists.
# fmt and toml++ are compiled into the program (core/libs), not loaded.
set(QOR_DEP_fmt qor_fmt)
set(QOR_DEP_json nlohmann_json::nlohmann_json)
set(QOR_DEP_sqlite qor_static_sqlite)
set(QOR_DEP_re2 qor_static_re2)
set(QOR_DEP_icu qor_static_icu)
set(QOR_DEP_curl PkgConfig::CURL)
set(QOR_DEP_openssl PkgConfig::OPENSSL)
set(QOR_DEP_archive PkgConfig::ARCHIVE)
set(QOR_DEP_turbojpeg qor_static_turbojpeg)
set(QOR_DEP_png qor_static_png)
set(QOR_DEP_stb qor_static_stb)
set(QOR_DEP_sdbus PkgConfig::SDBUSCPP)
set(QOR_DEP_secret PkgConfig::SECRET)
# gio's headers and library, for the tests that check our run-time copy of its ABI.
set(QOR_DEP_libgio PkgConfig::GIO)
set(QOR_DEP_toml qor_toml)
set(QOR_DEP_date qor_date)
set(QOR_DEP_valijson valijson)
set(QOR_DEP_threads Threads::Threads)
set(QOR_DEP_dl ${CMAKE_DL_LIBS})

// libarchive as the unpacker sees it: loaded with dlopen on first use rather
// than linked. Linked, it and the compression libraries it pulls in are
// relocated at the start of every qor command, while only installing the
// built-in engine unpacks anything.
//
// Only the C ABI of the reading calls made is declared here, with opaque
// types of our own; every declaration and constant is checked against the
// real headers by a test.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "internal/base/error.hpp"

namespace qor::engine::libarchive {

inline constexpr const char* kSoname = "libarchive.so.13";

// Opaque to us; only ever handled by pointer.
struct Archive;  // struct archive
struct Entry;    // struct archive_entry

// Status codes of the calls that return an int.
inline constexpr int kEof = 1;
inline constexpr int kOk = 0;
inline constexpr int kRetry = -10;
inline constexpr int kWarn = -20;
inline constexpr int kFailed = -25;
inline constexpr int kFatal = -30;

// The file types of archive_entry_filetype and archive_entry_mode.
inline constexpr mode_t kTypeMask = 0170000;
inline constexpr mode_t kRegular = 0100000;
inline constexpr mode_t kSymlink = 0120000;
inline constexpr mode_t kSocket = 0140000;
inline constexpr mode_t kCharDevice = 0020000;
inline constexpr mode_t kBlockDevice = 0060000;
inline constexpr mode_t kDir = 0040000;
inline constexpr mode_t kFifo = 0010000;

// The resolved calls, named after the library's without their "archive_"
// prefix.
struct Api {
  Archive* (*read_new)();
  int (*read_support_filter_gzip)(Archive*);
  int (*read_support_format_tar)(Archive*);
  int (*read_support_format_zip_seekable)(Archive*);
  int (*read_open_fd)(Archive*, int fd, size_t block_size);
  int (*read_next_header)(Archive*, Entry**);
  ssize_t (*read_data)(Archive*, void* buf, size_t size);
  // Also closes; the descriptor given to read_open_fd stays the caller's.
  int (*read_free)(Archive*);
  const char* (*error_string)(Archive*);
  // Both are in the form of the calling thread's locale (its character set).
  const char* (*entry_pathname)(Entry*);
  const char* (*entry_symlink)(Entry*);
  const char* (*entry_hardlink)(Entry*);
  mode_t (*entry_filetype)(Entry*);
  mode_t (*entry_mode)(Entry*);
  int64_t (*entry_size)(Entry*);
  int (*entry_size_is_set)(Entry*);
};

// Loads the library named soname and resolves every call of Api. The error
// names the library and what is missing.
Result<Api> Open(const char* soname);

// The process's table, loaded from kSoname once, on the first call, and
// never unloaded; a load failure is every call's answer. Safe from any
// thread.
Result<const Api*> Load();

}  // namespace qor::engine::libarchive

// Files and folders: Go-style system errors, atomic replace, 0700 folders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace qor {

// Wrapped by system errors of these kinds, so callers can test by identity.
inline const Error ErrNotExist = Error::Sentinel("file does not exist");
inline const Error ErrExist = Error::Sentinel("file already exists");
inline const Error ErrPermission = Error::Sentinel("permission denied");

// "<op> <path>: <strerror>" as Go's *PathError prints it ("open /x: no such
// file or directory"), wrapping ErrNotExist / ErrExist / ErrPermission where
// errno says so.
Error SysError(std::string_view op, std::string_view path, int err);
// "<op>: <strerror>" for calls without a path.
Error SysError(std::string_view op, int err);

// What stat tells of a file without reading it: enough to notice most
// changes. An edit that keeps the size and lands within one tick of the
// file system's clock keeps all three; read the bytes where that matters.
struct FileStat {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970
  bool operator==(const FileStat&) const = default;
};
// The FileStat of path; a missing file gives exists = false, any other
// failure "stat <path>: <cause>".
Result<FileStat> StatFile(const std::string& path);

Result<std::string> ReadFile(const std::string& path);
// Reads at most limit bytes; fails with "<path> is larger than N bytes" beyond.
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);
// Plain write (create or truncate) with the given mode for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces path atomically: a uniquely named temporary file in the same
// folder, created with mode from the start, written, fsynced, renamed over
// path, then the folder fsynced. The temporary file is removed on every
// failure, and the old file stays as it was.
// The temporary file is named temp_prefix + a random part + temp_suffix;
// an empty prefix means "." + the file's name + ".".
// written, when given, receives the FileStat of the temporary file just
// before the rename, which keeps it: what a later StatFile of path sees
// until something else writes there.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                       std::string_view temp_prefix = {}, std::string_view temp_suffix = ".tmp",
                       FileStat* written = nullptr);

// A uniquely named temporary file in dir, created 0600 (O_EXCL). Returns the
// open descriptor and fills path.
Result<int> CreateTemp(const std::string& dir, std::string_view prefix, std::string& path,
                       std::string_view suffix = ".tmp");

// fsync of a folder, so a rename inside it survives a power cut.
Status SyncDir(const std::string& dir);

// Makes path and every missing parent with mode (0700 by default; the umask
// is not applied to the levels it creates). Existing folders are left alone.
Status MakeDirs(const std::string& path, mode_t mode = 0700);

bool FileExists(const std::string& path);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Joins with one "/" between.
std::string JoinPath(std::string_view a, std::string_view b);

// The path with "." elements, repeated slashes and ".." steps removed,
// lexically (Go's filepath.Clean); "" gives ".".
std::string CleanPath(std::string_view path);
// The cleaned absolute form of path, relative paths taken from the working
// folder; the path as given when that cannot be read.
std::string AbsPath(std::string_view path);

// Joins a relative path from outside under base, refusing anything that would
// leave base: absolute paths, "..", "." and empty elements, NUL bytes.
Result<std::string> JoinUnder(std::string_view base, std::string_view rel);

}  // namespace qor

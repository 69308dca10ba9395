/*
 * Turns POSIX file calls into Result values whose errors wrap ErrNotExist, ErrExist or
 * ErrPermission according to errno. Reads and writes loop over partial transfers and retry on
 * EINTR. WriteFileAtomic chains CreateTemp, WriteAll, fchmod, fsync, close, rename and SyncDir, so
 * path only ever changes through one rename. The path helpers work on text alone; only AbsPath
 * reads the working folder.
 */
#include "internal/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "internal/base/defer.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor {

namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // This strerror_r form returns the text, which may not be in buf, so s is copied rather than
  // buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s;
  // Go prints errno texts in lower case ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // Only a lone leading capital is lowered: "No such file" becomes "no such file", while text
    // opening with two capitals stays as it is.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The sentinel each errno maps to, as a cause list for Error::Wrapping; any other errno gives no
// cause, so the error matches no sentinel.
std::vector<Error> KindOf(int err) {
  switch (err) {
    case ENOENT: return {ErrNotExist};
    case EEXIST: case ENOTEMPTY: return {ErrExist};
    case EACCES: case EPERM: return {ErrPermission};
    default: return {};
  }
}

FileStat StatOf(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& mtime = st.st_mtimespec;
#else
  const struct timespec& mtime = st.st_mtim;
#endif
  // A modification time of 1 s and 500 ns gives mtime_ns 1'000'000'500.
  return {.exists = true,
          .size = static_cast<int64_t>(st.st_size),
          .mtime_ns = static_cast<int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec};
}

}  // namespace

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::Wrapping(fmt::format("{} {}: {}", op, path, ErrnoText(err)), KindOf(err));
}

Error SysError(std::string_view op, int err) {
  return Error::Wrapping(fmt::format("{}: {}", op, ErrnoText(err)), KindOf(err));
}

Result<FileStat> StatFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is not an error: it yields the default FileStat, whose exists is false.
    if (errno == ENOENT) return FileStat{};
    return Fail(SysError("stat", path, errno));
  }
  return StatOf(st);
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileLimited(path, static_cast<size_t>(-1));
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each 64 KiB chunk: with limit 100, a 200-byte file fails on its first read,
    // and larger files stop reading there.
    if (out.size() > limit) return Fail(fmt::format("{} is larger than {} bytes", path, limit));
  }
  return out;
}

namespace {
// write may take fewer bytes than asked, so off advances by what was written until all of data is
// out.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return OK();
}
}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(SysError("open", path, errno));
  auto st = WriteAll(fd.Get(), data, path);
  // A close error is reported only when writing succeeded, so the first failure is the one
  // returned.
  if (int e = fd.Close(); e != 0 && st) return Fail(SysError("close", path, e));
  return st;
}

Result<int> CreateTemp(const std::string& dir, std::string_view prefix, std::string& path,
                       std::string_view suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // O_EXCL fails with EEXIST when a name is taken; that case draws a fresh name, up to 100 tries,
  // and any other error stops at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = JoinPath(dir, fmt::format("{}{:016x}{}", prefix, rng(), suffix));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask may have narrowed the mode; 0600 is what we asked for.
      ::fchmod(fd, 0600);
      path = candidate;
      return fd;
    }
    if (errno != EEXIST) return Fail(SysError("open", candidate, errno));
  }
  return Fail(fmt::format("open {}: could not make a unique temporary file", dir));
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", dir, errno));
  // EINVAL is ignored, as it means the folder's file system does not support fsync on it.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) return Fail(SysError("sync", dir, errno));
  return OK();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_prefix, std::string_view temp_suffix, FileStat* written) {
  std::string dir = DirName(path);
  std::string tmp;
  std::string prefix(temp_prefix);
  // For "/a/b.json" the default prefix is ".b.json.", keeping the temporary file beside its
  // target.
  if (prefix.empty()) prefix.append(".").append(BaseName(path)).append(".");
  QOR_ASSIGN_OR_RETURN(int raw_fd, CreateTemp(dir, prefix, tmp, temp_suffix));
  UniqueFd fd(raw_fd);
  // Until the rename, a failure leaves no temporary file behind.
  Defer remove_tmp([&] { ::unlink(tmp.c_str()); });
  QOR_RETURN_IF_ERROR(WriteAll(fd.Get(), data, tmp));
  // CreateTemp already set 0600, so chmod runs only for another mode, and before the rename, so
  // path never shows the file with the wrong mode.
  if (mode != 0600 && ::fchmod(fd.Get(), mode) != 0) return Fail(SysError("chmod", tmp, errno));
  if (::fsync(fd.Get()) != 0) return Fail(SysError("sync", tmp, errno));
  // Taken from the open temporary file; rename keeps the same file, so this matches what path
  // shows afterwards.
  if (written) {
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("stat", tmp, errno));
    *written = StatOf(st);
  }
  if (int e = fd.Close(); e != 0) return Fail(SysError("close", tmp, e));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(SysError("rename", tmp + " " + path, errno));
  }
  // After the rename tmp names nothing, so the cleanup is dropped; a SyncDir failure now leaves
  // the new file in place.
  remove_tmp.Cancel();
  return SyncDir(dir);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return OK();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OK();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Parents are made first; DirName("/") returns "/" and DirName("a") returns ".", which exists,
  // so the recursion ends.
  if (parent != path && !parent.empty()) QOR_RETURN_IF_ERROR(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // A folder made by someone else between the stat and mkdir still counts as success.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OK();
    return Fail(SysError("mkdir", path, errno));
  }
  // mkdir applies the umask; the levels we make get exactly mode.
  if (::chmod(path.c_str(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return OK();
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Trailing slashes go first: "/a/b/" gives "/a", "a" gives ".", "/a" gives "/".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = StartsWith(path, "/");
  std::vector<std::string> parts;
  for (const auto& part : Split(path, "/")) {
    if (part.empty() || part == ".") continue;
    // ".." pops a real element; at the start of a relative path it is kept, and under the root it
    // is dropped: "a/../../b" gives "../b", "/../b" gives "/b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  out += JoinStrings(parts, "/");
  return out.empty() ? "." : out;
}

std::string AbsPath(std::string_view path) {
  if (StartsWith(path, "/")) return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string(path);
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

Result<std::string> JoinUnder(std::string_view base, std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) {
    return Fail("path " + Quote(rel) + " is not a relative path inside its folder");
  }
  for (const auto& part : Split(rel, "/")) {
    // Empty elements also catch "a//b" and a trailing slash.
    if (part.empty() || part == "." || part == "..") {
      return Fail("path " + Quote(rel) + " is not a relative path inside its folder");
    }
  }
  return JoinPath(base, rel);
}

}  // namespace qor

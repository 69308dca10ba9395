#include "internal/ai/engine/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "internal/ai/engine/libarchive_api.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor::engine {

namespace {

namespace la = libarchive;

constexpr int kMaxEntries = 20000;
constexpr uint64_t kMaxUnpacked = uint64_t{4} << 30;  // 4 GiB, allowed exactly
constexpr size_t kCopyBuffer = 64 << 10;
// Warnings in a row from one read before it counts as failed.
constexpr int kMaxWarnings = 8;

Error TooManyEntries() { return Error("archive has too many entries"); }
Error TooLarge() { return Error("archive is too large when unpacked"); }
Error UnsafePath(std::string_view name) { return Errorf("unsafe path {} in archive", Quote(name)); }
Error LinkEscapes(std::string_view target) {
  return Errorf("link target {} escapes the extraction directory", Quote(target));
}

// The name cleaned lexically, or the refusal of one that is absolute or
// leaves the folder it is joined to.
Result<std::string> CleanMember(std::string_view name) {
  if (StartsWith(name, "/") || StartsWith(name, "\\")) return Fail(UnsafePath(name));
  std::string clean = CleanPath(name);
  if (StartsWith(clean, "/") || clean == ".." || StartsWith(clean, "../")) {
    return Fail(UnsafePath(name));
  }
  return clean;
}

std::vector<std::string> Elements(std::string_view clean) {
  std::vector<std::string> out;
  for (auto& e : Split(clean, "/")) {
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  }
  return out;
}

// targ relative to base, both cleaned lexically (Go's filepath.Rel); none
// when one is absolute and the other not, or base climbs where targ cannot
// follow.
std::optional<std::string> RelPath(std::string_view base, std::string_view targ) {
  std::string b = CleanPath(base), t = CleanPath(targ);
  if (b == t) return ".";
  if (StartsWith(b, "/") != StartsWith(t, "/")) return std::nullopt;
  std::vector<std::string> bp = Elements(b), tp = Elements(t);
  size_t same = 0;
  while (same < bp.size() && same < tp.size() && bp[same] == tp[same]) ++same;
  for (size_t i = same; i < bp.size(); ++i) {
    if (bp[i] == "..") return std::nullopt;
  }
  std::vector<std::string> out(bp.size() - same, "..");
  out.insert(out.end(), tp.begin() + static_cast<ptrdiff_t>(same), tp.end());
  return out.empty() ? std::string(".") : JoinStrings(out, "/");
}

// A mode as Go's fs.FileMode prints it: the type and set-id letters in the
// order "dalTLDpSugct?", or "-" for none, then the nine permission bits.
std::string ModeText(mode_t mode) {
  const mode_t type = mode & la::kTypeMask;
  std::string out;
  if (type == la::kDir) out += 'd';
  if (type == la::kSymlink) out += 'L';
  if (type == la::kBlockDevice || type == la::kCharDevice) out += 'D';
  if (type == la::kFifo) out += 'p';
  if (type == la::kSocket) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == la::kCharDevice) out += 'c';
  if (mode & S_ISVTX) out += 't';
  const bool known = type == 0 || type == la::kRegular || type == la::kDir ||
                     type == la::kSymlink || type == la::kBlockDevice || type == la::kCharDevice ||
                     type == la::kFifo || type == la::kSocket;
  if (!known) out += '?';
  if (out.empty()) out = "-";
  constexpr std::string_view kRwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? kRwx[i] : '-';
  return out;
}

// The calling thread reads member names as UTF-8 while this lives: in the
// C locale libarchive cannot convert a name flagged as UTF-8 and gives none.
// Only this thread's locale changes, so the rest of the process is left as
// it was.
class Utf8Names {
 public:
  Utf8Names() : locale_(::newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{})) {
    if (locale_ != locale_t{}) previous_ = ::uselocale(locale_);
  }
  ~Utf8Names() {
    if (locale_ == locale_t{}) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

// One open archive reader over a file of ours; both are closed when it goes.
class Reader {
 public:
  explicit Reader(const la::Api& api) : api_(api) {}
  ~Reader() {
    if (a_ != nullptr) api_.read_free(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  enum class Format { kTarGz, kZip };

  Status Open(const std::string& path, Format format) {
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return Fail(SysError("open", path, errno));
    a_ = api_.read_new();
    if (a_ == nullptr) return Fail("cannot make an archive reader");
    if (format == Format::kTarGz) {
      Check(api_.read_support_filter_gzip(a_));
      Check(api_.read_support_format_tar(a_));
    } else {
      Check(api_.read_support_format_zip_seekable(a_));
    }
    Check(api_.read_open_fd(a_, fd_.Get(), kCopyBuffer));
    if (failed_) return Fail(LastError());
    return OK();
  }

  // The next member, or none at the end of the archive. A warning is no
  // failure: the member is there and its faults are ours to judge.
  Result<la::Entry*> Next() {
    la::Entry* e = nullptr;
    int rc = api_.read_next_header(a_, &e);
    if (rc == la::kEof) return nullptr;
    if (rc != la::kOk && rc != la::kWarn) return Fail(LastError());
    return e;
  }

  // Up to n bytes of the member's content; 0 at its end.
  // A warning (a zip member whose size or checksum differs from its
  // header, which the cut at the declared size has dealt with) gives no
  // bytes; the next call goes on.
  Result<size_t> Read(char* buf, size_t n) {
    for (int warnings = 0;; ++warnings) {
      ssize_t got = api_.read_data(a_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (got != la::kWarn || warnings == kMaxWarnings) return Fail(LastError());
    }
  }

  Error LastError() const {
    const char* text = api_.error_string(a_);
    return Error(text != nullptr ? text : "archive read failed");
  }

  const la::Api& api() const { return api_; }

 private:
  void Check(int rc) {
    if (rc != la::kOk && rc != la::kWarn) failed_ = true;
  }

  const la::Api& api_;
  UniqueFd fd_;
  la::Archive* a_ = nullptr;
  bool failed_ = false;
};

bool Below(std::string_view path, std::string_view root) {
  return path == root || (StartsWith(path, root) && path.size() > root.size() &&
                          (root == "/" || path[root.size()] == '/'));
}

// Writes the members of one archive below its target folder, never outside
// the folder's real path.
class Unpacker {
 public:
  Unpacker(std::string root, std::string real_root)
      : root_(std::move(root)),
        clean_root_(CleanPath(root_)),
        real_root_(std::move(real_root)),
        buf_(kCopyBuffer) {}

  // The lexical path of a member (SafeJoin's result) and its cleaned name.
  struct Target {
    std::string path;
    std::string rel;
  };
  Result<Target> Place(const std::string& name) const {
    QOR_ASSIGN_OR_RETURN(std::string rel, CleanMember(name));
    // SafeJoin's result; rel is clean already, so the join needs no second
    // cleaning.
    return Target{rel == "." ? root_ : JoinPath(clean_root_, rel), rel};
  }

  // Adds a member's declared size to the running total.
  Status Count(uint64_t size) {
    if (size > kMaxUnpacked - total_) return Fail(TooLarge());
    total_ += size;
    return OK();
  }
  uint64_t Budget() const { return kMaxUnpacked - total_; }

  // The folder rel (cleaned) made with its parents, mode 0700.
  Status Folder(const std::string& name, const Target& t) {
    Result<std::string> real = RealFolder(name, t.rel);
    if (!real) return Fail(real.error());
    return OK();
  }

  // The member's content written to its path, at most limit bytes of it.
  Status File(const std::string& name, const Target& t, mode_t mode, Reader& content,
              uint64_t limit, uint64_t* written = nullptr) {
    QOR_ASSIGN_OR_RETURN(std::string parent, RealFolder(name, DirName(t.rel)));
    const std::string at = JoinPath(parent, BaseName(t.rel));
    // Never through a link: one planted by an earlier member could point
    // anywhere.
    UniqueFd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       (mode & 0777) | 0600));
    if (!fd) return Fail(SysError("open", t.path, errno));
    uint64_t left = limit;
    while (left > 0) {
      auto got =
          content.Read(buf_.data(), static_cast<size_t>(std::min<uint64_t>(buf_.size(), left)));
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      for (size_t off = 0; off < *got;) {
        ssize_t n = ::write(fd.Get(), buf_.data() + off, *got - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(SysError("write", t.path, errno));
        off += static_cast<size_t>(n);
      }
      left -= *got;
    }
    if (written != nullptr) *written = limit - left;
    if (int err = fd.Close(); err != 0) return Fail(SysError("close", t.path, err));
    return OK();
  }

  // A symbolic link at the member's path with target as written.
  Status Link(const std::string& name, const Target& t, const std::string& target) {
    QOR_RETURN_IF_ERROR(internal::CheckLinkTarget(root_, t.path, target));
    QOR_ASSIGN_OR_RETURN(std::string parent, RealFolder(name, DirName(t.rel)));
    const std::string at = JoinPath(parent, BaseName(t.rel));
    // Checked again where the link really lands: a folder of the path may
    // itself be a link of an earlier member.
    QOR_RETURN_IF_ERROR(internal::CheckLinkTarget(real_root_, at, target));
    if (::unlink(at.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) {
      (void)::rmdir(at.c_str());  // what cannot be deleted makes symlink fail below
    }
    // A folder known to be real may have been replaced by this link.
    verified_.clear();
    if (::symlink(target.c_str(), at.c_str()) != 0) {
      return Fail(SysError("symlink " + target, t.path, errno));
    }
    return OK();
  }

 private:
  // The real path of the folder rel below the real root, made level by
  // level with mode 0700. A level that resolves outside the root refuses
  // the member.
  Result<std::string> RealFolder(const std::string& name, const std::string& rel) {
    std::string real = real_root_, lexical = root_, walked;
    for (const std::string& level : Elements(rel)) {
      walked = walked.empty() ? level : walked + "/" + level;
      lexical = JoinPath(lexical, level);
      if (auto it = verified_.find(walked); it != verified_.end()) {
        real = it->second;
        continue;
      }
      std::string next = JoinPath(real, level);
      if (::mkdir(next.c_str(), 0700) == 0) {
        // mkdir applies the umask; the levels made here get exactly 0700.
        if (::chmod(next.c_str(), 0700) != 0) return Fail(SysError("chmod", lexical, errno));
        real = std::move(next);
      } else {
        if (errno != EEXIST) return Fail(SysError("mkdir", lexical, errno));
        char resolved[PATH_MAX];
        if (::realpath(next.c_str(), resolved) == nullptr) {
          return Fail(SysError("stat", lexical, errno));
        }
        if (!Below(resolved, real_root_)) return Fail(UnsafePath(name));
        struct stat st {};
        if (::stat(resolved, &st) != 0) return Fail(SysError("stat", lexical, errno));
        if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", lexical, ENOTDIR));
        real = resolved;
      }
      verified_.emplace(walked, real);
    }
    return real;
  }

  const std::string root_;
  const std::string clean_root_;
  const std::string real_root_;
  uint64_t total_ = 0;
  std::vector<char> buf_;
  // Folders below the root (by cleaned name) known to be real folders
  // inside it, with their real paths; forgotten whenever a link is made.
  std::unordered_map<std::string, std::string> verified_;
};

// Member name as libarchive gives it; the reader's error when it has none.
Result<std::string> NameOf(Reader& r, la::Entry* e) {
  const char* name = r.api().entry_pathname(e);
  if (name == nullptr) return Fail(r.LastError());
  return std::string(name);
}

char TarType(const la::Api& api, la::Entry* e) {
  if (api.entry_hardlink(e) != nullptr) return '1';
  switch (api.entry_filetype(e)) {
    case la::kRegular:
      return '0';
    case la::kSymlink:
      return '2';
    case la::kCharDevice:
      return '3';
    case la::kBlockDevice:
      return '4';
    case la::kDir:
      return '5';
    case la::kFifo:
      return '6';
    default:
      return '?';
  }
}

Status ExtractTarGz(const la::Api& api, const std::string& archive, Unpacker& out) {
  Reader r(api);
  QOR_RETURN_IF_ERROR(r.Open(archive, Reader::Format::kTarGz));
  for (int count = 0;;) {
    QOR_ASSIGN_OR_RETURN(la::Entry * e, r.Next());
    if (e == nullptr) return OK();
    if (++count > kMaxEntries) return Fail(TooManyEntries());
    QOR_ASSIGN_OR_RETURN(std::string name, NameOf(r, e));
    QOR_ASSIGN_OR_RETURN(Unpacker::Target t, out.Place(name));
    // PAX and GNU long-name records never reach here: the reader applies
    // them to the member they describe. The legacy regular type comes as
    // a file, or as a folder when its name ends in "/".
    switch (char type = TarType(api, e)) {
      case '0': {
        uint64_t size = static_cast<uint64_t>(std::max<int64_t>(api.entry_size(e), 0));
        QOR_RETURN_IF_ERROR(out.Count(size));
        QOR_RETURN_IF_ERROR(out.File(name, t, api.entry_mode(e), r, size));
        break;
      }
      case '5':
        QOR_RETURN_IF_ERROR(out.Folder(name, t));
        break;
      case '2': {
        const char* target = api.entry_symlink(e);
        if (target == nullptr) return Fail(r.LastError());
        QOR_RETURN_IF_ERROR(out.Link(name, t, target));
        break;
      }
      default:
        return Fail(Errorf("unsupported entry {} (type {}) in archive", Quote(name), type));
    }
  }
}

Status ExtractZip(const la::Api& api, const std::string& archive, Unpacker& out) {
  {
    // Counted before anything is written.
    Reader r(api);
    QOR_RETURN_IF_ERROR(r.Open(archive, Reader::Format::kZip));
    for (int count = 0;;) {
      QOR_ASSIGN_OR_RETURN(la::Entry * e, r.Next());
      if (e == nullptr) break;
      if (++count > kMaxEntries) return Fail(TooManyEntries());
    }
  }
  Reader r(api);
  QOR_RETURN_IF_ERROR(r.Open(archive, Reader::Format::kZip));
  for (;;) {
    QOR_ASSIGN_OR_RETURN(la::Entry * e, r.Next());
    if (e == nullptr) return OK();
    QOR_ASSIGN_OR_RETURN(std::string name, NameOf(r, e));
    QOR_ASSIGN_OR_RETURN(Unpacker::Target t, out.Place(name));
    const mode_t mode = api.entry_mode(e);
    if ((mode & la::kTypeMask) == la::kDir) {
      QOR_RETURN_IF_ERROR(out.Folder(name, t));
      continue;
    }
    if ((mode & la::kTypeMask) != la::kRegular) {
      return Fail(Errorf("unsupported entry {} (mode {}) in archive", Quote(name), ModeText(mode)));
    }
    if (api.entry_size_is_set(e)) {
      // Cut at the declared size as it is written: a header that
      // understates its member cannot carry more past the limit.
      uint64_t size = static_cast<uint64_t>(std::max<int64_t>(api.entry_size(e), 0));
      QOR_RETURN_IF_ERROR(out.Count(size));
      QOR_RETURN_IF_ERROR(out.File(name, t, mode, r, size));
    } else {
      uint64_t written = 0;
      QOR_RETURN_IF_ERROR(out.File(name, t, mode, r, out.Budget() + 1, &written));
      QOR_RETURN_IF_ERROR(out.Count(written));
    }
  }
}

Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Candidate {
  std::string path;
  int depth;
};

Status Walk(const std::string& dir, int depth, std::optional<Candidate>& best) {
  QOR_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadNames(dir));
  for (const std::string& n : names) {
    std::string path = JoinPath(dir, n);
    if (IsFolder(path)) {
      QOR_RETURN_IF_ERROR(Walk(path, depth + 1, best));
    } else if ((n == "llama-server" || n == "llama-server.exe") && (!best || depth < best->depth)) {
      best = Candidate{std::move(path), depth};
    }
  }
  return OK();
}

}  // namespace

Status Extract(const std::string& archive, const std::string& target) {
  QOR_RETURN_IF_ERROR(MakeDirs(target, 0700));
  const std::string lower = AsciiLower(archive);
  const bool tar = EndsWith(lower, ".tar.gz") || EndsWith(lower, ".tgz");
  if (!tar && !EndsWith(lower, ".zip")) {
    return Fail("unsupported archive type: " + BaseName(archive));
  }
  char real[PATH_MAX];
  if (::realpath(target.c_str(), real) == nullptr) {
    return Fail(SysError("realpath", target, errno));
  }
  QOR_ASSIGN_OR_RETURN(const libarchive::Api* api, libarchive::Load());
  Utf8Names utf8;
  Unpacker out(target, real);
  return tar ? ExtractTarGz(*api, archive, out) : ExtractZip(*api, archive, out);
}

Result<std::string> FindBinary(const std::string& root) {
  std::optional<Candidate> best;
  QOR_RETURN_IF_ERROR(Walk(root, 0, best));
  if (!best) return Fail("no llama-server binary found in " + root);
  return best->path;
}

namespace internal {

namespace {

// The links at path and below it (path itself included), checked against
// real_root: lexically, and where the target exists, by where it resolves.
// Links are never followed into.
Status CheckMovedLinks(const std::string& real_root, const std::string& path) {
  namespace fs = std::filesystem;
  auto check = [&](const fs::path& link) -> Status {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return Fail(SysError("readlink", link.string(), ec.value()));
    fs::path real_dir = fs::canonical(link.parent_path(), ec);
    if (ec) return Fail(SysError("realpath", link.parent_path().string(), ec.value()));
    const std::string at = (real_dir / link.filename()).string();
    QOR_RETURN_IF_ERROR(CheckLinkTarget(real_root, at, target.string()));
    // A chain of links that each look inside may still resolve outside.
    fs::path resolved = fs::canonical(link, ec);
    if (!ec) {
      std::optional<std::string> rel = RelPath(real_root, resolved.string());
      if (!rel || *rel == ".." || StartsWith(*rel, "../")) {
        return Fail(LinkEscapes(target.string()));
      }
    }
    return OK();
  };
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return check(path);
  if (!fs::is_directory(fs::symlink_status(path, ec))) return OK();
  fs::recursive_directory_iterator it(path, ec), end;
  if (ec) return Fail(SysError("open", path, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(SysError("open", path, ec.value()));
    if (it->is_symlink(ec)) QOR_RETURN_IF_ERROR(check(it->path()));
  }
  if (ec) return Fail(SysError("open", path, ec.value()));
  return OK();
}

}  // namespace

Status MergeInto(const std::string& unpacked, const std::string& dest, const std::string& root) {
  std::error_code root_ec;
  const std::string real_root = std::filesystem::canonical(root, root_ec).string();
  if (root_ec) return Fail(SysError("realpath", root, root_ec.value()));
  std::string from = unpacked;
  for (;;) {
    QOR_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadNames(from));
    if (names.size() == 1 && IsFolder(JoinPath(from, names[0]))) {
      from = JoinPath(from, names[0]);
      continue;
    }
    for (const std::string& n : names) {
      std::string old_path = JoinPath(from, n), new_path = JoinPath(dest, n);
      if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
        return Fail(SysError("rename " + old_path, new_path, errno));
      }
      QOR_RETURN_IF_ERROR(CheckMovedLinks(real_root, new_path));
    }
    break;
  }
  std::error_code ec;
  std::filesystem::remove_all(unpacked, ec);
  if (ec) return Fail(SysError("unlinkat", unpacked, ec.value()));
  return OK();
}

Result<std::string> SafeJoin(const std::string& root, const std::string& name) {
  QOR_ASSIGN_OR_RETURN(std::string rel, CleanMember(name));
  if (rel == ".") return root;
  return CleanPath(JoinPath(root, rel));
}

Status CheckLinkTarget(const std::string& root, const std::string& link_path,
                       const std::string& target) {
  if (StartsWith(target, "/") || StartsWith(target, "\\")) {
    return Fail(Errorf("absolute link target {} in archive", Quote(target)));
  }
  std::optional<std::string> rel = RelPath(root, CleanPath(JoinPath(DirName(link_path), target)));
  if (!rel || *rel == ".." || StartsWith(*rel, "../")) return Fail(LinkEscapes(target));
  return OK();
}

}  // namespace internal

}  // namespace qor::engine

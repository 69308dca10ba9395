// Reading one profile: its files copied into a private folder, the copy
// opened with SQLite and asked the layout's query.
#include "internal/connectors/browser/history.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor::browser::internal {

// After the time ?1, or after the visit (?1, ?2) in (time, id) order: with
// ?2 the highest id, the visits after ?1. Both read the time index in its
// order, whose entries of one time follow the id.
const std::string_view kChromiumQuery = R"(
		SELECT v.id, v.visit_time, v.transition, v.visit_duration, u.url, COALESCE(u.title, '')
		FROM visits v JOIN urls u ON u.id = v.url
		WHERE v.visit_time >= ?1 AND (v.visit_time > ?1 OR v.id > ?2) ORDER BY v.visit_time, v.id LIMIT ?3)";

const std::string_view kFirefoxQuery = R"(
		SELECT v.id, v.visit_date, v.visit_type, p.url, COALESCE(p.title, '')
		FROM moz_historyvisits v JOIN moz_places p ON p.id = v.place_id
		WHERE v.visit_date >= ?1 AND (v.visit_date > ?1 OR v.id > ?2) ORDER BY v.visit_date, v.id LIMIT ?3)";

namespace {

constexpr Duration kBusyTimeout = std::chrono::milliseconds(2000);
constexpr std::array<const char*, 2> kSideSuffixes{"-wal", "-journal"};

// One read at a time in the whole process.
std::mutex read_mu;

// What a file looked like, to tell whether it changed while it was copied.
struct FileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::array<FileStamp, 3> stamps(const std::string& db) {
  return {stamp(db), stamp(db + kSideSuffixes[0]), stamp(db + kSideSuffixes[1])};
}

}  // namespace

// Copies the database and the side files that exist into dir; a changed
// file while copying means the copy may mix two states of the database. A
// busy browser writes often, so the copy is made again a few times before
// the pass gives up on the profile.
Status CopyProfile(const Context& ctx, const std::string& db, const std::string& dir,
                   const std::function<void(int attempt)>& copied) {
  std::string copy = JoinPath(dir, BaseName(db));
  for (int attempt = 1;; ++attempt) {
    auto before = stamps(db);
    QOR_RETURN_IF_ERROR(CopyFile(db, copy));
    for (const char* suffix : kSideSuffixes) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      Status st = CopyFile(db + suffix, copy + suffix);
      if (!st && !st.error().Is(ErrNotExist)) return st;
      // A side file gone since the last attempt must not be read with the
      // new copy.
      if (!st) (void)::unlink((copy + suffix).c_str());
    }
    if (copied) copied(attempt);
    if (stamps(db) == before) return OK();
    if (attempt == kCopyAttempts) return Fail(Errorf("{} changed while it was copied", db));
    if (ctx.Done()) return Fail(ctx.Err().error());
  }
}

namespace {

Result<std::vector<Visit>> query(const Context& ctx, const Profile& profile,
                                 const std::string& path, Time since, const std::optional<Mark>& after) {
  store::Conn db;
  QOR_RETURN_IF_ERROR(db.Open(path, SQLITE_OPEN_READWRITE, kBusyTimeout));
  db.SetContext(&ctx);
  Result<std::vector<Visit>> out;
  {
    // A query that runs long stops when the pass's context ends.
    sqlite3* handle = db.get();
    CancelRegistration stop = ctx.OnCancel([handle] { sqlite3_interrupt(handle); });
    out = profile.kind->firefox ? ReadFirefox(ctx, db, since, after) : ReadChromium(ctx, db, since, after);
  }
  db.SetContext(nullptr);
  (void)db.Close();  // a read-only use: nothing is lost when closing fails
  if (!out && ctx.Done()) return Fail(ctx.Err().error());
  return out;
}

// since in the layout's own units; after, when given, instead of it.
template <class Row>
Result<std::vector<Visit>> runQuery(const Context& ctx, store::Conn& db, std::string_view sql,
                                    int64_t since, const std::optional<Mark>& after, Row row) {
  QOR_ASSIGN_OR_RETURN(store::Stmt stmt, db.Prepare(sql));
  Mark from = after.value_or(Mark{since, std::numeric_limits<int64_t>::max()});
  stmt.BindAll(from.time, from.id, static_cast<int64_t>(kRowLimit));
  std::vector<Visit> out;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    QOR_ASSIGN_OR_RETURN(bool more, stmt.Step());
    if (!more) break;
    out.push_back(row(stmt));
  }
  return out;
}

// A visit dated past what a Time holds is passed over with a warning rather
// than stored at the nearest moment it holds.
void SetTime(Visit& v, int64_t unix_micros) {
  auto t = Time::FromUnixMicro(unix_micros);
  if (t) {
    v.ts = *t;
  } else {
    v.bad_time = t.error();
  }
}

}  // namespace

int64_t UnixMicros(Time t) {
  int64_t ns = t.UnixNano();
  int64_t us = ns / 1000;
  if (ns % 1000 < 0) --us;
  return us;
}

std::string ChromiumTransition(int64_t transition) {
  static constexpr std::array<const char*, 11> kNames{
      "link",       "typed", "bookmark", "subframe", "subframe",         "generated",
      "start_page", "form",  "reload",   "keyword",  "keyword_generated"};
  // The column is a signed 32-bit value: the qualifier bits above the core
  // type may make it negative.
  uint32_t core = static_cast<uint32_t>(transition) & 0xFF;
  return core < kNames.size() ? kNames[core] : "";
}

bool ChromiumSkip(int64_t transition) {
  auto t = static_cast<uint32_t>(transition);
  uint32_t core = t & 0xFF;
  if (core == 3 || core == 4) return true;  // loaded in a sub-frame
  constexpr uint32_t kChainStart = 1u << 28;
  constexpr uint32_t kChainEnd = 1u << 29;
  constexpr uint32_t kClientRedirect = 1u << 30;
  constexpr uint32_t kServerRedirect = 1u << 31;
  // A step inside a redirect chain; the page where the chain ended counts.
  return (t & kChainEnd) == 0 && (t & (kChainStart | kClientRedirect | kServerRedirect)) != 0;
}

std::string FirefoxTransition(int64_t visit_type) {
  static constexpr std::array<const char*, 10> kNames{
      "",         "link",     "typed",    "bookmark",    "embed",
      "redirect", "redirect", "download", "framed_link", "reload"};
  if (visit_type < 1 || visit_type >= static_cast<int64_t>(kNames.size())) return "";
  return kNames[static_cast<size_t>(visit_type)];
}

bool FirefoxSkip(int64_t visit_type) {
  return visit_type == 4 || visit_type == 7 || visit_type == 8;
}

Result<std::vector<Visit>> ReadChromium(const Context& ctx, store::Conn& db, Time since,
                                        const std::optional<Mark>& after) {
  return runQuery(ctx, db, kChromiumQuery, UnixMicros(since) + kChromiumEpochOffsetMicros, after,
                  [](const store::Stmt& s) {
                    Visit v;
                    v.id = s.Int(0);
                    int64_t t = s.Int(1);
                    v.raw_time = t;
                    // Saturated: a corrupt time far outside the range stays
                    // far outside it instead of wrapping around.
                    int64_t us =
                        t < std::numeric_limits<int64_t>::min() + kChromiumEpochOffsetMicros
                            ? std::numeric_limits<int64_t>::min()
                            : t - kChromiumEpochOffsetMicros;
                    SetTime(v, us);
                    int64_t transition = s.Int(2);
                    v.transition = ChromiumTransition(transition);
                    v.skip = ChromiumSkip(transition);
                    v.duration = std::chrono::microseconds(s.Int(3));
                    v.url = s.Text(4);
                    v.title = s.Text(5);
                    return v;
                  });
}

Result<std::vector<Visit>> ReadFirefox(const Context& ctx, store::Conn& db, Time since,
                                       const std::optional<Mark>& after) {
  return runQuery(ctx, db, kFirefoxQuery, UnixMicros(since), after, [](const store::Stmt& s) {
    Visit v;
    v.id = s.Int(0);
    v.raw_time = s.Int(1);
    SetTime(v, v.raw_time);
    int64_t type = s.Int(2);
    v.transition = FirefoxTransition(type);
    v.skip = FirefoxSkip(type);
    v.url = s.Text(3);
    v.title = s.Text(4);
    return v;
  });
}

Time ModTime(const std::string& db) {
  Time latest;
  for (const std::string& path : {db, db + kSideSuffixes[0], db + kSideSuffixes[1]}) {
    FileStamp s = stamp(path);
    if (!s.exists) continue;
    Time t = Time::FromUnixNano(s.mtime_ns);
    if (latest.IsZero() || t.After(latest)) latest = t;
  }
  return latest;
}

Status CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(SysError("open", src, errno));
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return Fail(SysError("open", dst, errno));
  std::array<char, 1 << 16> buf{};
  for (;;) {
    ssize_t n = ::read(in.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", src, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.Get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", dst, errno));
      }
      done += w;
    }
  }
  if (::close(out.Release()) != 0) return Fail(SysError("close", dst, errno));
  return OK();
}

Result<std::vector<Visit>> ReadVisits(const Context& ctx, const Profile& profile, Time since,
                                      const std::optional<Mark>& after) {
  std::lock_guard lock(read_mu);
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string dir = (tmp / "qor-history-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return Fail(SysError("mkdtemp", dir, errno));
  Defer cleanup([&dir] {
    std::error_code rm;
    std::filesystem::remove_all(dir, rm);
  });
  QOR_RETURN_IF_ERROR(CopyProfile(ctx, profile.db, dir, {}));
  if (ctx.Done()) return Fail(ctx.Err().error());
  return query(ctx, profile, JoinPath(dir, BaseName(profile.db)), since, after);
}

}  // namespace qor::browser::internal

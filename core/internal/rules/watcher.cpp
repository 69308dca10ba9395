#include <sys/stat.h>

#include <cerrno>

#include "internal/base/file.hpp"
#include "internal/rules/rules.hpp"

namespace qor::rules {

Watcher::Watcher(std::string path, Clock clock)
    : path_(std::move(path)), clock_(clock ? std::move(clock) : Clock(&Time::Now)) {}

std::unique_ptr<Watcher> NewWatcher(std::string path, Clock clock) {
  return std::make_unique<Watcher>(std::move(path), std::move(clock));
}

State Current(Watcher* w) {
  if (w == nullptr) return {};
  return w->Current();
}

State Watcher::Current() {
  std::lock_guard lock(mu_);

  // Callers ask on every request; the file itself is looked at once a second
  // at most. A clock that went backwards counts as due rather than freezing
  // the answer until it catches up.
  Time now = clock_();
  if (checked_) {
    Duration since = now.Sub(last_check_);
    if (since >= Duration::zero() && since < std::chrono::seconds(1)) return {set_, err_};
  }
  checked_ = true;
  last_check_ = now;

  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    Error err = SysError("stat", path_, errno);
    if (Is(err, ErrNotExist)) {
      // No file means no rules, and no complaint.
      set_ = {};
      err_.reset();
      have_stat_ = false;
      mtime_ns_ = 0;
      size_ = 0;
      return {};
    }
    // Looked at again next time: the failure may pass without the file
    // changing.
    err_ = err;
    have_stat_ = false;
    return {set_, err_};
  }

#if defined(__APPLE__)
  const struct timespec& mtime = st.st_mtimespec;
#else
  const struct timespec& mtime = st.st_mtim;
#endif
  int64_t mtime_ns = static_cast<int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  if (have_stat_ && mtime_ns == mtime_ns_ && st.st_size == size_) return {set_, err_};
  have_stat_ = true;
  mtime_ns_ = mtime_ns;
  size_ = st.st_size;

  auto contents = ReadFile(path_);
  if (!contents) {
    // Not remembered as seen: a read that failed (permissions, say) is tried
    // again at the next check.
    err_ = contents.error();
    have_stat_ = false;
    return {set_, err_};
  }
  auto parsed = Parse(*contents);
  if (!parsed) {
    err_ = Wrap(parsed.error(), "{}", path_);
    return {set_, err_};
  }
  set_ = std::move(*parsed);
  err_.reset();
  return {set_, std::nullopt};
}

}  // namespace qor::rules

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

  auto st = StatFile(path_);
  if (!st) {
    // Looked at again next time: the failure may pass without the file
    // changing.
    err_ = st.error();
    seen_.reset();
    return {set_, err_};
  }
  if (!st->exists) {
    // No file means no rules, and no complaint.
    set_ = {};
    err_.reset();
    seen_.reset();
    return {};
  }
  if (seen_ == *st) return {set_, err_};
  seen_ = *st;

  auto contents = ReadFile(path_);
  if (!contents) {
    // Not remembered as seen: a read that failed (permissions, say) is tried
    // again at the next check.
    err_ = contents.error();
    seen_.reset();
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

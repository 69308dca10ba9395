/*
 * Runs the update state machine. Check asks the client for the latest release and sets the state,
 * Latest and CanInstall. Download starts a task that fetches the installer and ends in ready or
 * available. BeginInstall and Fail move between ready and installing, and Close cancels the
 * download. Each method holds mu_ only while reading or writing st_, latest_ and cancel_, never
 * across the client's calls. So a check and a download can overlap, and each one re-reads the
 * state before writing its outcome.
 */
#include "internal/update/manager.hpp"

#include <chrono>

#include "internal/base/json.hpp"
#include "internal/base/time.hpp"

namespace qor::update {

namespace {

// Every download is bounded by this timeout, in addition to Close's cancellation.
constexpr auto kDownloadLimit = std::chrono::hours(2);

bool In(const State& s, std::string_view v) { return s == v; }

}  // namespace

// current, state, can_install and signed are always written; the other fields are written only
// when set.
void to_json(OrderedJson& j, const Status& s) {
  j = OrderedJson::object();
  j["current"] = s.Current;
  j["state"] = s.State;
  if (s.Latest) j["latest"] = *s.Latest;
  if (!s.CheckedAt.empty()) j["checked_at"] = s.CheckedAt;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Kind.empty()) j["kind"] = s.Kind;
  j["can_install"] = s.CanInstall;
  j["signed"] = s.Signed;
  if (s.Done != 0) j["done"] = s.Done;
  if (s.Total != 0) j["total"] = s.Total;
  if (!s.Path.empty()) j["path"] = s.Path;
}

Manager::Manager(Client client, std::string current, update::Kind kind, std::string dir)
    : client_(std::move(client)),
      current_(std::move(current)),
      kind_(std::move(kind)),
      arch_(BuildArch()),
      dir_(std::move(dir)) {
  st_.Current = current_;
  st_.State = std::string(kStateIdle);
  st_.Kind = kind_;
  st_.Signed = client_.Signed();
}

std::unique_ptr<Manager> NewManager(Client client, std::string current, update::Kind kind, std::string dir) {
  return std::make_unique<Manager>(std::move(client), std::move(current), std::move(kind), std::move(dir));
}

// Joins after Close and without mu_, because the task takes mu_ for progress and for recording its
// end.
Manager::~Manager() {
  Close();
  if (task_.joinable()) task_.join();
}

update::Status Manager::StatusLocked() const { return st_; }

update::Status Manager::Status() const {
  std::lock_guard g(mu_);
  return StatusLocked();
}

update::Status Manager::Check(const Context& ctx) {
  update::State before;
  {
    std::lock_guard g(mu_);
    // A refused check returns the status unchanged and sends no request.
    if (In(st_.State, kStateChecking) || In(st_.State, kStateDownloading) ||
        In(st_.State, kStateInstalling)) {
      return StatusLocked();
    }
    // before lets a failed check restore the earlier state. For example, ready stays ready with
    // its installer.
    before = st_.State;
    st_.State = std::string(kStateChecking);
    st_.Error.clear();
  }
  // Runs without the lock, so Download may start meanwhile; the code below therefore re-reads
  // st_.State.
  auto found = client_.Latest(ctx);
  std::string checked_at = Time::Now().Format();

  std::lock_guard g(mu_);
  st_.CheckedAt = checked_at;
  if (!found) {
    // A download started while the request ran keeps its state (and stays
    // the only one, and cancellable); the check records only what it learnt.
    if (!In(st_.State, kStateDownloading)) st_.State = before;
    st_.Error = found.error().Message();
    return StatusLocked();
  }
  const std::optional<Release>& rel = *found;
  const bool newer = rel && Newer(rel->Version, current_);
  // During a download only Latest is refreshed; CanInstall, Path and the state stay with the
  // running task.
  if (In(st_.State, kStateDownloading)) {
    latest_ = newer ? rel : std::nullopt;
    st_.Latest = latest_;
    return StatusLocked();
  }
  if (!newer) {
    latest_.reset();
    st_.Latest.reset();
    st_.CanInstall = false;
    st_.Path.clear();
    st_.State = std::string(kStateIdle);
    return StatusLocked();
  }
  // A recheck of the same version keeps the downloaded installer, and the state becomes ready
  // again. A different version drops only the path; the file stays where it is.
  if (!(latest_ && latest_->Version == rel->Version)) st_.Path.clear();
  latest_ = *rel;
  st_.Latest = *rel;
  std::string name = InstallerName(kind_, rel->Version, arch_);
  // Example: kind deb, version 1.4.0 and arch amd64 give a .deb name, which must be among the
  // release's assets; an empty kind never qualifies.
  st_.CanInstall = !name.empty() && !kind_.empty() && rel->assets.contains(name);
  st_.State = std::string(st_.Path.empty() ? kStateAvailable : kStateReady);
  return StatusLocked();
}

std::pair<update::Status, qor::Status> Manager::Download() {
  // Declared before g, so it is destroyed after g releases mu_.
  std::jthread finished;
  std::lock_guard g(mu_);
  if (In(st_.State, kStateDownloading) || In(st_.State, kStateInstalling)) {
    return {StatusLocked(), qor::Fail(Errorf("an update is being downloaded or installed"))};
  }
  // Also refuses when the last check found no installer for this kind, or when a later check
  // cleared latest_.
  if (!latest_ || !st_.CanInstall) {
    return {StatusLocked(), qor::Fail(Errorf("there is no update to install here"))};
  }
  // In ready the file is already there, so this reports success without a new task.
  if (In(st_.State, kStateReady)) return {StatusLocked(), OK()};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kDownloadLimit);
  // Kept for Close; each download replaces it.
  cancel_ = cancel;
  st_.State = std::string(kStateDownloading);
  st_.Error.clear();
  // Progress reads 0 of 0 until the client first reports.
  st_.Done = 0;
  st_.Total = 0;
  // An earlier task has recorded its end already (the state left
  // "downloading"); it is joined once the lock is released.
  finished = std::move(task_);
  // The task captures its own copy of the release, so a later check that changes latest_ does not
  // change what is downloaded.
  task_ = std::jthread([this, ctx, cancel, rel = *latest_] { RunDownload(ctx, cancel, rel); });
  return {StatusLocked(), OK()};
}

void Manager::RunDownload(Context ctx, CancelFunc cancel, Release release) {
  // The client calls this from the task's thread; each call holds mu_ only briefly.
  auto progress = [this](int64_t done, int64_t total) {
    std::lock_guard g(mu_);
    st_.Done = done;
    st_.Total = total;
  };
  auto path = client_.Download(ctx, release, kind_, arch_, progress, dir_);
  {
    std::lock_guard g(mu_);
    // Any failure, a cancellation included, returns to available with the error text and no path.
    if (path) {
      st_.State = std::string(kStateReady);
      st_.Path = *path;
    } else {
      st_.State = std::string(kStateAvailable);
      st_.Error = path.error().Message();
    }
  }
  // Releases the timeout context only after the outcome is recorded.
  cancel();
}

Result<std::pair<std::string, update::Kind>> Manager::BeginInstall() {
  std::lock_guard g(mu_);
  if (!In(st_.State, kStateReady) || st_.Path.empty()) {
    return qor::Fail(Errorf("the update is not downloaded yet"));
  }
  // A second BeginInstall now fails until Fail returns the state to ready.
  st_.State = std::string(kStateInstalling);
  st_.Error.clear();
  return std::pair{st_.Path, kind_};
}

void Manager::Fail(const qor::Error& err) {
  std::lock_guard g(mu_);
  // Path is kept, so BeginInstall can hand the same installer over again.
  st_.State = std::string(kStateReady);
  st_.Error = err.Message();
}

void Manager::Close() {
  std::lock_guard g(mu_);
  if (cancel_) cancel_();
}

}  // namespace qor::update

// Self-update for a host that embeds the runtime: the update manager every
// runtime has, the daily check for a host that installs updates, and the
// hand-over of a verified installer to the host's install hook.
#include <cstdlib>

#include "internal/base/file.hpp"
#include "internal/update/manager.hpp"
#include "internal/update/release.hpp"
#include "runtime/runtime.hpp"

namespace qor::runtime {

std::unique_ptr<update::Manager> Runtime::newUpdateManager() const {
  // Without a hook nothing can be installed, so no installer is offered.
  update::Kind kind = install_ ? update::DetectKind() : update::Kind();
  update::Client client;
  // A local releases service (a test's): its plain-HTTP downloads from the
  // loopback address are allowed too.
  if (const char* api = std::getenv("QOR_UPDATE_API"); api != nullptr && *api != '\0') {
    client.BaseURL = api;
    client.AllowHTTP = true;
  }
  return update::NewManager(std::move(client), version_, std::move(kind),
                            JoinPath(dirs_.Data, "updates"));
}

void Runtime::startUpdatesLocked(const Context& ctx) {
  // Only a host installs updates, and only a release build can tell
  // whether a release is newer.
  if (!install_ || !update::Parse(version_)) return;
  janitor_.Go([this, ctx] { watchUpdates(ctx); });
}

void Runtime::watchUpdates(const Context& ctx) {
  if (!ctx.SleepFor(update_first_wait_)) return;
  for (;;) {
    if (liveConfig().Updates.Check) {
      update::Status st = upd_->Check(ctx);
      if (!st.Error.empty()) {
        log_.Warn("update check", {{"err", st.Error}});
      } else if (st.Latest) {
        log_.Info("update available", {{"version", st.Latest->Version}});
      }
    }
    if (!ctx.SleepFor(update_every_)) return;
  }
}

update::Status Runtime::UpdateStatus() { return upd_->Status(); }

update::Status Runtime::CheckUpdate(const Context& ctx) { return upd_->Check(ctx); }

std::pair<update::Status, qor::Status> Runtime::DownloadUpdate() { return upd_->Download(); }

std::pair<update::Status, qor::Status> Runtime::InstallUpdate() {
  if (!install_) return {upd_->Status(), Fail("updates are installed from the desktop app")};
  auto begun = upd_->BeginInstall();
  if (!begun) return {upd_->Status(), Fail(begun.error())};
  const auto& [path, kind] = *begun;
  log_.Info("installing update", {{"path", path}, {"kind", kind}});
  // On this thread: the host takes over from here when it succeeds.
  if (Status st = install_(path, kind); !st) {
    log_.Error("installing update", {{"err", st.error()}});
    upd_->Fail(st.error());
    return {upd_->Status(), std::move(st)};
  }
  return {upd_->Status(), OK()};
}

}  // namespace qor::runtime

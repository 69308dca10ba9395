// Start at login through the host's entry: the runtime only forwards to the
// autostart package, and says "unavailable" when the host gave no entry.
#include "internal/autostart/autostart.hpp"

#include "runtime/runtime.hpp"

namespace qor::runtime {

namespace {

autostart::Entry entryOf(const runtime::Autostart& a) {
  // An empty folder: the user's own LaunchAgents folder.
  return autostart::Entry{.ID = a.ID, .Name = a.Name, .Exec = a.Exec, .Dir = ""};
}

// Start at login is a launchd agent: elsewhere a file written into
// ~/Library/LaunchAgents starts nothing, so it is reported unavailable.
#ifdef __APPLE__
constexpr bool kLaunchd = true;
#else
constexpr bool kLaunchd = false;
#endif

}  // namespace

Result<api::AutostartStatus> Runtime::AutostartStatus() {
  if (!start_ || !kLaunchd) return api::AutostartStatus{};
  QOR_ASSIGN_OR_RETURN(bool on, autostart::Enabled(entryOf(*start_)));
  return api::AutostartStatus{.Available = true, .Enabled = on};
}

api::AutostartChange Runtime::SetAutostart(bool on) {
  if (!start_)
    return {api::AutostartStatus{}, Fail("autostart is only available in the desktop app")};
  if (!kLaunchd)
    return {api::AutostartStatus{}, Fail("autostart is only available on macOS")};
  autostart::Entry e = entryOf(*start_);
  if (Status st = on ? autostart::Enable(e) : autostart::Disable(e); !st) {
    log_.Error("autostart", {{"on", on}, {"err", st.error()}});
    return {api::AutostartStatus{.Available = true, .Enabled = false}, std::move(st)};
  }
  log_.Info("autostart", {{"on", on}});
  auto now = AutostartStatus();
  if (!now) return {api::AutostartStatus{.Available = true, .Enabled = false}, Fail(now.error())};
  return {*now, OK()};
}

}  // namespace qor::runtime

// Battery mode: the window connector records less often on battery and, when
// asked, classification is put off until mains power returns.
#include "runtime/runtime.hpp"

namespace qor::runtime {

void Runtime::watchPower(const Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    refreshPower(ctx);
    next += std::chrono::seconds(30);
    if (!ctx.SleepUntil(next)) return;
  }
}

void Runtime::refreshPower(const Context& ctx) {
  auto reading = power_reader_->Read(ctx);
  if (ctx.Done()) return;
  Guard g(this);
  if (closed_) return;
  if (!reading) {
    std::string text = reading.error().Message();
    if (text != battery_.readErr) {
      log_.Warn("the power source cannot be read: treated as plugged in", {{"err", reading.error()}});
    }
    battery_.readErr = text;
    battery_.power = power::State{};
  } else {
    battery_.readErr.clear();
    battery_.power = *reading;
  }
  if (applyBatteryLocked(liveConfig().Battery)) reconcileLocked();
}

bool Runtime::applyBatteryLocked(const config::Battery& b) {
  bool mode = b.Enabled && battery_.power.OnBattery;
  bool changed = mode != battery_.on;
  if (changed) log_.Info("battery mode", {{"on", mode}, {"percent", battery_.power.Percent}});
  battery_.on = mode;
  Time now = Time::Now();
  if (mode && b.DeferAI) {
    if (!battery_.deferSince) battery_.deferSince = battery_.pendingSince ? *battery_.pendingSince : now;
  } else if (battery_.deferSince) {
    Time since = *battery_.deferSince;
    battery_.deferSince.reset();
    classifyBacklogLocked(since, now);
  }
  defer_ai_.store(battery_.deferSince.has_value());
  return changed;
}

void Runtime::classifyBacklogLocked(Time since, Time until) {
  if (!started_ || closed_) return;
  // The classification worker and its backlog run come with the AI
  // provider; until then the put-off range has nothing to be classified by.
  (void)since;
  (void)until;
}

}  // namespace qor::runtime

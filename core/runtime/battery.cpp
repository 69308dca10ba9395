// Battery mode: the window connector records less often on battery and, when
// asked, classification is put off until mains power returns.
#include "runtime/runtime.hpp"

namespace qor::runtime {

void Runtime::watchPower(const Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    refreshPower(ctx);
    next += power_every_;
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
    // Observations are stored to the millisecond: the run takes in the whole
    // millisecond of now, or a shot put off in it would never be classified.
    classifyBacklogLocked(since, now.TruncateMilli().Add(std::chrono::milliseconds(1)));
  }
  defer_ai_.store(battery_.deferSince.has_value());
  return changed;
}

void Runtime::classifyBacklogLocked(Time since, Time until) {
  // Without the loops the put-off range is dropped: its screenshots stay
  // unclassified.
  if (!started_ || closed_ || !bg_ctx_) return;
  battery_.pendingSince = since;
  janitor_.Go([this, since, until, ctx = *bg_ctx_] {
    pipeline::Backlog b = pipe_->ClassifyBacklog(ctx, since, until);
    if (!b.Err && !ctx.Done()) {
      log_.Warn("screenshots put off on battery were not all classified", {{"err", b.Err.error()}});
    }
    // After an error, or when classification was put off again meanwhile,
    // the range stays pending and the next deferral starts from it.
    if (b.Err && !defer_ai_.load()) {
      Guard g(this);
      if (battery_.pendingSince && *battery_.pendingSince == since) battery_.pendingSince.reset();
    }
    if (b.Tried > 0) log_.Info("screenshots put off on battery classified", {{"count", b.Tried}});
  });
}

}  // namespace qor::runtime

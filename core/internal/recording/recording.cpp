/*
 * Implements the recording gate, where each check re-reads the settings through cfg_ and the time
 * through now_, so edits to the live configuration apply on the next call. Excluded matches
 * normalized app names exactly and lower-cased titles by substring. Mask blanks an excluded
 * observation's title, screenshot and extra data. Away samples the idle detector and keeps the
 * reading under mu_ for GetStatus to report.
 */
#include "internal/recording/recording.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"

namespace qor::recording {

namespace {

// Unicode lower-casing: the default lists hold Cyrillic and CJK names.
std::string Lower(const std::string& s) {
  std::string out;
  // The root locale gives language-neutral case mapping, so Cyrillic and other scripts lower-case
  // the same whatever the process locale.
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

std::string NormApp(const std::string& name) {
  std::string n = Lower(std::string(TrimSpace(name)));
  // CharCount counts characters, so ".exe" (four) is cut to "" while "exe" stays, and "a.exe"
  // becomes "a".
  if (CharCount(n) > 3 && EndsWith(n, ".exe")) n.resize(n.size() - 4);
  return n;
}

Policy::Policy(Settings cfg, std::shared_ptr<idle::Detector> idle, Clock now)
    : cfg_(std::move(cfg)), now_(now ? std::move(now) : Clock([] { return Time::Now(); })),
      idle_(std::move(idle)) {}

bool Policy::Paused() { return cfg_().PausedAt(now_()); }

bool Policy::Excluded(const std::string& app, const std::string& title) {
  config::Recording r = cfg_();
  std::string a = NormApp(app);
  if (!a.empty()) {
    for (const auto& e : r.ExcludeApps) {
      // Entries are normalized afresh on each call, and an empty app name skips the list, so an
      // entry that normalizes to "" never matches.
      if (NormApp(e) == a) return true;
    }
  }
  std::string t = Lower(title);
  if (!t.empty()) {
    for (const auto& e : r.ExcludeTitles) {
      std::string entry = Lower(std::string(TrimSpace(e)));
      // Blank entries are skipped, since an empty substring would match every title.
      if (!entry.empty() && t.find(entry) != std::string::npos) return true;
    }
  }
  return false;
}

bool Policy::Away(const Context& ctx) {
  if (!idle_) return false;
  int64_t secs = cfg_().IdleSecs;
  if (secs <= 0) return false;
  auto since = idle_->Since(ctx);
  // The detector is called before locking, so a slow sample never holds mu_.
  std::lock_guard g(mu_);
  if (!since) {
    idle_err_ = since.error().Message();
    idle_known_ = false;
    return false;
  }
  idle_err_.clear();
  idle_known_ = true;
  idle_for_ = *since;
  // Compared in whole seconds: idle_secs has no upper bound, and as
  // nanoseconds a huge value would wrap and make every moment "away".
  return std::chrono::duration_cast<std::chrono::seconds>(*since).count() >= secs;
}

std::string Policy::Apply(model::Observation& o) {
  if (Paused()) return "paused";
  Mask(o);
  return "";
}

void Policy::Mask(model::Observation& o) {
  if (Excluded(o.App, o.Title)) {
    o.Title.clear();
    o.ScreenshotRef.clear();
    // The extra data is replaced outright by a fixed marker, while App, source and timestamps are
    // kept.
    o.Extra = R"({"private":true})";
  }
}

RecordingState Policy::GetStatus(const Context& ctx) {
  config::Recording r = cfg_();
  RecordingState s;
  // Away takes mu_ itself, so it must run before the lock below.
  s.Away = Away(ctx);
  Time now = now_();
  s.Paused = r.PausedAt(now);
  s.IdleSecs = r.IdleSecs;
  if (s.Paused) s.PausedUntil = r.PausedUntil;
  std::lock_guard g(mu_);
  // Converted to fractional seconds, for example 299500 ms becomes 299.5.
  if (idle_known_) s.IdleFor = std::chrono::duration<double>(idle_for_).count();
  s.IdleError = idle_err_;
  return s;
}

std::string Apply(Policy* p, model::Observation& o) { return p ? p->Apply(o) : ""; }

OrderedJson ToJSON(const RecordingState& s) {
  OrderedJson j = OrderedJson::object();
  j["paused"] = s.Paused;
  if (s.PausedUntil) j["paused_until"] = s.PausedUntil->Format();
  j["idle_secs"] = s.IdleSecs;
  if (s.IdleFor) j["idle_for_secs"] = *s.IdleFor;
  j["away"] = s.Away;
  if (!s.IdleError.empty()) j["idle_error"] = s.IdleError;
  if (s.Power) j["power"] = power::ToJSON(*s.Power);
  j["battery_mode"] = s.BatteryMode;
  return j;
}

}  // namespace qor::recording

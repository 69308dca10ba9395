// The live configuration and the operations the API, the control socket and
// the command line act on the tracker through.
#include <sys/stat.h>

#include <mutex>

#include "internal/ai/manager.hpp"
#include "internal/base/file.hpp"
#include "internal/connectors/window/window.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/ocr/ocr.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/sink/clickhouse/clickhouse.hpp"
#include "internal/store/store.hpp"
#include "runtime/runtime.hpp"

namespace qor::runtime {

config::Config Runtime::liveConfig() const {
  std::shared_lock g(cfg_mu_);
  return cfg_.Clone();
}

// The change function works on the live configuration, as the caller saw
// it; what it changed is then laid over config.toml's own settings, read
// again when the file was changed since (a hand edit stays), and the run
// keeps its overrides, which never reach the file.
Result<Runtime::Rebased> Runtime::rebaseLocked(const config::Config& before, const config::Config& changed) {
  const std::string path = dirs_.ConfigFile();
  Rebased out;
  auto fresh = config::ReadChangedSettings(path, file_.Stamp);
  if (!fresh) {
    if (Is(fresh.error(), config::ErrBeingWritten)) return Fail(fresh.error());
    return Fail(Wrap(fresh.error(), "{} was changed since qor read it and cannot be read now; nothing was saved: "
                     "correct the file, then change the setting again",
                     path));
  }
  config::FileSettings file;
  if (!*fresh) {
    file = file_;
  } else {
    file = std::move(**fresh);
    out.reread = true;
  }
  // The run's overrides are where the live settings differ from the file's.
  QOR_ASSIGN_OR_RETURN(config::Config run_before, config::Rebase(file_.Settings, before, file.Settings));
  if (out.reread) {
    if (auto st = run_before.Validate(); !st) {
      return Fail(Wrap(st.error(), "{} was changed since qor read it and is not valid; nothing was saved: "
                       "correct the file, then change the setting again",
                       path));
    }
  }
  QOR_ASSIGN_OR_RETURN(out.run, config::Rebase(before, changed, run_before));
  QOR_ASSIGN_OR_RETURN(out.file, config::Rebase(before, changed, file.Settings));
  return out;
}

Result<config::Config> Runtime::UpdateConfig(const api::ConfigChange& change) {
  Guard g(this);
  const config::Config before = liveConfig();
  config::Config changed = before.Clone();
  QOR_RETURN_IF_ERROR(change(changed));
  QOR_ASSIGN_OR_RETURN(Rebased rebased, rebaseLocked(before, changed));
  config::Config& next = rebased.run;
  std::vector<Error> problems;
  if (auto st = next.Validate(); !st) problems.push_back(st.error());
  if (auto st = validateConnectorOptions(next); !st) problems.push_back(st.error());
  if (!problems.empty()) return Fail(Join(problems));
  const std::string path = dirs_.ConfigFile();
  // Valid with the run's overrides, the file's own values may still not be.
  if (auto st = rebased.file.Validate(); !st) {
    return Fail(Wrap(st.error(), "{} would not be valid without the settings this run overrides", path));
  }
  QOR_ASSIGN_OR_RETURN(config::FileStamp written, config::SaveStamped(path, rebased.file));
  if (rebased.reread) {
    log_.Info("config.toml was changed since qor read it: its settings were read again and kept (its comments "
              "are not)",
              {{"path", path}});
  }
  file_ = {std::move(rebased.file), written};
  QOR_RETURN_IF_ERROR(ai_->Apply(next));
  std::string old_pref, old_lang;
  std::vector<std::function<void(const std::string&)>> langs, prefs;
  {
    std::unique_lock w(cfg_mu_);
    old_pref = cfg_.UI.Language;
    old_lang = i18n::Resolve(old_pref, i18n::ProcessEnv);
    cfg_ = next.Clone();
    langs = lang_hooks_;
    prefs = pref_hooks_;
  }
  if (next.UI.Language != old_pref) {
    for (auto& fn : prefs) listeners_.Go([fn, v = next.UI.Language] { fn(v); });
  }
  std::string new_lang = i18n::Resolve(next.UI.Language, i18n::ProcessEnv);
  if (new_lang != old_lang) {
    for (auto& fn : langs) listeners_.Go([fn, new_lang] { fn(new_lang); });
  }
  syncPause(next);
  applyBatteryLocked(next.Battery);
  clickhouse_->Kick();
  if (next.Screenshots.Encrypt) seal_kick_.Send();
  reconcileLocked();
  return next;
}

void Runtime::syncPause(const config::Config& cfg) {
  Time now = Time::Now();
  bool paused = cfg.Recording.Paused && (!cfg.Recording.PausedUntil || cfg.Recording.PausedUntil->After(now));
  if (auto st = store_->SyncPause(Context::Background(), now, paused, cfg.Recording.PausedUntil); !st) {
    log_.Warn("the pause could not be recorded", {{"err", st.error()}});
  }
}

Result<config::Config> Runtime::SetTracking(bool on) {
  return UpdateConfig([on](config::Config& c) {
    config::ConnectorConfig& e = c.Connectors["window"];
    e.Enabled = on;
    if (e.IntervalSecs == 0) e.IntervalSecs = 60;
    return OK();
  });
}

bool Runtime::TrackingEnabled() {
  std::shared_lock g(cfg_mu_);
  auto it = cfg_.Connectors.find("window");
  return it != cfg_.Connectors.end() && it->second.Enabled;
}

Result<recording::RecordingState> Runtime::Pause(Duration d) {
  if (d < Duration::zero()) return Fail("pause duration must not be negative");
  Time until = Time::Now().Add(d).TruncateSecond();
  auto r = UpdateConfig([&](config::Config& c) {
    c.Recording.Paused = true;
    c.Recording.PausedUntil.reset();
    if (d > Duration::zero()) c.Recording.PausedUntil = until;
    return OK();
  });
  if (!r) return Fail(r.error());
  return RecordingStatus(Context::Background());
}

Result<recording::RecordingState> Runtime::Resume() {
  auto r = UpdateConfig([](config::Config& c) {
    c.Recording.Paused = false;
    c.Recording.PausedUntil.reset();
    return OK();
  });
  if (!r) return Fail(r.error());
  return RecordingStatus(Context::Background());
}

ocr::Status Runtime::OCRStatus(const Context& ctx) { return ocr_->Status(ctx, liveConfig().AI.OCR); }

recording::RecordingState Runtime::RecordingStatus(const Context& ctx) {
  recording::RecordingState s = policy_->GetStatus(ctx);
  Guard g(this);
  s.Power = battery_.power;
  s.BatteryMode = battery_.on;
  return s;
}

Result<pipeline::IngestResult> Runtime::Capture(const Context& ctx, bool classify) {
  auto c = reg_.Get("window");
  auto* snap = c ? dynamic_cast<connector::Snapshotter*>(c.get()) : nullptr;
  if (!snap) return Fail("no connector can capture on demand");
  std::optional<pipeline::IngestResult> kept;
  std::mutex mu;
  connector::Emit emit = [&](const Context& ectx, model::Observation o) -> Status {
    // With classify the capture is stored and classified at once, even
    // while classification is put off; without, it is queued like any
    // other shot.
    auto r = classify ? pipe_->EmitAndClassify(ectx, std::move(o)) : pipe_->EmitResult(ectx, std::move(o));
    if (!r) return Fail(r.error());
    std::lock_guard g(mu);
    kept = std::move(*r);
    return OK();
  };
  Status st = snap->Snapshot(ctx, emit);
  if (!st) {
    if (const auto* skip = As<window::SkipError>(st.error())) {
      pipeline::IngestResult r;
      r.Skipped = skip->Reason;
      return r;
    }
    return Fail(st.error());
  }
  return kept ? std::move(*kept) : pipeline::IngestResult{};
}

Result<pipeline::IngestResult> Runtime::Ingest(const Context& ctx, model::Observation o) {
  return pipe_->Ingest(ctx, std::move(o));
}

Result<Screenshot> Runtime::ReadScreenshot(const std::string& ref) {
  QOR_ASSIGN_OR_RETURN(std::string path, pipeline::ScreenshotPath(dirs_.ShotsDir(), ref));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  QOR_ASSIGN_OR_RETURN(std::string bytes, pipe_->ReadScreenshot(ref));
  // A stamp past what a Time holds leaves the picture undated.
  return Screenshot{std::move(bytes),
                    Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).value_or(Time())};
}

doctor::Report Runtime::Doctor(const Context& ctx) {
  doctor::DoctorOptions o;
  o.Version = version_;
  o.Dirs = dirs_;
  o.Config = liveConfig();
  o.AI = ai_.get();
  o.Connectors.emplace();
  for (ConnectorInfo& c : Connectors()) {
    if (!c.Enabled) continue;
    if (c.LastPass) c.LastPass->Error = api::ShownError(c.LastPass->Error, c.Options);
    o.Connectors->push_back({c.ID, std::move(c.LastPass)});
  }
  return doctor::Run(ctx, std::move(o));
}

http::Handler Runtime::Handler() { return api::New(*this); }

void Runtime::OnLanguageChange(std::function<void(const std::string&)> fn) {
  std::unique_lock w(cfg_mu_);
  lang_hooks_.push_back(std::move(fn));
}

void Runtime::OnLanguagePreferenceChange(std::function<void(const std::string&)> fn) {
  std::unique_lock w(cfg_mu_);
  pref_hooks_.push_back(std::move(fn));
}

}  // namespace qor::runtime

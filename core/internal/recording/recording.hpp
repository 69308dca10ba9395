// The recording gate: pause, exclusions and the idle threshold of the live
// `recording` settings.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/connector/gate.hpp"
#include "internal/idle/idle.hpp"
#include "internal/model/model.hpp"
#include "internal/power/power.hpp"

namespace qor::recording {

struct RecordingState {
  bool Paused = false;
  std::optional<Time> PausedUntil;
  int64_t IdleSecs = 0;
  std::optional<double> IdleFor;
  bool Away = false;
  std::string IdleError;
  std::optional<power::State> Power;
  bool BatteryMode = false;
};

OrderedJson ToJSON(const RecordingState& s);

// The name of an application in comparable form: trimmed, lower-cased, a
// final ".exe" dropped from names longer than three characters.
std::string NormApp(const std::string& name);

// Threads. Every operation may be called from any thread at once (connector
// threads, the pipeline, the API's workers); the policy starts no thread. Each
// call reads the settings through cfg afresh and calls it, the clock and the
// idle detector without holding mu_, so those may be called by several
// threads at once and must not call back into the policy. mu_ guards only the
// last idle reading, which GetStatus reports.
//
// Lifetime. The policy is shared (runtime, pipeline, connectors' gates) and
// shares the idle detector; cfg usually reads its owner's live configuration,
// so that owner must outlive every call of the policy's.
class Policy : public connector::Gate {
 public:
  using Settings = std::function<config::Recording()>;
  // idle may be null (no idle detection); now null = the system clock.
  Policy(Settings cfg, std::shared_ptr<idle::Detector> idle, Clock now = nullptr);

  bool Paused() override;
  bool Excluded(const std::string& app, const std::string& title) override;
  bool Away(const Context& ctx) override;
  // "paused", or "" after applying the exclusion masking in place.
  std::string Apply(model::Observation& o);
  // The exclusion masking alone, in place (Apply without the pause).
  void Mask(model::Observation& o);
  recording::RecordingState GetStatus(const Context& ctx);

 private:
  Settings cfg_;
  Clock now_;
  std::shared_ptr<idle::Detector> idle_;
  std::mutex mu_;
  // Guarded by mu_ (the last idle reading):
  std::string idle_err_;
  bool idle_known_ = false;
  Duration idle_for_{0};
};

// The same operations on a possibly absent policy: nothing applies.
std::string Apply(Policy* p, model::Observation& o);

}  // namespace qor::recording

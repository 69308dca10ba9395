// Connector threads follow the configuration: one per enabled connector,
// restarted when its effective interval or options change.
#include "runtime/runtime.hpp"

#include <algorithm>

#include "internal/base/text.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/http/client.hpp"
#include "internal/store/store.hpp"

namespace qor::runtime {

namespace {

// The options as compact JSON with sorted keys; "null" for an absent map.
std::string optionsKey(const config::AnyTable& t) {
  if (t.Absent()) return "null";
  return Json(t.Get()).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Duration Runtime::effectiveInterval(const std::string& id, const config::Config& cfg) const {
  auto it = cfg.Connectors.find(id);
  int64_t secs = it == cfg.Connectors.end() ? 0 : it->second.IntervalSecs;
  if (id == "window" && battery_.on) {
    int64_t floor = cfg.Battery.WindowIntervalSecs;
    if (floor > 0 && floor > secs) secs = floor;
  }
  // Seconds beyond what a nanosecond count holds (about 292 years) would
  // wrap into a negative interval; such a value means "hardly ever".
  constexpr int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  return std::chrono::seconds(std::clamp(secs, -kMaxSecs, kMaxSecs));
}

void Runtime::reconcileLocked() {
  config::Config cfg = liveConfig();
  for (auto& c : reg_.All()) {
    std::string id = c->ID();
    auto it = cfg.Connectors.find(id);
    config::ConnectorConfig entry = it == cfg.Connectors.end() ? config::ConnectorConfig{} : it->second;
    Duration interval = effectiveInterval(id, cfg);
    std::string key = optionsKey(entry.Options);
    bool wanted = entry.Enabled && started_ && !closed_;
    auto run = running_.find(id);
    if (run != running_.end() &&
        !(wanted && run->second.interval == interval && run->second.options == key)) {
      stopLocked(id);
    }
    if (wanted && !running_.contains(id)) startLocked(c, interval, entry.Options, key);
  }
}

void Runtime::startLocked(const std::shared_ptr<connector::Connector>& c, Duration interval,
                          const config::AnyTable& options, const std::string& key) {
  std::string id = c->ID();
  auto [ctx, cancel] = WithCancel(base_ctx_);
  RunningConnector& rc = running_[id];
  rc.cancel = cancel;
  rc.interval = interval;
  rc.options = key;
  rc.done = std::make_shared<std::atomic<bool>>(false);
  log_.Info("connector started", {{"id", id}, {"interval", interval}});
  connector::RunOptions ro;
  ro.Interval = interval;
  ro.Options = options.Absent() ? Json() : options.Get();
  ro.Known = [this, id](const Context& kctx, const std::string& field,
                        const std::vector<std::string>& values) {
    return store_->KnownExtraValues(kctx, id, field, values);
  };
  ro.KnownAt = [this, id](const Context& kctx, const std::string& field,
                          const std::vector<connector::KeyAt>& keys) {
    std::vector<std::pair<std::string, Time>> values;
    values.reserve(keys.size());
    for (const auto& k : keys) values.emplace_back(k.value, k.ts);
    return store_->KnownExtraValuesAt(kctx, id, field, values);
  };
  auto slot = std::make_shared<PassSlot>();
  {
    std::lock_guard lock(outcomes_mu_);
    outcomes_[id] = slot;
  }
  ro.Outcome = [this, slot](const qor::Status& pass) { recordPass(*slot, pass); };
  auto emit = pipe_->EmitFunc();
  rc.thread = std::jthread([this, c, ctx = ctx, ro = std::move(ro), emit, done = rc.done, id, slot] {
    Status st = c->Run(ctx, ro, emit);
    if (!st && !ctx.Done()) {
      log_.Error("connector stopped", {{"id", id}, {"err", st.error()}});
      // It stays stopped until its entry changes: its last word is this.
      recordPass(*slot, st);
    }
    done->store(true);
  });
}

void Runtime::recordPass(PassSlot& slot, const qor::Status& pass) {
  // Enough for any error a service answers with; what is shown is cut
  // shorter, after its secrets are masked.
  constexpr size_t kMaxKept = 16 << 10;
  connector::PassOutcome o{.At = Time::Now(), .OK = pass.has_value()};
  if (!pass) o.Error = CutBytes(pass.error().Message(), kMaxKept);
  if (auto why = pass ? std::nullopt : http::ReasonOf(pass.error())) {
    o.ReasonKind = why->Kind;
    o.ReasonHost = CutBytes(why->Host, 256);
  }
  std::lock_guard lock(outcomes_mu_);
  o.Failures = o.OK ? 0 : (slot ? slot->Failures : 0) + 1;
  slot = std::move(o);
}

void Runtime::stopLocked(const std::string& id) {
  auto it = running_.find(id);
  if (it == running_.end()) return;
  it->second.cancel();
  if (it->second.thread.joinable()) it->second.thread.join();
  running_.erase(it);
  {
    std::lock_guard lock(outcomes_mu_);
    outcomes_.erase(id);
  }
  log_.Info("connector stopped", {{"id", id}});
}

Status Runtime::validateConnectorOptions(const config::Config& cfg) {
  std::vector<Error> problems;
  for (auto& c : reg_.All()) {
    auto* v = dynamic_cast<connector::OptionsValidator*>(c.get());
    if (!v) continue;
    std::string id = c->ID();
    auto it = cfg.Connectors.find(id);
    connector::Options opts = it == cfg.Connectors.end() || it->second.Options.Absent()
                                  ? Json()
                                  : it->second.Options.Get();
    if (auto st = v->ValidateOptions(opts); !st) {
      problems.push_back(Wrap(st.error(), "connectors.{}.options", id));
    }
  }
  if (problems.empty()) return OK();
  return Fail(Join(problems));
}

std::vector<ConnectorInfo> Runtime::Connectors() {
  config::Config cfg = liveConfig();
  std::vector<ConnectorInfo> out;
  for (auto& c : reg_.All()) {
    ConnectorInfo info;
    info.ID = c->ID();
    info.Title = c->Describe().Title;
    if (auto* e = dynamic_cast<connector::ExternalConnector*>(c.get())) info.External = e->External();
    auto it = cfg.Connectors.find(info.ID);
    if (it != cfg.Connectors.end()) {
      info.Enabled = it->second.Enabled;
      info.IntervalSecs = it->second.IntervalSecs;
      info.Options = it->second.Options;
    }
    {
      std::lock_guard lock(outcomes_mu_);
      if (auto o = outcomes_.find(info.ID); o != outcomes_.end()) info.LastPass = *o->second;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace qor::runtime

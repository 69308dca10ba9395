// The contract every producer of observations fulfils, the registry that
// keeps them by identifier, the collection loop and strict option decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/gate.hpp"
#include "internal/model/model.hpp"

namespace qor::screenshots {
class Vault;
}

namespace qor::connector {

// Hands one observation over; an error only when it is invalid or cannot be
// stored.
using Emit = std::function<Status(const Context&, model::Observation)>;

// What an Emit error wraps when the observation itself was refused for its
// own content (invalid, too large), as opposed to the store failing. An
// importer skips such an item with a warning and goes on, so that one bad
// item cannot hold its cursor back for good; any other error ends the pass.
inline const Error ErrRefused = Error::Sentinel("observation refused");

// Whether an Emit error is a refusal of the observation's own content.
inline bool IsRefusal(const Error& err) { return err.Is(ErrRefused); }

// err marked as a refusal, its text unchanged.
inline Error Refusal(const Error& err) { return Error::Wrapping(err.Message(), {err, ErrRefused}); }

// Which of the values already occur as the extra member `field` among this
// connector's stored observations.
using KnownFunc = std::function<Result<std::set<std::string>>(
    const Context&, const std::string& field, const std::vector<std::string>& values)>;

// Told how each collection pass ended: OK, or the error it failed with.
// Called on the connector's thread, never for a pass its context ended.
using OutcomeFunc = std::function<void(const Status& pass)>;

// How a running connector's last pass ended, as the runtime keeps it.
struct PassOutcome {
  Time At;             // when the pass ended
  bool OK = true;
  std::string Error;   // why it failed; empty when OK
  int64_t Failures = 0;  // passes failed in a row, this one included; 0 when OK
  // When it reached no server in time: the kind and the host asked for
  // (http::Reason), for a user to act on; both empty otherwise.
  std::string ReasonKind;
  std::string ReasonHost;
};

// A value of an extra member with the time of the item it stands for.
struct KeyAt {
  std::string value;
  Time ts;
};

// For each key, whether one of this connector's stored observations holds
// its value as the extra member `field` and has its time, to the
// millisecond as stored: a value that keyed another item before (a visit id
// a recreated history gave out again) does not count for this one. One flag
// per key, in order.
using KnownAtFunc = std::function<Result<std::vector<bool>>(
    const Context&, const std::string& field, const std::vector<KeyAt>& keys)>;

// One item's dedupe key as stored from now on, which holds the item's time,
// and the form rows stored before that carry (empty when it had none): an
// id alone, which a source may give out again to a new item.
struct ItemKey {
  std::string key;
  std::string former;
  Time ts;
};

// The keys of the items that are stored already: by their key, or by their
// former key on a row of the item's own time, so that rows stored before the
// key held the time are not imported again and a reused id is still a new
// item. Either lookup may be absent; the keys it would find are then not
// known. A lookup's error is returned.
Result<std::set<std::string>> StoredKeys(const Context& ctx, const KnownFunc& known,
                                         const KnownAtFunc& known_at, const std::string& field,
                                         const std::vector<ItemKey>& items);

// The keys of the items already warned about, so that an item a source
// gives out again with every pass is told once a Run; at most kMax, then it
// starts over, so a source that never stops giving out bad items cannot
// grow it without end.
class WarnedOnce {
 public:
  static constexpr size_t kMax = 1000;
  // Whether key is new here; remembers it.
  bool First(const std::string& key);
  void Clear() { keys_.clear(); }

 private:
  std::set<std::string> keys_;
};

// The connector's options table from the configuration: a JSON object, or
// null when the configuration has none.
using Options = Json;

// What Run is given; in run_options.hpp, which needs the full JSON header.
struct RunOptions;

// Threads. The runtime runs each connector's Run on a thread of its own,
// started and joined under its lifecycle lock, at most one Run per connector
// at a time; Run returns soon after ctx ends. ID and Describe may be called
// from any thread, also while Run runs. The abilities below are called from
// other threads too, while Run may be running: ValidateOptions from the
// thread that changes the configuration, Snapshot from an API or control
// thread (so its emit runs there). SetGate, SetVault and SetSummarizer are
// called once, before the first Run. emit runs on the caller's thread and
// may block on the pipeline and the store.
//
// Lifetime. Connectors are shared (registry, runtime); a connector keeps the
// gate, vault and summarizer it was given, whose callbacks reach the
// runtime, so the runtime outlives every Run, Snapshot and ValidateOptions.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual model::Source Describe() = 0;
  virtual std::string ID() = 0;
  // Collects until ctx ends; returns OK when it stopped because ctx ended.
  virtual Status Run(const Context& ctx, const RunOptions& opts, const Emit& emit) = 0;
};

// Optional abilities, found with dynamic_cast.
class OptionsValidator {
 public:
  virtual ~OptionsValidator() = default;
  virtual Status ValidateOptions(const Options& options) = 0;
};

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual Status Snapshot(const Context& ctx, const Emit& emit) = 0;
};

class ExternalConnector {
 public:
  virtual ~ExternalConnector() = default;
  virtual bool External() = 0;
};

class VaultSetter {
 public:
  virtual ~VaultSetter() = default;
  virtual void SetVault(std::shared_ptr<screenshots::Vault> vault) = 0;
};

// (context, subject, text, allow remote AI) → summary text.
using Summarizer = std::function<Result<std::string>(const Context&, const std::string& subject,
                                                     const std::string& text, bool allow_remote)>;

class SummarizerSetter {
 public:
  virtual ~SummarizerSetter() = default;
  virtual void SetSummarizer(Summarizer summarizer) = 0;
};

// The connectors by identifier. Safe from any thread: mu_ is taken shared by
// Get and All and exclusively by Register, which calls the connector's ID and
// Describe under it, so those must not reach the registry. A connector stays
// registered, and alive, as long as the registry.
class Registry {
 public:
  Registry() = default;
  Status Register(std::shared_ptr<Connector> c);
  std::shared_ptr<Connector> Get(const std::string& id) const;  // null when absent
  // Every connector, by identifier in ascending byte order.
  std::vector<std::shared_ptr<Connector>> All() const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  std::map<std::string, std::shared_ptr<Connector>> by_id_;
};

// The loop's view of time, injectable for tests.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual SteadyTime Now() = 0;
  // Waits until t or the end of ctx; false when ctx ended.
  virtual bool SleepUntil(const Context& ctx, SteadyTime t) = 0;
};

// Runs collect at once and then once per tick of interval (60 s when 0 or
// less) until ctx ends. Ticks missed during a long pass are not replayed:
// one pass follows at once, then the ticker's rhythm resumes.
void Loop(const Context& ctx, const log::Logger& logger, Duration interval,
          const std::function<Status(const Context&)>& collect, LoopClock* clock = nullptr);
// The same at opts.Interval, telling opts.Outcome (when set) how each pass
// ended.
void Loop(const Context& ctx, const log::Logger& logger, const RunOptions& opts,
          const std::function<Status(const Context&)>& collect, LoopClock* clock = nullptr);

// Fills a typed options record from the options map, refusing unknown keys
// (json: unknown field "x"). An absent or empty map leaves the record as it
// was.
Status DecodeOptions(const Options& options, const JsonFields& target);

}  // namespace qor::connector

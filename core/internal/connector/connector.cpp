#include "internal/connector/connector.hpp"

#include <mutex>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connector/run_options.hpp"

namespace qor::connector {

Status Registry::Register(std::shared_ptr<Connector> c) {
  std::string id = c->ID();
  if (!model::ValidIdent(id)) {
    return Fail(fmt::format("connector id {} is not valid: want [a-z0-9][a-z0-9._-]{{0,63}}", Quote(id)));
  }
  std::unique_lock lock(mu_);
  if (by_id_.contains(id)) return Fail(fmt::format("connector {} is already registered", Quote(id)));
  model::Source src = c->Describe();
  if (src.ID != id) {
    return Fail(fmt::format("connector {} describes itself as {}", Quote(id), Quote(src.ID)));
  }
  by_id_.emplace(std::move(id), std::move(c));
  return OK();
}

std::shared_ptr<Connector> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Connector>> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Connector>> out;
  out.reserve(by_id_.size());
  for (const auto& [id, c] : by_id_) out.push_back(c);
  return out;
}

namespace {

// t plus n steps, or the end of the clock's range when that sum would not
// fit (it would wrap into the past).
SteadyTime TickAfter(SteadyTime t, SteadyTime::duration step, int64_t n) {
  int64_t ahead = 0, sum = 0;
  if (__builtin_mul_overflow(step.count(), n, &ahead) ||
      __builtin_add_overflow(t.time_since_epoch().count(), ahead, &sum)) {
    return SteadyTime::max();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

class SteadyLoopClock : public LoopClock {
 public:
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, SteadyTime t) override { return ctx.SleepUntil(t); }
};

}  // namespace

void Loop(const Context& ctx, const log::Logger& logger, const RunOptions& opts,
          const std::function<Status(const Context&)>& collect, LoopClock* clock) {
  if (!opts.Outcome) return Loop(ctx, logger, opts.Interval, collect, clock);
  Loop(
      ctx, logger, opts.Interval,
      [&](const Context& c) {
        Status st = collect(c);
        if (!c.Done()) opts.Outcome(st);
        return st;
      },
      clock);
}

void Loop(const Context& ctx, const log::Logger& logger, Duration interval,
          const std::function<Status(const Context&)>& collect, LoopClock* clock) {
  SteadyLoopClock steady;
  if (!clock) clock = &steady;
  auto pass = [&] {
    Status st = collect(ctx);
    if (!st && !ctx.Done()) logger.Warn("collection failed", {{"err", st.error()}});
  };
  pass();
  if (interval <= Duration::zero()) interval = std::chrono::seconds(60);
  auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  SteadyTime next = TickAfter(clock->Now(), step, 1);
  while (!ctx.Done()) {
    // A tick beyond the clock's range never comes: a huge interval means one
    // pass, not passes back to back from a wrapped sum.
    if (next == SteadyTime::max()) {
      while (clock->SleepUntil(ctx, next)) {
      }
      return;
    }
    SteadyTime now = clock->Now();
    if (now < next) {
      if (!clock->SleepUntil(ctx, next)) return;
      next = TickAfter(next, step, 1);
    } else {
      // A tick fell during the last pass: it is the one delivered now; the
      // ticks after it keep the original phase.
      next = TickAfter(next, step, (now - next) / step + 1);
    }
    if (ctx.Done()) return;
    pass();
  }
}

Status DecodeOptions(const Options& options, const JsonFields& target) {
  if (options.is_null() || (options.is_object() && options.empty())) return OK();
  return target.Decode(options);
}

bool WarnedOnce::First(const std::string& key) {
  if (keys_.size() >= kMax && !keys_.contains(key)) keys_.clear();
  return keys_.insert(key).second;
}

Result<std::set<std::string>> StoredKeys(const Context& ctx, const KnownFunc& known,
                                         const KnownAtFunc& known_at, const std::string& field,
                                         const std::vector<ItemKey>& items) {
  std::set<std::string> out;
  if (items.empty()) return out;
  if (known) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const ItemKey& it : items) keys.push_back(it.key);
    QOR_ASSIGN_OR_RETURN(out, known(ctx, field, keys));
  }
  if (!known_at) return out;
  // Only the items not found by their key: in the normal course those are
  // the new ones, so this costs one lookup of a few keys.
  std::vector<KeyAt> former;
  std::vector<const ItemKey*> asked;
  for (const ItemKey& it : items) {
    if (it.former.empty() || out.contains(it.key)) continue;
    former.push_back({it.former, it.ts});
    asked.push_back(&it);
  }
  if (former.empty()) return out;
  QOR_ASSIGN_OR_RETURN(std::vector<bool> stored, known_at(ctx, field, former));
  for (size_t i = 0; i < asked.size() && i < stored.size(); ++i) {
    if (stored[i]) out.insert(asked[i]->key);
  }
  return out;
}

}  // namespace qor::connector

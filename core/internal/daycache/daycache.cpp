// Load through the day cache: which days hold, which are built again, and
// the key they are kept under.
#include "internal/daycache/daycache.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "internal/base/defer.hpp"
#include "internal/rules/rules.hpp"

#ifndef QOR_VERSION
#define QOR_VERSION "dev"
#endif

namespace qor::daycache {

namespace {

// Bumped when what a key covers changes.
constexpr std::string_view kKeyFormat = "qor-day-1";

uint64_t Fnv1a(std::string_view s, uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

const std::string& internal::ProgramIdentity() {
  // The sources, not the executable file: another build may build days
  // otherwise (a changed timeline), and a file's size and time neither
  // exist everywhere nor change when a rebuilt program keeps them.
  static const std::string id = fmt::format("qor {} sources {} built by {} with SQLite {}", QOR_VERSION,
                                            internal::SourceID(), __VERSION__, SQLITE_VERSION);
  return id;
}

namespace {

// One local date of the range.
struct DaySlot {
  Time start;
  Time end;
  std::string date;
  bool cacheable = false;  // ends no later than today starts
  std::shared_ptr<const report::Day> day;
  size_t weight = 0;  // internal::Weight of the day
};

// Copies the days of slots at the given indices into memory, as many as it
// takes, in date order.
void Remember(Memory& memory, uint64_t instance, const std::string& key, const std::vector<DaySlot>& slots,
              const std::vector<int64_t>& stamps, const std::vector<size_t>& which, size_t bytes,
              bool push_out) {
  if (which.empty()) return;
  const size_t room = push_out ? memory.Room(instance, key, bytes) : Memory::kMemoryBytes;
  std::vector<Memory::Kept> kept;
  size_t used = 0;
  for (size_t i : which) {
    if (used + slots[i].weight > room) break;
    used += slots[i].weight;
    kept.push_back(Memory::Kept{slots[i].date, stamps[i], slots[i].day, slots[i].weight});
  }
  if (!kept.empty()) memory.Put(instance, key, std::move(kept), push_out);
}

std::string DateText(Time day_start, const timeline::Zone& zone) {
  tz::Civil c = zone->ToCivil(day_start);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// The local dates from start up to end, each cacheable when it ends by
// today_start.
std::vector<DaySlot> Slots(Time start, Time end, const timeline::Zone& zone, Time today_start) {
  std::vector<DaySlot> slots;
  for (Time day = start; day.Before(end) && slots.size() <= static_cast<size_t>(report::kMaxDays) + 1;) {
    auto [ds, de] = timeline::DayBounds(day, zone);
    if (!de.After(ds)) break;  // a zone without a next day; never expected
    slots.push_back(DaySlot{ds, de, DateText(ds, zone), !de.After(today_start), nullptr});
    day = de;
  }
  return slots;
}

int64_t StampOf(const DaySlot& s, const std::map<int64_t, int64_t>& versions) {
  int64_t sum = 0;
  const int64_t last = store::UTCDay(s.end.Add(-std::chrono::milliseconds(1)));
  for (auto it = versions.lower_bound(store::UTCDay(s.start)); it != versions.end() && it->first <= last; ++it) {
    sum += it->second;
  }
  return sum;
}

}  // namespace

std::shared_ptr<const report::Day> Memory::Get(uint64_t store, const std::string& key, const std::string& date,
                                               int64_t stamp) {
  std::lock_guard lock(mu_);
  if (store != store_ || key != key_) return nullptr;
  auto it = days_.find(date);
  if (it == days_.end() || it->second.Stamp != stamp) return nullptr;
  return it->second.Day;
}

size_t Memory::Room(uint64_t store, const std::string& key, size_t incoming) {
  std::lock_guard lock(mu_);
  if (store != store_ || key != key_ || incoming <= kMemoryBytes - bytes_) return kMemoryBytes;
  // More than fits beside what is kept: what is kept stays (a range larger
  // than the bound would otherwise push it out on every report).
  return incoming <= kMemoryBytes ? kMemoryBytes : kMemoryBytes - bytes_;
}

void Memory::Put(uint64_t store, const std::string& key, std::vector<Kept> days, bool push_out) {
  size_t incoming = 0;
  for (const Kept& d : days) incoming += d.Weight;
  std::lock_guard lock(mu_);
  if (store != store_ || key != key_ ||
      (push_out && incoming <= kMemoryBytes && days.size() <= kMemoryDays &&
       (bytes_ + incoming > kMemoryBytes || days_.size() + days.size() > kMemoryDays))) {
    days_.clear();
    bytes_ = 0;
    store_ = store;
    key_ = key;
  }
  for (Kept& d : days) {
    auto it = days_.find(d.Date);
    if (it != days_.end()) {
      bytes_ -= it->second.Weight;
      days_.erase(it);
    }
    if (days_.size() >= kMemoryDays || bytes_ + d.Weight > kMemoryBytes) continue;
    bytes_ += d.Weight;
    std::string date = d.Date;
    days_.emplace(std::move(date), std::move(d));
  }
}

size_t Memory::Size() {
  std::lock_guard lock(mu_);
  return days_.size();
}

std::shared_ptr<const report::SummaryFold> Memory::GetFold(uint64_t store, const std::string& key,
                                                           const std::string& first, const std::string& last,
                                                           int64_t stamp) {
  std::lock_guard lock(mu_);
  for (const KeptFold& f : folds_) {
    if (f.store == store && f.stamp == stamp && f.key == key && f.first == first && f.last == last) return f.fold;
  }
  return nullptr;
}

void Memory::PutFold(uint64_t store, const std::string& key, const std::string& first, const std::string& last,
                     int64_t stamp, std::shared_ptr<const report::SummaryFold> fold) {
  std::lock_guard lock(mu_);
  // One fold per range: an older one of the same dates is stale.
  std::erase_if(folds_, [&](const KeptFold& f) { return f.store == store && f.key == key && f.first == first && f.last == last; });
  folds_.push_back(KeptFold{store, key, first, last, stamp, std::move(fold)});
  while (folds_.size() > kMemoryFolds) folds_.pop_front();
}

Memory& ProcessMemory() {
  static Memory memory;
  return memory;
}

namespace internal {

std::string Key(const timeline::Options& o, std::string_view program) {
  std::string rules = o.Rules ? rules::ToJSON(o.Rules.File()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                              : std::string("absent");
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n", kKeyFormat, o.Source, o.Interval.count(), program, rules);
  return fmt::format("{}/{:016x}", o.Loc->Name(), Fnv1a(text));
}

std::string Key(const timeline::Options& o) { return Key(o, ProgramIdentity()); }

}  // namespace internal

namespace {

report::SharedDays Share(std::vector<report::Day> days) {
  std::vector<std::shared_ptr<const report::Day>> out;
  out.reserve(days.size());
  for (report::Day& d : days) out.push_back(std::make_shared<const report::Day>(std::move(d)));
  return report::SharedDays(std::move(out));
}

// The stored forms of the cacheable days among days (slots[first] on), on
// up to four threads for a long run; empty where nothing is to be stored.
std::vector<std::string> EncodeAll(const std::vector<DaySlot>& slots, size_t first,
                                   const std::vector<report::Day>& days, bool keep_in_store) {
  std::vector<std::string> bodies(days.size());
  if (!keep_in_store) return bodies;
  auto encode = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      const DaySlot& s = slots[first + k];
      if (s.cacheable) bodies[k] = internal::Encode(s.start, s.end, days[k]);
    }
  };
  constexpr size_t kPerThread = 32;  // fewer days are not worth a thread
  const size_t threads = std::min<size_t>(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4),
                                          (days.size() + kPerThread - 1) / kPerThread);
  if (threads <= 1) {
    encode(0, days.size());
    return bodies;
  }
  {
    std::vector<std::jthread> workers;
    for (size_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(encode, t * days.size() / threads, (t + 1) * days.size() / threads);
      } catch (const std::system_error&) {
        encode(t * days.size() / threads, (t + 1) * days.size() / threads);  // no thread: this one does it
      }
    }
    encode(0, days.size() / threads);
  }  // joined
  return bodies;
}

Result<report::SharedDays> LoadUncached(const Context& ctx, store::Store& st, Time from, Time to,
                                        const timeline::Options& o) {
  report::StoreRows rows(st);
  QOR_ASSIGN_OR_RETURN(std::vector<report::Day> days, report::Load(ctx, rows, from, to, o));
  return Share(std::move(days));
}

// What a caller does with the days while the built ones are being stored.
using Meanwhile = std::function<void(const report::SharedDays&)>;

// Load, calling meanwhile (when set) with the days while the days it built
// are being stored, and setting met then; a call that stores nothing leaves
// meanwhile to its caller. Without push_out, days are kept in memory only
// beside what it holds.
Result<report::SharedDays> LoadStoring(const Context& ctx, store::Store& st, Time from, Time to,
                                       const timeline::Options& opt, Memory* memory, const Meanwhile& meanwhile,
                                       bool& met, bool push_out = true);

}  // namespace

Result<report::SharedDays> Load(const Context& ctx, store::Store& st, Time from, Time to,
                                const timeline::Options& opt, Memory* memory) {
  bool met = false;
  return LoadStoring(ctx, st, from, to, opt, memory, nullptr, met);
}

namespace {

Result<report::SharedDays> LoadStoring(const Context& ctx, store::Store& st, Time from, Time to,
                                       const timeline::Options& opt, Memory* memory, const Meanwhile& meanwhile,
                                       bool& met, bool push_out) {
  const timeline::Options o = opt.WithDefaults();
  const timeline::Zone zone = o.Loc;
  Time start = timeline::DayBounds(from, zone).first;
  Time end = timeline::DayBounds(to, zone).second;
  const auto [today_start, today_end] = timeline::DayBounds(o.Now, zone);
  if (today_end.Before(end)) end = today_end;
  if (!end.After(start)) return report::SharedDays();

  std::vector<DaySlot> slots = Slots(start, end, zone, today_start);
  const bool keep_in_store = !st.ReadOnly();
  if (memory == nullptr) memory = &ProcessMemory();
  if (slots.empty() || !slots.front().cacheable) return LoadUncached(ctx, st, from, to, o);

  // The versions are read before any day is built: a write landing in
  // between leaves a day newer than its stamp, which is only built again
  // next time.
  const std::string key = internal::Key(o);
  const uint64_t instance = st.Instance();
  auto last_cacheable = std::find_if(slots.begin(), slots.end(), [](const DaySlot& s) { return !s.cacheable; });
  const size_t cacheable = static_cast<size_t>(last_cacheable - slots.begin());
  const int64_t first_utc = store::UTCDay(slots.front().start);
  const int64_t last_utc = store::UTCDay(slots[cacheable - 1].end.Add(-std::chrono::milliseconds(1)));
  auto versions = st.ReadDayVersions(ctx, first_utc, last_utc);
  if (!versions) {
    // A read-only open of a database that no tracker of this version has
    // migrated yet has no cache: build everything.
    if (ctx.Done()) return Fail(ctx.Err().error());
    return LoadUncached(ctx, st, from, to, o);
  }
  std::vector<int64_t> stamps(slots.size(), 0);
  size_t first_missing = cacheable, last_missing = 0;
  for (size_t i = 0; i < cacheable; ++i) {
    stamps[i] = StampOf(slots[i], *versions);
    slots[i].day = memory->Get(instance, key, slots[i].date, stamps[i]);
    if (!slots[i].day) {
      first_missing = std::min(first_missing, i);
      last_missing = i;
    }
  }
  // What memory lacks is read from the store's cache, with the versions of
  // the same snapshot.
  if (first_missing < cacheable) {
    auto state = st.ReadDayCache(ctx, key, slots[first_missing].date, slots[last_missing].date, first_utc, last_utc);
    if (!state && ctx.Done()) return Fail(ctx.Err().error());
    std::vector<size_t> read;
    size_t read_bytes = 0;
    for (size_t i = first_missing; state && i <= last_missing; ++i) {
      if (slots[i].day) continue;
      stamps[i] = StampOf(slots[i], state->Versions);
      auto it = state->Days.find(slots[i].date);
      if (it == state->Days.end() || it->second.Stamp != stamps[i]) continue;
      if (auto d = internal::Decode(it->second.Body, slots[i].start, slots[i].end)) {
        slots[i].weight = internal::Weight(*d);
        slots[i].day = std::make_shared<const report::Day>(std::move(*d));
        read.push_back(i);
        read_bytes += slots[i].weight;
      }
    }
    Remember(*memory, instance, key, slots, stamps, read, read_bytes, push_out);
  }

  // Each run of days not found is built by one report::Load.
  report::StoreRows rows(st);
  std::vector<store::CachedDay> built;
  std::vector<size_t> remember;
  size_t remember_bytes = 0;
  for (size_t i = 0; i < slots.size();) {
    if (slots[i].day) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < slots.size() && !slots[j].day) ++j;
    QOR_ASSIGN_OR_RETURN(std::vector<report::Day> days, report::Load(ctx, rows, slots[i].start, slots[j - 1].start, o));
    if (days.size() != j - i) {
      return Fail(Errorf("building {} to {} gave {} days, not {}", slots[i].date, slots[j - 1].date, days.size(), j - i));
    }
    std::vector<std::string> bodies = EncodeAll(slots, i, days, keep_in_store);
    for (size_t k = i; k < j; ++k) {
      if (slots[k].cacheable) {
        slots[k].weight = internal::Weight(days[k - i]);
        remember.push_back(k);
        remember_bytes += slots[k].weight;
        if (keep_in_store) built.push_back(store::CachedDay{slots[k].date, stamps[k], std::move(bodies[k - i])});
      }
      slots[k].day = std::make_shared<const report::Day>(std::move(days[k - i]));
    }
    i = j;
  }
  Remember(*memory, instance, key, slots, stamps, remember, remember_bytes, push_out);
  std::vector<std::shared_ptr<const report::Day>> out;
  out.reserve(slots.size());
  for (DaySlot& s : slots) out.push_back(std::move(s.day));
  report::SharedDays days(std::move(out));
  // The cache only saves time: a day not kept is built again next time.
  if (built.empty()) return days;
  if (!meanwhile) {
    (void)st.PutCachedDays(ctx, key, built);
    return days;
  }
  {
    // A year's days take a while to write: the caller folds them meanwhile.
    std::jthread put;
    try {
      put = std::jthread([&] { (void)st.PutCachedDays(ctx, key, built); });
    } catch (const std::system_error&) {
      (void)st.PutCachedDays(ctx, key, built);
    }
    meanwhile(days);
    met = true;
  }  // joined
  return days;
}

// The summary fold of the past days from the date of start to that of
// last, each added in date order: a day kept in memory as it is; a day kept
// in the store read into one day that every such day reuses and dropped
// once added, so that reading a year of them takes the room of one day (a
// fresh process pays for each page it first touches, and giving a year's
// days back costs more than reading them); the days found in neither built
// first, by LoadStoring, and kept as it keeps them. Null when a day kept in
// the store changed or did not read between the two looks at it: the
// caller then folds what LoadStoring gives.
Result<std::shared_ptr<report::SummaryFold>> FoldKeptDays(const Context& ctx, store::Store& st, Time start,
                                                          Time last, const timeline::Options& o, Memory& memory) {
  const timeline::Zone zone = o.Loc;
  const Time end = timeline::DayBounds(last, zone).second;
  std::vector<DaySlot> slots = Slots(start, end, zone, timeline::DayBounds(o.Now, zone).first);
  if (slots.empty() || !slots.back().cacheable) return std::shared_ptr<report::SummaryFold>();
  const std::string key = internal::Key(o);
  const uint64_t instance = st.Instance();
  const int64_t first_utc = store::UTCDay(slots.front().start);
  const int64_t last_utc = store::UTCDay(slots.back().end.Add(-std::chrono::milliseconds(1)));
  const std::string& first_date = slots.front().date;
  const std::string& last_date = slots.back().date;

  // Which days memory or the store holds, by the stamps alone.
  std::map<int64_t, int64_t> versions;
  std::map<std::string, int64_t, std::less<>> stored;
  // A failed read of the cache leaves the days to the plain path, which
  // builds what it cannot read.
  const auto not_read = [&]() -> Result<std::shared_ptr<report::SummaryFold>> {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return std::shared_ptr<report::SummaryFold>();
  };
  if (!st.ForEachCachedDay(ctx, key, first_date, last_date, first_utc, last_utc, /*bodies=*/false, versions,
                           [&](const std::string& day, int64_t stamp, std::string_view) {
                             stored.emplace(day, stamp);
                             return true;
                           })) {
    return not_read();
  }
  std::vector<bool> in_store(slots.size(), false);
  for (size_t i = 0; i < slots.size(); ++i) {
    const int64_t stamp = StampOf(slots[i], versions);
    slots[i].day = memory.Get(instance, key, slots[i].date, stamp);
    auto it = stored.find(slots[i].date);
    in_store[i] = !slots[i].day && it != stored.end() && it->second == stamp;
  }
  // With nothing to read, the plain path builds the days and folds them
  // while they are being stored.
  const auto first_stored = std::find(in_store.begin(), in_store.end(), true);
  if (first_stored == in_store.end()) return std::shared_ptr<report::SummaryFold>();
  const std::string& first_read = slots[first_stored - in_store.begin()].date;
  const std::string& last_read = slots[in_store.rend() - std::find(in_store.rbegin(), in_store.rend(), true) - 1].date;
  // Each run of days in neither is built by one LoadStoring.
  for (size_t i = 0; i < slots.size();) {
    if (slots[i].day || in_store[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < slots.size() && !slots[j].day && !in_store[j]) ++j;
    bool met = false;
    QOR_ASSIGN_OR_RETURN(report::SharedDays built,
                         LoadStoring(ctx, st, slots[i].start, slots[j - 1].start, o, &memory, nullptr, met));
    if (built.size() != j - i) {
      return Fail(Errorf("building {} to {} gave {} days, not {}", slots[i].date, slots[j - 1].date, built.size(), j - i));
    }
    for (size_t k = i; k < j; ++k) slots[k].day = built.Pointers()[k - i];
    i = j;
  }

  auto fold = std::make_shared<report::SummaryFold>();
  report::Day read;  // the day each stored one is read into
  size_t next = 0;   // the first day not yet added
  bool whole = true;
  // Adds the days at hand up to the k-th; false when one before it is not.
  auto add_until = [&](size_t k) {
    while (next < k && slots[next].day) fold->Add(*slots[next++].day);
    return next == k;
  };
  size_t at = 0;
  Status walked = st.ForEachCachedDay(
      ctx, key, first_read, last_read, first_utc, last_utc, /*bodies=*/true, versions,
      [&](const std::string& day, int64_t stamp, std::string_view body) {
        if (ctx.Done()) return false;
        while (at < slots.size() && slots[at].date < day) ++at;
        if (at == slots.size()) return false;
        if (slots[at].date != day) return true;
        if (!add_until(at)) {
          whole = false;
          return false;
        }
        if (slots[at].day) return true;  // added by the next call, or at the end
        if (stamp != StampOf(slots[at], versions) ||
            !internal::DecodeInto(body, slots[at].start, slots[at].end, read)) {
          whole = false;
          return false;
        }
        fold->Add(read);
        fold->Own();  // the next day is read over this one
        ++next;
        return true;
      });
  if (!walked || ctx.Done() || !whole || !add_until(slots.size())) return not_read();
  fold->Own();
  return fold;
}

}  // namespace

}  // namespace qor::daycache

namespace qor::daycache {

Result<report::Summary> Summarize(const Context& ctx, store::Store& st, Time from, Time to,
                                  const timeline::Options& opt, std::string from_text, std::string to_text,
                                  Memory* memory) {
  const timeline::Options o = opt.WithDefaults();
  const timeline::Zone zone = o.Loc;
  if (memory == nullptr) memory = &ProcessMemory();
  const Time start = timeline::DayBounds(from, zone).first;
  const Time today_start = timeline::DayBounds(o.Now, zone).first;
  // The past days of the range: from its first date up to the last one that
  // ends by today's start.
  Time past_end = timeline::DayBounds(to, zone).second;
  if (today_start.Before(past_end)) past_end = today_start;
  auto load_and_fold = [&]() -> Result<report::Summary> {
    QOR_ASSIGN_OR_RETURN(report::SharedDays days, Load(ctx, st, from, to, o, memory));
    return report::Summarize(days, std::move(from_text), std::move(to_text));
  };
  if (!past_end.After(start)) return load_and_fold();
  const Time last_past = past_end.Add(-std::chrono::milliseconds(1));
  const std::string first_date = DateText(start, zone);
  const std::string last_date = DateText(timeline::DayBounds(last_past, zone).first, zone);
  auto versions = st.ReadDayVersions(ctx, store::UTCDay(start), store::UTCDay(last_past));
  if (!versions) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    return load_and_fold();
  }
  // Versions only grow, so any write into the past days raises their sum.
  int64_t stamp = 0;
  for (const auto& [day, version] : *versions) stamp += version;

  const std::string key = internal::Key(o);
  std::shared_ptr<const report::SummaryFold> fold = memory->GetFold(st.Instance(), key, first_date, last_date, stamp);
  if (!fold) {
    QOR_ASSIGN_OR_RETURN(std::shared_ptr<report::SummaryFold> kept, FoldKeptDays(ctx, st, start, last_past, o, *memory));
    if (kept) {
      memory->PutFold(st.Instance(), key, first_date, last_date, stamp, kept);
      fold = std::move(kept);
    }
  }
  if (!fold) {
    // A write landing after the versions were read leaves the fold newer
    // than its stamp; it is only folded again next time.
    auto made = std::make_shared<report::SummaryFold>();
    auto add = [&](const report::SharedDays& past) {
      for (const report::Day& d : report::DayView(past)) made->Add(d);
    };
    bool met = false;
    QOR_ASSIGN_OR_RETURN(report::SharedDays past, LoadStoring(ctx, st, start, last_past, o, memory, add, met));
    if (!met) add(past);
    made->Own();
    memory->PutFold(st.Instance(), key, first_date, last_date, stamp, made);
    fold = std::move(made);
  }
  const Time range_end = timeline::DayBounds(to, zone).second;
  const Time now_end = timeline::DayBounds(o.Now, zone).second;
  if (!past_end.Before(range_end) || !past_end.Before(now_end)) {
    return fold->Finish(std::move(from_text), std::move(to_text));
  }
  // Today is never kept: it is added to a copy.
  QOR_ASSIGN_OR_RETURN(report::SharedDays rest, Load(ctx, st, past_end, to, o, memory));
  report::SummaryFold all = *fold;
  for (const report::Day& d : report::DayView(rest)) all.Add(d);
  return all.Finish(std::move(from_text), std::move(to_text));
}

}  // namespace qor::daycache

namespace qor::daycache {

namespace internal {

Status Turns::Take(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!WaitUntil(ctx, lock, cv_, std::nullopt, [&] { return free_ > 0; })) {
    QOR_RETURN_IF_ERROR(ctx.Err());
  }
  --free_;
  return OK();
}

void Turns::Give() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

}  // namespace internal

namespace {

internal::Turns& ProcessTurns() {
  static internal::Turns turns(Parts::kPartsAtOnce);
  return turns;
}

}  // namespace

Parts::Parts(store::Store& st, Time from, Time to, const timeline::Options& opt, Memory* memory)
    : st_(st), opt_(opt.WithDefaults()), memory_(memory) {
  next_ = timeline::DayBounds(from, opt_.Loc).first;
  end_ = timeline::DayBounds(to, opt_.Loc).second;
  const Time today_end = timeline::DayBounds(opt_.Now, opt_.Loc).second;
  if (today_end.Before(end_)) end_ = today_end;
}

Result<report::SharedDays> Parts::Next(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!next_.Before(end_)) return report::SharedDays();
  const Time first = next_;
  Time last = first;
  for (int i = 1; i < kPartDays; ++i) {
    const Time after = timeline::DayBounds(last, opt_.Loc).second;
    if (!after.Before(end_) || !after.After(last)) break;
    last = after;
  }
  const Time part_end = timeline::DayBounds(last, opt_.Loc).second;
  QOR_RETURN_IF_ERROR(ProcessTurns().Take(ctx));
  Defer give([] { ProcessTurns().Give(); });
  bool met = false;
  QOR_ASSIGN_OR_RETURN(report::SharedDays days,
                       LoadStoring(ctx, st_, first, last, opt_, memory_, nullptr, met, /*push_out=*/false));
  // A zone whose day does not end cannot move on; never expected.
  next_ = part_end.After(first) ? part_end : end_;
  return days;
}

}  // namespace qor::daycache

// Report days built once: the past days of a range are kept, built, beside
// the store's rows, so a long report reads its stored days instead of
// building them again from every row.
//
// A kept day is found by its local date and a key made of the zone and a
// hash of the timeline options, the rules and the program that built it
// (its version and the id of its sources, fixed at build time). It
// holds while the store's version stamps of the days it overlaps are the
// ones it was built under: every write with a time inside a day bumps that
// day's version in the writer's own transaction (see the store's triggers).
// Today is never kept: it still grows, and it alone depends on the present.
// Missing days are built by report::Load itself, so kept and built days are
// the same function's output.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/report/report.hpp"
#include "internal/store/store.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::daycache {

// Built days kept in memory, decoded and shared, so that a repeated report
// neither reads, decodes nor copies its days again. A day is kept for one store (its
// Instance) under one key with the stamp it was built under, and is given
// back only for that same stamp. Safe for concurrent use; holds at most
// kMemoryDays days and about kMemoryBytes of their fields
// (internal::Weight), and forgets the days of another store or key when new
// ones come.
class Memory {
 public:
  static constexpr size_t kMemoryDays = 2 * report::kMaxDays;
  static constexpr size_t kMemoryBytes = size_t{16} << 20;

  struct Kept {
    std::string Date;  // local date "YYYY-MM-DD"
    int64_t Stamp = 0;
    std::shared_ptr<const report::Day> Day;  // never null
    size_t Weight = 0;  // internal::Weight of the day
  };

  // The day of date kept for store under key, when built under stamp; null
  // when there is none.
  std::shared_ptr<const report::Day> Get(uint64_t store, const std::string& key, const std::string& date, int64_t stamp);
  // Keeps days (replacing older ones of the same dates). Days that do not
  // fit beside what is kept push it out when they fit the bounds alone;
  // otherwise what is kept stays and what does not fit is left out.
  // Without push_out, nothing kept is pushed out: only days that fit beside
  // it are kept.
  void Put(uint64_t store, const std::string& key, std::vector<Kept> days, bool push_out = true);
  // How many bytes of days Put would take of incoming bytes, so that a
  // caller copies no more days than that.
  size_t Room(uint64_t store, const std::string& key, size_t incoming);
  size_t Size();

  // The summary fold of the past days first..last (local dates) kept for
  // store under key, when the versions of their UTC days added up to stamp
  // then; null when there is none. PutFold keeps the kMemoryFolds latest.
  static constexpr size_t kMemoryFolds = 4;
  std::shared_ptr<const report::SummaryFold> GetFold(uint64_t store, const std::string& key, const std::string& first,
                                                     const std::string& last, int64_t stamp);
  void PutFold(uint64_t store, const std::string& key, const std::string& first, const std::string& last,
               int64_t stamp, std::shared_ptr<const report::SummaryFold> fold);

 private:
  std::mutex mu_;
  // Guarded by mu_:
  uint64_t store_ = 0;
  std::string key_;
  std::map<std::string, Kept> days_;
  size_t bytes_ = 0;
  struct KeptFold {
    uint64_t store = 0;
    std::string key, first, last;
    int64_t stamp = 0;
    std::shared_ptr<const report::SummaryFold> fold;
  };
  std::deque<KeptFold> folds_;  // latest last
};

// The memory of the whole process, used when Load is given none.
Memory& ProcessMemory();

// report::Load's days from the date of from to the date of to, the past
// ones taken from memory (the given one, else the process's) or read from
// the store's cache where they still hold; the others are built with
// report::Load and kept in memory, and in the store when it is writable.
// Failing to keep a day fails nothing.
Result<report::SharedDays> Load(const Context& ctx, store::Store& st, Time from, Time to,
                                      const timeline::Options& opt, Memory* memory = nullptr);

// report::Summarize over Load's days of the same range, with from_text and
// to_text as its dates. The fold of the range's past days is kept in memory
// while none of them changed, so that a repeated report costs a version
// check, today's day and the summary's last step.
Result<report::Summary> Summarize(const Context& ctx, store::Store& st, Time from, Time to,
                                  const timeline::Options& opt, std::string from_text, std::string to_text,
                                  Memory* memory = nullptr);

// Load's days of a long range a part at a time, for callers that fold or
// write them as they come (an export, billing, time grouped by a key): a
// year's days never stand whole in memory, however many such callers run at
// once. Each part holds at most kPartDays dates; while it is being read and
// built it takes one of kPartsAtOnce turns that the whole process shares,
// waiting for one when all are taken. Built days are kept in memory only
// where they fit beside what is kept, so a long walk does not push out the
// days that reports use. Not for use by several threads at once.
class Parts {
 public:
  static constexpr int kPartDays = 7;
  static constexpr int kPartsAtOnce = 4;

  // The range from the date of from to the date of to, never past today;
  // st (and memory, when given) must outlive the cursor.
  Parts(store::Store& st, Time from, Time to, const timeline::Options& opt, Memory* memory = nullptr);

  // The next part's days in date order; an empty list once the range is
  // walked. When ctx has ended, its error and no part: callers stop at the
  // next part when the request that wants them goes away. A read's error is
  // returned as Load returns it.
  Result<report::SharedDays> Next(const Context& ctx);

 private:
  store::Store& st_;
  timeline::Options opt_;  // defaults filled in
  Memory* memory_;
  Time next_;  // the start of the next part's first date
  Time end_;   // the end of the range's last date, or of today
};

namespace internal {

// The turns Parts takes: at most n held at once; Take waits for one until
// ctx ends (its error then).
class Turns {
 public:
  explicit Turns(int n) : free_(n) {}
  Status Take(const Context& ctx);
  void Give();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // guarded by mu_
};

// The cache key of the options (defaults filled in) for days built by
// program, and for this program.
std::string Key(const timeline::Options& o, std::string_view program);
std::string Key(const timeline::Options& o);
// This program as the cache knows it: its version and the id of the
// sources it was built from (SourceID, made by the build from their
// bytes), with the compiler and SQLite that built it.
const std::string& ProgramIdentity();
std::string_view SourceID();

// A day's stored form, with the bounds it was built for; Decode refuses a
// body that is cut short or carries more than a day. DecodeInto reads it
// into d, reusing the room of the day d held before; after a refusal d
// holds nothing of use.
std::string Encode(Time day_start, Time day_end, const report::Day& d);
Result<report::Day> Decode(std::string_view body, Time day_start, Time day_end);
Status DecodeInto(std::string_view body, Time day_start, Time day_end, report::Day& d);
// What a day counts against Memory's bound: about the bytes its fields take.
size_t Weight(const report::Day& d);

}  // namespace internal

}  // namespace qor::daycache

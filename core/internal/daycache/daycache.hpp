// Report days built once: the past days of a range are kept, built, beside
// the store's rows, so a long report reads its stored days instead of
// building them again from every row.
//
// A kept day is found by its local date and a key made of the zone and a
// hash of the timeline options, the rules and the program that built it. It
// holds while the store's version stamps of the days it overlaps are the
// ones it was built under: every write with a time inside a day bumps that
// day's version in the writer's own transaction (see the store's triggers).
// Today is never kept: it still grows, and it alone depends on the present.
// Missing days are built by report::Load itself, so kept and built days are
// the same function's output.
#pragma once

#include <cstddef>
#include <map>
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

// Days kept in memory for a store that cannot keep them itself (the
// read-only one of `qor mcp`). Safe for concurrent use; holds at most
// kMemoryDays days and forgets them all when more come.
class Memory {
 public:
  static constexpr size_t kMemoryDays = 2 * report::kMaxDays;

  // The days kept under key from first to last (local dates).
  std::map<std::string, store::CachedDay> Get(const std::string& key, const std::string& first,
                                              const std::string& last);
  // Keeps days under key, forgetting those of any other key.
  void Put(const std::string& key, std::vector<store::CachedDay> days);

 private:
  std::mutex mu_;
  // Guarded by mu_:
  std::string key_;
  std::map<std::string, store::CachedDay> days_;
};

// report::Load's days from the date of from to the date of to, the past
// ones read from the cache where they still hold; the others are built with
// report::Load and kept (in the store when it is writable, else in memory
// when one is given). Failing to keep a day fails nothing.
Result<std::vector<report::Day>> Load(const Context& ctx, store::Store& st, Time from, Time to,
                                      const timeline::Options& opt, Memory* memory = nullptr);

namespace internal {

// The cache key of the options (defaults filled in).
std::string Key(const timeline::Options& o);

// A day's stored form, with the bounds it was built for; Decode refuses a
// body that is cut short or carries more than a day.
std::string Encode(Time day_start, Time day_end, const report::Day& d);
Result<report::Day> Decode(std::string_view body, Time day_start, Time day_end);

}  // namespace internal

}  // namespace qor::daycache

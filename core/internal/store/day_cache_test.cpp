// The day cache's reads: a key's days within the range asked for, and the
// stamps alone without the pages of the bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/store/store.hpp"
#include "internal/store/testutil_test.hpp"

namespace qor::store {
namespace {

using testing::MustOpen;
using testing::RawDB;
using testing::TempDir;

constexpr const char* kKey = "Europe/Berlin/k";
// Each body spans about ten overflow pages, as a busy day's does.
constexpr size_t kBodyBytes = 40 * 1024;

std::string Date(int day) { return fmt::format("2024-03-{:02d}", day); }

// Pages the store's connection fetched (from its cache or the file) since
// the last call.
int PagesFetched(Store& store) {
  int fetched = 0;
  EXPECT_TRUE(store.ReadTx(Context::Background(), [&](sqlite3* db) -> Status {
    for (int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
      int cur = 0, high = 0;
      sqlite3_db_status(db, op, &cur, &high, /*reset=*/1);
      fetched += cur;
    }
    return OK();
  }));
  return fetched;
}

struct Seen {
  std::map<std::string, int64_t> stamps;
  std::map<std::string, size_t> body_bytes;
};

Seen Walk(Store& store, const std::string& first, const std::string& last, bool bodies) {
  Seen seen;
  std::map<int64_t, int64_t> versions;
  Status st = store.ForEachCachedDay(Context::Background(), kKey, first, last, 0, 0, bodies, versions,
                                     [&](const std::string& day, int64_t stamp, std::string_view body) {
                                       seen.stamps[day] = stamp;
                                       seen.body_bytes[day] = body.size();
                                       return true;
                                     });
  EXPECT_TRUE(st) << st.error().Message();
  return seen;
}

// Days 1 to 20 of the key, beside days of a key sorted before it and of one
// sorted after it (another build's, as the table briefly holds them).
std::unique_ptr<Store> Seeded(const TempDir& dir) {
  auto store = MustOpen(dir.Join("qor.db"));
  if (!store) return nullptr;
  std::vector<CachedDay> days;
  for (int d = 1; d <= 20; ++d) days.push_back({Date(d), 100 + d, std::string(kBodyBytes, static_cast<char>('a' + d))});
  EXPECT_TRUE(store->PutCachedDays(Context::Background(), kKey, days));
  RawDB raw(dir.Join("qor.db"));
  for (const char* other : {"Europe/Berlin/a", "Europe/Berlin/z"}) {
    for (int d = 1; d <= 20; ++d) {
      raw.Exec(fmt::format("INSERT INTO report_days (key, day, stamp, body) VALUES ('{}', '{}', 7, zeroblob({}))", other,
                           Date(d), kBodyBytes));
    }
  }
  return store;
}

TEST(DayCacheTest, ReadsOnlyTheKeysDaysInTheRange) {
  TempDir dir;
  auto store = Seeded(dir);
  ASSERT_TRUE(store);
  struct Case {
    std::string first, last;
    int from, to;  // the days expected, 0 for none
  };
  for (const Case& c : std::vector<Case>{{Date(5), Date(9), 5, 9},
                                         {"2024-02-01", Date(3), 1, 3},
                                         {Date(18), "2024-04-30", 18, 20},
                                         {Date(7), Date(7), 7, 7},
                                         {"2024-04-01", "2024-04-30", 0, 0}}) {
    SCOPED_TRACE(c.first + " to " + c.last);
    std::map<std::string, int64_t> want;
    for (int d = c.from; d != 0 && d <= c.to; ++d) want[Date(d)] = 100 + d;
    for (bool bodies : {false, true}) {
      Seen seen = Walk(*store, c.first, c.last, bodies);
      EXPECT_EQ(seen.stamps, want) << "bodies " << bodies;
      for (const auto& [day, n] : seen.body_bytes) EXPECT_EQ(n, bodies ? kBodyBytes : 0) << day;
    }
    auto state = store->ReadDayCache(Context::Background(), kKey, c.first, c.last, 0, 0);
    ASSERT_TRUE(state) << state.error().Message();
    std::map<std::string, int64_t> read;
    for (const auto& [day, d] : state->Days) {
      read[day] = d.Stamp;
      EXPECT_EQ(d.Body, std::string(kBodyBytes, static_cast<char>('a' + std::stoi(day.substr(8))))) << day;
    }
    EXPECT_EQ(read, want);
  }
}

TEST(DayCacheTest, StampsAloneLeaveTheBodiesUnread) {
  TempDir dir;
  auto store = Seeded(dir);
  ASSERT_TRUE(store);
  PagesFetched(*store);
  EXPECT_EQ(Walk(*store, Date(1), Date(20), true).stamps.size(), 20u);
  const int with_bodies = PagesFetched(*store);
  EXPECT_EQ(Walk(*store, Date(1), Date(20), false).stamps.size(), 20u);
  const int stamps_only = PagesFetched(*store);
  // Twenty bodies take some two hundred pages. The stamps cost the rows'
  // own pages and the few whole rows a seek compares on its way down.
  EXPECT_GT(with_bodies, 150);
  EXPECT_LT(stamps_only * 3, with_bodies) << "stamps alone " << stamps_only << ", with the bodies " << with_bodies;
}

}  // namespace
}  // namespace qor::store

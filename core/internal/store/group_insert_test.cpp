#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/store/checkpointer.hpp"
#include "internal/store/store.hpp"
#include "internal/store/testutil_test.hpp"
#include "testing/faultvfs/faultvfs.hpp"

namespace qor::store {
namespace {

using testing::MustOpen;
using testing::Obs;
using testing::RawDB;
using testing::TempDir;

// Waits (yielding, never sleeping) until done() holds, for at most a minute.
bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds the store's connection on a thread of its own until Release.
class ConnectionHolder {
 public:
  explicit ConnectionHolder(Store& s)
      : thread_([this, &s] {
          EXPECT_TRUE(s.ReadTx(Context::Background(), [this](sqlite3*) -> Status {
            holding_ = true;
            EXPECT_TRUE(WaitFor([this] { return release_.load(); }));
            return OK();
          }));
        }) {
    EXPECT_TRUE(WaitFor([this] { return holding_.load(); }));
  }
  void Release() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> holding_ = false;
  std::atomic<bool> release_ = false;
  std::jthread thread_;
};

// Inserts that queue while the connection is busy share one transaction: a
// row the database refuses fails alone (its new source rolled back with it,
// so a later row of that source adds it again), a row inside a stored pause
// is skipped, every other row is stored, and each call returns only once
// another connection can read its row. The calls queue in the table's order.
TEST(GroupInsertTest, QueuedInsertsShareATransactionAndFailAlone) {
  TempDir dir;
  const std::string path = dir.Join("qor.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SyncPause(Context::Background(), *Time::FromUnixMilli(50'000), true,
                               *Time::FromUnixMilli(60'000)));
  struct Case {
    std::string name;
    model::Observation obs;
    bool want_error = false;
    bool want_stored = true;
  };
  std::vector<Case> cases = {
      {"good", Obs(2'000, "window", "b")},
      {"refused by the database", Obs(3'000, "badsource", "c", "[1]"), true, false},
      {"inside a pause", Obs(55'000, "git", "d"), false, false},
      {"good after the refused one", Obs(4'000, "window", "e")},
      {"new source", Obs(5'000, "newsource", "f")},
      {"refused, of a source new here", Obs(6'000, "fresh", "g", "[1]"), true, false},
      {"good, of the refused row's source", Obs(7'000, "fresh", "h")},
      {"second row of the new source", Obs(8'000, "newsource", "i")},
  };
  std::vector<Result<bool>> got(cases.size(), Result<bool>(false));
  std::vector<char> visible(cases.size(), 0);  // not vector<bool>: each thread writes its own
  ConnectionHolder holder(*store);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] {
        got[i] = store->InsertObservationUnlessPaused(Context::Background(), cases[i].obs);
        if (got[i] && *got[i]) {
          RawDB reader(path);
          visible[i] = reader.Int("SELECT count(*) FROM observations WHERE id = " +
                                  std::to_string(cases[i].obs.ID)) == 1;
        }
      });
      ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == i + 1; }));
    }
    holder.Release();
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(!got[i].has_value(), cases[i].want_error) << (got[i] ? "" : got[i].error().Message());
    if (!got[i]) continue;
    EXPECT_EQ(*got[i], cases[i].want_stored);
    EXPECT_EQ(visible[i] != 0, cases[i].want_stored);
  }
  RawDB db(path);
  EXPECT_EQ(db.Texts("SELECT title FROM observations ORDER BY title"),
            (std::vector<std::string>{"b", "e", "f", "h", "i"}));
  EXPECT_EQ(db.Int("SELECT count(*) FROM sources WHERE id = 'newsource'"), 1);
  EXPECT_EQ(db.Int("SELECT count(*) FROM sources WHERE id = 'fresh'"), 1);
  EXPECT_EQ(db.Int("SELECT count(*) FROM sources WHERE id = 'badsource'"), 0);
  EXPECT_EQ(store->QueuedInserts(), 0u);
}

// Calls that queue while a group's transaction is open (here: waiting for
// the write lock another program holds) join that transaction instead of
// waiting for the next, and each returns once its row can be read.
TEST(GroupInsertTest, CallsQueuedWhileAGroupRunsJoinItsTransaction) {
  TempDir dir;
  const std::string path = dir.Join("qor.db");
  // A busy wait far longer than the test needs, so the held lock never
  // fails the group.
  auto opened = Open(Context::Background(), path, false, std::chrono::minutes(2));
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<Store> store = std::move(*opened);
  RawDB other(path);
  constexpr size_t kCalls = 6;  // the first leads; the rest come late
  std::vector<Result<bool>> got(kCalls, Result<bool>(false));
  std::vector<char> visible(kCalls, 0);
  ConnectionHolder holder(*store);
  {
    std::vector<std::jthread> threads;
    auto start = [&](size_t i) {
      threads.emplace_back([&, i] {
        model::Observation o =
            Obs(2'000 + static_cast<int64_t>(i), "window", "row " + std::to_string(i));
        got[i] = store->InsertObservationUnlessPaused(Context::Background(), o);
        if (got[i] && *got[i]) {
          RawDB reader(path);
          visible[i] = reader.Int("SELECT count(*) FROM observations WHERE id = " +
                                  std::to_string(o.ID)) == 1;
        }
      });
    };
    start(0);
    ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == 1; }));
    other.Exec("BEGIN IMMEDIATE");
    holder.Release();
    // The first call's group has taken it and waits for the lock.
    ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == 0; }));
    for (size_t i = 1; i < kCalls; ++i) start(i);
    ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == kCalls - 1; }));
    other.Exec("COMMIT");
  }
  for (size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value()) << got[i].error().Message();
    EXPECT_TRUE(*got[i]);
    EXPECT_TRUE(visible[i] != 0);
  }
  Store::GroupCounts groups = store->GroupCommits();
  EXPECT_EQ(groups.groups, 1);
  EXPECT_EQ(groups.rows, static_cast<int64_t>(kCalls));
}

// Many more callers at once than a group takes: whichever call leads, every
// call of every group gets its outcome, though the leader's own row may be
// left for a later group. A call left waiting for an outcome already given
// is found by the count of calls returned; the cancel then lets it go.
TEST(GroupInsertTest, EveryCallReturnsWhenMoreCallersThanAGroupTakes) {
  TempDir dir;
  const std::string path = dir.Join("qor.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  constexpr int kCallers = 160;  // well past a group's 64
  constexpr int kRows = 25;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> returned = 0, stored = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kCallers; ++t) {
      threads.emplace_back([&, t, c = ctx] {
        for (int i = 0; i < kRows; ++i) {
          model::Observation o = Obs(2'000 + t * kRows + i, "window", "row");
          auto r = store->InsertObservationUnlessPaused(c, o);
          if (r && *r) ++stored;
          ++returned;
        }
      });
    }
    EXPECT_TRUE(WaitFor([&] { return returned.load() == kCallers * kRows; }))
        << returned.load() << " of " << kCallers * kRows << " calls returned";
    cancel();
  }
  EXPECT_EQ(stored.load(), kCallers * kRows);
  RawDB db(path);
  EXPECT_EQ(db.Int("SELECT count(*) FROM observations"), kCallers * kRows);
  EXPECT_EQ(store->QueuedInserts(), 0u);
}

// A call whose context ends while it waits for the connection stores nothing
// and leaves nothing queued.
TEST(GroupInsertTest, ACallThatGivesUpWhileQueuedStoresNothing) {
  TempDir dir;
  const std::string path = dir.Join("qor.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  ConnectionHolder holder(*store);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<bool> got(false);
  std::jthread quitter([&, c = ctx] {
    model::Observation o = Obs(2'000, "window", "quitter");
    got = store->InsertObservationUnlessPaused(c, o);
  });
  EXPECT_TRUE(WaitFor([&] { return store->QueuedInserts() == 1; }));
  cancel();
  quitter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(store->QueuedInserts(), 0u);
  holder.Release();
  RawDB db(path);
  EXPECT_EQ(db.Int("SELECT count(*) FROM observations"), 0);
}

// The call leading a group gives up while the group waits for the write
// lock (another program holds it): only its own row fails; the row of the
// call that waited in its group is stored.
TEST(GroupInsertTest, TheLeadersCancelFailsOnlyItsOwnRow) {
  TempDir dir;
  const std::string path = dir.Join("qor.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  RawDB other(path);
  ConnectionHolder holder(*store);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<bool> led(false), waited(false);
  std::jthread leader([&, c = ctx] {
    model::Observation o = Obs(2'000, "window", "leader");
    led = store->InsertObservationUnlessPaused(c, o);
  });
  ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == 1; }));
  std::jthread follower([&] {
    model::Observation o = Obs(3'000, "window", "follower");
    waited = store->InsertObservationUnlessPaused(Context::Background(), o);
  });
  ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == 2; }));
  other.Exec("BEGIN IMMEDIATE");
  holder.Release();
  // Both rows are taken into the group, which now waits for the lock.
  ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == 0; }));
  cancel();
  other.Exec("COMMIT");
  leader.join();
  follower.join();
  EXPECT_FALSE(led.has_value());
  ASSERT_TRUE(waited.has_value()) << waited.error().Message();
  EXPECT_TRUE(*waited);
  EXPECT_EQ(other.Texts("SELECT title FROM observations"), (std::vector<std::string>{"follower"}));
}

// SQLite ends the whole group's transaction when a row meets a full disk or
// an I/O error (here while the rows' pages spill from the cache to the
// log): every row then gets its true outcome. None is acknowledged unless it
// is stored, none refused is stored, so a retry of the refused ones stores
// each row exactly once.
TEST(GroupInsertTest, ARolledBackGroupAcknowledgesOnlyStoredRows) {
  faultvfs::Disk& disk = faultvfs::Disk::Install();
  struct Case {
    std::string name;
    std::function<void()> fault;
    bool source_stored = true;  // as on a running tracker; else the group adds it
  };
  const std::vector<Case> cases = {
      {"the disk fills up", [&] { disk.SetFree(512 * 1024); }},
      {"a write fails", [&] { disk.FailWrites(1); }},
      {"the disk fills up, the source new", [&] { disk.SetFree(512 * 1024); }, false},
  };
  // A full group of rows large enough that their pages outgrow the cache
  // before the commit.
  constexpr size_t kRows = 64;
  const std::string pad(60 * 1024, 'x');
  auto row = [&](size_t i) {
    return Obs(2'000 + static_cast<int64_t>(i), "window", "row " + std::to_string(i),
               R"({"key":"row-)" + std::to_string(i) + R"(","pad":")" + pad + R"("})");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("qor.db");
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    if (c.source_stored) {
      ASSERT_TRUE(store->UpsertSource(Context::Background(), model::Source{.ID = "window"}));
    }
    std::vector<model::Observation> obs;
    for (size_t i = 0; i < kRows; ++i) obs.push_back(row(i));
    std::vector<Result<bool>> got(kRows, Result<bool>(false));
    const int64_t refused_before = disk.Refused();
    {
      ConnectionHolder holder(*store);
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < kRows; ++i) {
        threads.emplace_back([&, i] { got[i] = store->InsertObservationUnlessPaused(Context::Background(), obs[i]); });
        ASSERT_TRUE(WaitFor([&] { return store->QueuedInserts() == i + 1; })) << "row " << i << " never queued";
      }
      c.fault();
      holder.Release();
    }
    disk.Unlimited();
    disk.FailWrites(0);
    ASSERT_GT(disk.Refused(), refused_before) << "the fault never met a write";

    RawDB db(path);
    auto stored = [&](size_t i) {
      return db.Int("SELECT count(*) FROM observations WHERE json_extract(extra, '$.key') = 'row-" +
                    std::to_string(i) + "'");
    };
    std::vector<size_t> retry;
    for (size_t i = 0; i < kRows; ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      if (got[i].has_value()) {
        EXPECT_TRUE(*got[i]);
        EXPECT_EQ(stored(i), 1) << "acknowledged, yet not stored once";
        EXPECT_EQ(db.Int("SELECT count(*) FROM observations WHERE id = " + std::to_string(obs[i].ID)), 1);
      } else {
        EXPECT_EQ(stored(i), 0) << "refused with \"" << got[i].error().Message() << "\", yet stored";
        retry.push_back(i);
      }
    }
    EXPECT_FALSE(retry.empty()) << "no row met the fault";
    for (size_t i : retry) {
      model::Observation again = row(i);
      auto r = store->InsertObservationUnlessPaused(Context::Background(), again);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
    for (size_t i = 0; i < kRows; ++i) EXPECT_EQ(stored(i), 1) << "row " << i << " after the retry";
  }
}

// With the checkpointer started, the commits that pass the log's length no
// longer checkpoint on the writer's thread (which made every other writer
// wait through the fsyncs): the checkpointer copies the log into the file,
// and a log the writers never let a pass catch up with still starts over.
TEST(GroupInsertTest, CheckpointsRunOffTheWritersThread) {
  faultvfs::Disk::Install();
  TempDir dir;
  const std::string path = dir.Join("qor.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->StartCheckpointer());
  const int64_t before = faultvfs::Disk::MainFileWritesHere();
  // Rows of a page and more each, so the log passes the held length.
  const std::string pad(5000, 'x');
  int64_t wal_max = 0;
  for (int i = 0; i < 2500; ++i) {
    model::Observation o = Obs(2'000 + i, "window", "row", R"({"pad":")" + pad + R"("})");
    auto r = store->InsertObservationUnlessPaused(Context::Background(), o);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    struct stat st{};
    if (::stat((path + "-wal").c_str(), &st) == 0) wal_max = std::max<int64_t>(wal_max, st.st_size);
  }
  EXPECT_EQ(faultvfs::Disk::MainFileWritesHere(), before) << "the writer's thread checkpointed";
  ASSERT_TRUE(WaitFor([&] { return store->Checkpoints().held > 0; })) << "no pass held the connection";
  EXPECT_GT(store->Checkpoints().passes, 1);
  // Woken for its passes and the log's new starts, not by every commit.
  EXPECT_LT(store->Checkpoints().wakeups, 2500 / 10);
  // The held pass let the log start over: it never grew far past the
  // held length.
  EXPECT_LT(wal_max, int64_t{3} * kHeldCheckpointFrames * 4200);
  ASSERT_TRUE(store->Close());
  RawDB db(path);
  EXPECT_EQ(db.Int("SELECT count(*) FROM observations"), 2500);
}

// The checkpointer's rule, fed the log's lengths it would read when woken:
// a pass per kCheckpointFrames appended, a held one from
// kHeldCheckpointFrames on, and after a held pass nothing for the commits
// that came before the hold, though they woke the thread meanwhile.
TEST(GroupInsertTest, CheckpointerPassesOncePerLengthAndHoldsOncePerLog) {
  using Plan = internal::CheckpointPlan;
  using Step = Plan::Step;
  constexpr int64_t kPass = kCheckpointFrames;
  constexpr int64_t kHeld = kHeldCheckpointFrames;
  struct Look {
    int64_t frames;
    Step want;
    std::optional<int64_t> held;  // the hold then finds the log this long
  };
  const std::vector<std::pair<std::string, std::vector<Look>>> cases = {
      {"a pass per length appended",
       {{kPass - 1, Step::kNone}, {kPass, Step::kPass}, {kPass + kPass / 2, Step::kNone},
        {2 * kPass + 3, Step::kPass}, {3 * kPass + 2, Step::kNone}, {3 * kPass + 3, Step::kPass}}},
      {"a log that started over counts from its start",
       {{3 * kPass, Step::kPass}, {5, Step::kNone}, {kPass - 1, Step::kNone}, {kPass + 5, Step::kPass}}},
      {"one hold per log, whatever came while it waited",
       {{kHeld, Step::kPassAndHold, kHeld + kPass + kPass / 2},
        {kHeld + kPass + kPass / 2, Step::kNone},
        {5, Step::kNone},
        {kPass, Step::kPass}}},
      {"a log that did not start over after the hold is held again",
       {{kHeld, Step::kPassAndHold, kHeld + 10}, {kHeld + 10 + kPass, Step::kPassAndHold}}},
  };
  for (const auto& [name, looks] : cases) {
    SCOPED_TRACE(name);
    Plan plan;
    for (const Look& l : looks) {
      SCOPED_TRACE(l.frames);
      EXPECT_EQ(static_cast<int>(plan.Next(l.frames)), static_cast<int>(l.want)) << "0 none, 1 pass, 2 pass and hold";
      if (l.held) plan.Held(*l.held);
    }
  }
}

// The writers' hook wakes the thread once for the length due, not at each
// commit past it while the thread works, and again when the log starts over.
TEST(GroupInsertTest, CommitsWakeTheCheckpointerOncePerLengthDue) {
  std::atomic<int64_t> due{kCheckpointFrames};
  int64_t before = 0;
  std::vector<int64_t> woken;
  auto commit = [&](int64_t frames) {
    if (internal::WakeCheckpointer(due, frames, before)) woken.push_back(frames);
    before = frames;
  };
  for (int64_t f = 5; f <= 3 * kCheckpointFrames; f += 5) commit(f);
  EXPECT_EQ(woken, std::vector<int64_t>{kCheckpointFrames});
  due = 2 * kCheckpointFrames;  // the thread set the next mark
  for (int64_t f = 3 * kCheckpointFrames; f <= 4 * kCheckpointFrames; f += 5) commit(f);
  commit(5);  // started over
  EXPECT_EQ(woken, (std::vector<int64_t>{kCheckpointFrames, 3 * kCheckpointFrames, 5}));
}

}  // namespace
}  // namespace qor::store

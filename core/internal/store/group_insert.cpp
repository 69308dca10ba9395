// Group commit of observations: the inserts that wait while one commits
// share the next transaction, each in a savepoint of its own, and those that
// come while its rows go in join it before its commit.
#include <algorithm>
#include <optional>
#include <thread>

#include "internal/store/observation_row.hpp"
#include "internal/store/queries.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace qor::store {

struct Store::GroupInsert {
  model::Observation* obs = nullptr;  // the caller's, which waits until done
  const Context* ctx = nullptr;
  // Its own wake-up, so that handing out outcomes or the lead wakes only the
  // calls concerned, not every waiter (waited on under group_mu_).
  std::condition_variable cv;
  // Guarded by the store's group_mu_:
  bool taken = false;  // in a transaction now; the caller waits for done
  bool done = false;
  // The outcome: written by the leading call while it runs the group, read
  // by the caller once done is set (both under group_mu_ from then on).
  Status result;
  bool paused = false;
  int64_t id = 0;
};

namespace {

Status Exec(Conn& c, const std::string& sql) {
  QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql));
  return s.Exec();
}

const std::string kSavepoint = "SAVEPOINT observation";
const std::string kRelease = "RELEASE observation";
const std::string kRollbackTo = "ROLLBACK TO observation";

// Waits on cv under lock until pred() holds or ctx ends; the caller's one
// cancel registration wakes it.
template <typename Pred>
void AwaitUnlessDone(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     Pred pred) {
  const std::optional<SteadyTime> deadline = ctx.Deadline();
  while (!pred() && !ctx.Done()) {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
}

}  // namespace

Result<bool> Store::InsertObservationUnlessPaused(const Context& ctx, model::Observation& o) {
  auto g = std::make_shared<GroupInsert>();
  g->obs = &o;
  g->ctx = &ctx;
  // One wake-up on cancel for the whole call, registered before group_mu_ is
  // taken and dropped after it is let go (the lock is declared after it).
  // A wait through WaitUntil registered one around every wait, taking the
  // queue's lock twice more each time, and that lock was the busiest of a
  // server under concurrent ingest.
  CancelRegistration wake_on_cancel = ctx.OnCancel([this, g] {
    { std::lock_guard l(group_mu_); }
    g->cv.notify_all();
  });
  std::unique_lock lock(group_mu_);
  group_.push_back(g);
  // A call of this thread led the last group: this one may lead the next
  // only once every caller of that group has taken its outcome. They are
  // all woken together, and one not yet run waits for a processor, maybe
  // this thread's: a thread leading group after group without sleeping (an
  // insert after each outcome) would keep it waiting for a whole time
  // slice, milliseconds. Any other call may lead at once.
  const std::thread::id self = std::this_thread::get_id();
  auto may_lead = [&] { return !group_leader_ && (group_unclaimed_ == 0 || self != group_last_leader_); };
  for (;;) {
    if (g->done) break;
    if (!g->taken && may_lead()) {
      // This call leads the next group: it takes the connection and with it
      // every insert waiting then, its own included. The others wait here,
      // not for the connection, so a group costs one hand-over, not one a row.
      group_leader_ = true;
      group_last_leader_ = self;
      lock.unlock();
      // Once it holds the connection the group runs for every row in it:
      // this call's end fails its own row (each row checks its own
      // context), never the others' by interrupting their statements.
      std::vector<std::shared_ptr<GroupInsert>> batch;
      Status st = Use(ctx, Context::Background(), [&](Conn& c) -> Status {
        batch = RunGroup(c);
        return OK();
      });
      // The outcomes are handed out once the connection is free.
      lock.lock();
      group_leader_ = false;
      for (const auto& b : batch) b->done = true;
      group_unclaimed_ += batch.size();
      if (!batch.empty()) {
        ++group_counts_.groups;
        group_counts_.rows += static_cast<int64_t>(batch.size());
      }
      // Woken before the lock is let go: a call woken after it may take
      // this thread's processor, and those not yet woken would wait until
      // the thread ran again. Woken now, each waits only for the lock.
      // The first call still queued leads the next group (if it may);
      // batch keeps each wake-up alive though its caller may be gone.
      if (!group_.empty()) group_.front()->cv.notify_one();
      for (const auto& b : batch) {
        if (b != g) b->cv.notify_one();
      }
      if (g->done) break;
      // A full group taken from the front left this call queued: it goes
      // on waiting or leads again.
      if (st) continue;
      group_.erase(std::remove(group_.begin(), group_.end(), g), group_.end());
      if (!group_leader_ && !group_.empty()) group_.front()->cv.notify_one();
      return Fail(st.error());
    }
    if (g->taken) {
      // In a transaction that runs now: its end is close, and the row may
      // already be stored, so the outcome is awaited whatever ctx says.
      g->cv.wait(lock, [&] { return g->done; });
      continue;
    }
    AwaitUnlessDone(ctx, lock, g->cv, [&] { return g->done || g->taken || may_lead(); });
    if (!g->taken && !g->done && ctx.Done()) {
      group_.erase(std::remove(group_.begin(), group_.end(), g), group_.end());
      // It may have been woken to lead: the next one does.
      if (!group_leader_ && !group_.empty()) group_.front()->cv.notify_one();
      return Fail(ctx.Err().error());
    }
  }
  // The outcome is taken; the last of a group to take it lets the first
  // call queued lead, if none does yet.
  if (--group_unclaimed_ == 0 && !group_leader_ && !group_.empty()) group_.front()->cv.notify_one();
  if (!g->result) return Fail(g->result.error());
  if (g->paused) return false;
  o.ID = g->id;
  return true;
}

size_t Store::QueuedInserts() {
  std::lock_guard lock(group_mu_);
  return group_.size();
}

Store::GroupCounts Store::GroupCommits() {
  std::lock_guard lock(group_mu_);
  return group_counts_;
}

std::vector<std::shared_ptr<Store::GroupInsert>> Store::RunGroup(Conn& c) {
  std::vector<std::shared_ptr<GroupInsert>> batch;
  // Moves the queued calls into the batch (kGroupMax in all at most); false
  // when none came.
  auto take = [&] {
    std::lock_guard lock(group_mu_);
    size_t before = batch.size();
    while (!group_.empty() && batch.size() < kGroupMax) {
      group_.front()->taken = true;
      batch.push_back(std::move(group_.front()));
      group_.pop_front();
    }
    return batch.size() > before;
  };
  if (!take()) return batch;
  // Outcomes are kept aside and handed out only after the commit.
  std::vector<Status> results;
  std::vector<int64_t> ids;
  std::vector<bool> paused;
  // Sources this transaction has stored a row of: theirs is in place, so
  // a later row of theirs skips the statement that adds a missing source.
  std::vector<std::string> sources;
  auto source_known = [&](const std::string& s) {
    return std::find(sources.begin(), sources.end(), s) != sources.end();
  };
  auto one = [&](size_t i) -> Status {
    GroupInsert& g = *batch[i];
    model::Observation& o = *g.obs;
    // A caller whose time ran out stores nothing, even this late.
    QOR_RETURN_IF_ERROR(g.ctx->Err());
    QOR_RETURN_IF_ERROR(Exec(c, kSavepoint));
    Status st = [&]() -> Status {
      {
        QOR_ASSIGN_OR_RETURN(Stmt s, c.Cached(sql::kPausedAt));
        s.Bind(1, o.TS.UnixMilli());
        QOR_ASSIGN_OR_RETURN(bool row, s.Step());
        if (row && s.Int(0) != 0) {
          paused[i] = true;
          return OK();
        }
      }
      QOR_ASSIGN_OR_RETURN(ids[i], internal::InsertObservationRow(c, o, source_known(o.Source)));
      return g.ctx->Err();
    }();
    if (!st) {
      (void)Exec(c, kRollbackTo);
      (void)Exec(c, kRelease);
      return st;
    }
    QOR_RETURN_IF_ERROR(Exec(c, kRelease));
    if (!source_known(o.Source)) sources.push_back(o.Source);
    return OK();
  };
  Status tx_status = [&]() -> Status {
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, read_only_ ? TxKind::kDeferred : TxKind::kImmediate));
    size_t i = 0;
    do {
      results.resize(batch.size());
      ids.resize(batch.size(), 0);
      paused.resize(batch.size(), false);
      for (; i < batch.size(); ++i) {
        results[i] = one(i);
        // A full disk or an I/O error can make SQLite roll the whole
        // transaction back, not just the row's savepoint: the rows before
        // are gone, and the rows after would each commit on their own
        // outside it while the group's commit then fails for all. Every row
        // of the group, stored or not yet tried, fails with that error.
        if (!results[i] && sqlite3_get_autocommit(c.get())) return Fail(results[i].error());
      }
      // Calls that queued while these rows went in join this transaction:
      // the next could start only after this one's commit, which is most of
      // what a group costs.
    } while (take());
    return tx.Commit();
  }();
  // A failed BEGIN left them unsized.
  results.resize(batch.size());
  ids.resize(batch.size(), 0);
  paused.resize(batch.size(), false);
  std::lock_guard lock(group_mu_);
  for (size_t i = 0; i < batch.size(); ++i) {
    GroupInsert& g = *batch[i];
    g.result = tx_status ? results[i] : tx_status;
    g.paused = paused[i];
    g.id = ids[i];
  }
  return batch;
}

}  // namespace qor::store

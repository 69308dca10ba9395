// Group commit of observations: the inserts that wait while one commits
// share the next transaction, each in a savepoint of its own.
#include <algorithm>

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

}  // namespace

Result<bool> Store::InsertObservationUnlessPaused(const Context& ctx, model::Observation& o) {
  auto g = std::make_shared<GroupInsert>();
  g->obs = &o;
  g->ctx = &ctx;
  std::unique_lock lock(group_mu_);
  group_.push_back(g);
  for (;;) {
    if (g->done) break;
    if (!g->taken && !group_leader_) {
      // This call leads the next group: it takes the connection and with it
      // every insert waiting then, its own included. The others wait here,
      // not for the connection, so a group costs one hand-over, not one a row.
      group_leader_ = true;
      lock.unlock();
      // Once it holds the connection the group runs for every row in it:
      // this call's end fails its own row (each row checks its own
      // context), never the others' by interrupting their statements.
      Status st = Use(ctx, Context::Background(), [&](Conn& c) -> Status {
        RunGroup(c);
        return OK();
      });
      lock.lock();
      group_leader_ = false;
      // The connection never came (the context ended, the store closed).
      if (!g->taken) group_.erase(std::remove(group_.begin(), group_.end(), g), group_.end());
      // The first call still queued leads the next group.
      if (!group_.empty()) group_.front()->cv.notify_one();
      if (!g->taken) {
        if (!st) return Fail(st.error());
        return Fail(Error("observation was not stored"));
      }
      continue;
    }
    if (g->taken) {
      // In a transaction that runs now: its end is close, and the row may
      // already be stored, so the outcome is awaited whatever ctx says.
      g->cv.wait(lock, [&] { return g->done; });
      continue;
    }
    WaitUntil(ctx, lock, g->cv, std::nullopt, [&] { return g->done || g->taken || !group_leader_; });
    if (!g->taken && !g->done && ctx.Done()) {
      group_.erase(std::remove(group_.begin(), group_.end(), g), group_.end());
      // It may have been woken to lead: the next one does.
      if (!group_leader_ && !group_.empty()) group_.front()->cv.notify_one();
      return Fail(ctx.Err().error());
    }
  }
  if (!g->result) return Fail(g->result.error());
  if (g->paused) return false;
  o.ID = g->id;
  return true;
}

size_t Store::QueuedInserts() {
  std::lock_guard lock(group_mu_);
  return group_.size();
}

void Store::RunGroup(Conn& c) {
  std::vector<std::shared_ptr<GroupInsert>> batch;
  {
    std::lock_guard lock(group_mu_);
    while (!group_.empty() && batch.size() < kGroupMax) {
      group_.front()->taken = true;
      batch.push_back(std::move(group_.front()));
      group_.pop_front();
    }
  }
  if (batch.empty()) return;
  // Outcomes are kept aside and handed out only after the commit.
  std::vector<Status> results(batch.size());
  std::vector<int64_t> ids(batch.size(), 0);
  std::vector<bool> paused(batch.size(), false);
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
      QOR_ASSIGN_OR_RETURN(ids[i], internal::InsertObservationRow(c, o));
      return g.ctx->Err();
    }();
    if (!st) {
      (void)Exec(c, kRollbackTo);
      (void)Exec(c, kRelease);
      return st;
    }
    return Exec(c, kRelease);
  };
  Status tx_status = [&]() -> Status {
    QOR_ASSIGN_OR_RETURN(Tx tx, Tx::Begin(c, read_only_ ? TxKind::kDeferred : TxKind::kImmediate));
    for (size_t i = 0; i < batch.size(); ++i) results[i] = one(i);
    return tx.Commit();
  }();
  {
    std::lock_guard lock(group_mu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      GroupInsert& g = *batch[i];
      g.result = tx_status ? results[i] : tx_status;
      g.paused = paused[i];
      g.id = ids[i];
      g.done = true;
      g.cv.notify_one();
    }
  }
}

}  // namespace qor::store

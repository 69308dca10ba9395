// Checkpoints of the write-ahead log on a thread and a connection of their
// own, so that no writer waits through one.
#include "internal/store/checkpointer.hpp"

namespace qor::store {

namespace internal {

CheckpointPlan::Step CheckpointPlan::Next(int64_t frames) {
  if (frames < last_) last_ = 0;  // the log started over
  if (frames < last_ + kCheckpointFrames) return Step::kNone;
  last_ = frames;
  return frames < kHeldCheckpointFrames ? Step::kPass : Step::kPassAndHold;
}

bool WakeCheckpointer(std::atomic<int64_t>& due, int64_t frames, int64_t before) {
  // A wake-up at every commit past the mark put a switch to a thread with
  // nothing to do on nearly every group's way.
  int64_t d = due.load(std::memory_order_relaxed);
  if (frames >= d && due.compare_exchange_strong(d, kNotDue, std::memory_order_relaxed)) return true;
  return frames < before;
}

}  // namespace internal

int Store::WalHook(void* checkpointer, sqlite3*, const char*, int frames) {
  auto* cp = static_cast<Checkpointer*>(checkpointer);
  const int64_t before = cp->frames.exchange(frames, std::memory_order_relaxed);
  if (internal::WakeCheckpointer(cp->due, frames, before)) cp->kick.Send();
  return SQLITE_OK;
}

namespace {

// Copies what it can of the log into the file without waiting for anyone.
// A failure (another process's checkpoint running, a full disk) leaves the
// log as it is, for the next pass.
void Pass(Conn& c) {
  int log = 0, done = 0;
  (void)sqlite3_wal_checkpoint_v2(c.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
}

}  // namespace

void Store::RunCheckpointer(const Context& ctx, Checkpointer& cp) {
  internal::CheckpointPlan plan;
  while (cp.kick.Wait(ctx) == Kick::Woke::kKicked) {
    cp.wakeups.fetch_add(1, std::memory_order_relaxed);
    const int64_t frames = cp.frames.load(std::memory_order_relaxed);
    const internal::CheckpointPlan::Step step = plan.Next(frames);
    // Set before the pass, so that a commit reaching the next mark during
    // it wakes the thread again rather than not at all.
    cp.due.store(plan.Due(), std::memory_order_relaxed);
    if (step == internal::CheckpointPlan::Step::kNone) continue;
    Pass(cp.conn);
    cp.passes.fetch_add(1, std::memory_order_relaxed);
    if (step == internal::CheckpointPlan::Step::kPass) continue;
    // Commits kept coming while the passes ran, so the log never found
    // itself copied whole and could not start over. With the connection
    // held none comes: the pass copies the little appended during the one
    // just run, and the next commit starts the log over.
    Status st = Use(ctx, Context::Background(), [&](Conn&) -> Status {
      plan.Held(cp.frames.load(std::memory_order_relaxed));
      Pass(cp.conn);
      return OK();
    });
    cp.due.store(plan.Due(), std::memory_order_relaxed);
    if (!st) continue;
    cp.passes.fetch_add(1, std::memory_order_relaxed);
    cp.held.fetch_add(1, std::memory_order_relaxed);
  }
}

Status Store::StartCheckpointer() {
  if (read_only_ || checkpointer_) return OK();
  std::string path;
  QOR_RETURN_IF_ERROR(Use(Context::Background(), [&](Conn& c) -> Status {
    path = sqlite3_db_filename(c.get(), "main");
    return OK();
  }));
  auto cp = std::make_unique<Checkpointer>();
  QOR_RETURN_IF_ERROR(cp->conn.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kDefaultBusyTimeout));
  // A connection learns that the file keeps a log at its first read; a
  // checkpoint before that would do nothing.
  QOR_RETURN_IF_ERROR(cp->conn.ExecScript("SELECT 1 FROM sqlite_master LIMIT 1"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cp->cancel = cancel;
  Checkpointer* raw = cp.get();
  cp->thread = std::jthread([this, raw, ctx = ctx] { RunCheckpointer(ctx, *raw); });
  checkpointer_ = std::move(cp);
  // The hook replaces SQLite's own checkpoint after a commit.
  return Use(Context::Background(), [&](Conn& c) -> Status {
    sqlite3_wal_hook(c.get(), &Store::WalHook, raw);
    return OK();
  });
}

Store::CheckpointCounts Store::Checkpoints() const {
  if (!checkpointer_) return {};
  return {checkpointer_->wakeups.load(std::memory_order_relaxed),
          checkpointer_->passes.load(std::memory_order_relaxed),
          checkpointer_->held.load(std::memory_order_relaxed)};
}

}  // namespace qor::store

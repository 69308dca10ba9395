// Checkpoints of the write-ahead log on a thread and a connection of their
// own, so that no writer waits through one.
#include "internal/store/checkpointer.hpp"

namespace qor::store {

int Store::WalHook(void* checkpointer, sqlite3*, const char*, int frames) {
  auto* cp = static_cast<Checkpointer*>(checkpointer);
  cp->frames.store(frames, std::memory_order_relaxed);
  if (frames >= kCheckpointFrames) cp->kick.Send();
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
  // The log's length at the last pass: the next waits until as much again
  // has been appended, as SQLite's own checkpoint would.
  int64_t last = 0;
  while (cp.kick.Wait(ctx) == Kick::Woke::kKicked) {
    const int64_t frames = cp.frames.load(std::memory_order_relaxed);
    if (frames < last) last = 0;  // the log started over
    if (frames < last + kCheckpointFrames) continue;
    last = frames;
    Pass(cp.conn);
    cp.passes.fetch_add(1, std::memory_order_relaxed);
    if (frames < kHeldCheckpointFrames) continue;
    // Commits kept coming while the passes ran, so the log never found
    // itself copied whole and could not start over. With the connection
    // held none comes: the pass copies the little appended during the one
    // just run, and the next commit starts the log over.
    Status st = Use(ctx, Context::Background(), [&](Conn&) -> Status {
      Pass(cp.conn);
      return OK();
    });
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
  return {checkpointer_->passes.load(std::memory_order_relaxed), checkpointer_->held.load(std::memory_order_relaxed)};
}

}  // namespace qor::store

// The store's checkpointer (Store::StartCheckpointer): what its thread
// shares with the writers' hook and with Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/sync.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace qor::store {

namespace internal {

// When the checkpointer passes over the log, from the log's length in
// frames each time it looks: once per kCheckpointFrames appended, and from
// kHeldCheckpointFrames on with a held pass after it. Kept apart from the
// thread so that the rule is tested on its own.
class CheckpointPlan {
 public:
  enum class Step {
    kNone,         // nothing since the last pass worth one
    kPass,         // a pass beside the writers
    kPassAndHold,  // that, then one more holding the connection
  };
  Step Next(int64_t frames);
  // After a held pass: the log's length while it held the connection,
  // copied whole. Commits that came before the hold are in it, so they
  // count for no further pass, least of all one in the log the next commit
  // starts over.
  void Held(int64_t frames) { last_ = frames; }
  // The length at which Next has work again.
  int64_t Due() const { return last_ + kCheckpointFrames; }

 private:
  int64_t last_ = 0;  // the length at the last pass
};

// What the writers' hook makes of a commit: whether to wake the thread.
// Only when the log reached the length due (which it then marks as taken,
// so that the commits while the thread works wake it no more), or when the
// log started over.
bool WakeCheckpointer(std::atomic<int64_t>& due, int64_t frames, int64_t before);

// The mark of a thread woken for the length due that has not set the next.
inline constexpr int64_t kNotDue = std::numeric_limits<int64_t>::max();

}  // namespace internal

struct Store::Checkpointer {
  Conn conn;  // the thread's own, to the store's file
  Kick kick;  // the log reached the length due, or started over
  CancelFunc cancel;
  std::jthread thread;
  // The log's length in frames after the last commit on the store's
  // connection, as the hook saw it.
  std::atomic<int64_t> frames{0};
  // The length at which the thread has work again (CheckpointPlan::Due), or
  // internal::kNotDue while it is woken for it.
  std::atomic<int64_t> due{kCheckpointFrames};
  std::atomic<int64_t> wakeups{0};
  std::atomic<int64_t> passes{0};
  std::atomic<int64_t> held{0};
};

}  // namespace qor::store

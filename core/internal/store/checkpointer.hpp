// The store's checkpointer (Store::StartCheckpointer): what its thread
// shares with the writers' hook and with Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/sync.hpp"
#include "internal/store/sqlite.hpp"
#include "internal/store/store.hpp"

namespace qor::store {

struct Store::Checkpointer {
  Conn conn;  // the thread's own, to the store's file
  Kick kick;  // the log reached kCheckpointFrames
  CancelFunc cancel;
  std::jthread thread;
  // The log's length in frames after the last commit on the store's
  // connection, as the hook saw it.
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> passes{0};
  std::atomic<int64_t> held{0};
};

}  // namespace qor::store

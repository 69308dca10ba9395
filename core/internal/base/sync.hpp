// Threads that are owned and joined, and the wake-up queue of one.
#pragma once

#include <condition_variable>
#include <atomic>
#include <functional>
#include <memory>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/context.hpp"

namespace qor {

// Owns the threads it starts; Wait joins them all. The destructor waits too,
// so no thread outlives its owner.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  ~WaitGroup() { Wait(); }

  void Go(std::function<void()> fn);
  void Wait();
  // Number of threads started and not yet finished.
  int Running() const;

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::list<Entry> threads_;
  int running_ = 0;
};

// A queue of one wake-up: Send never blocks; a second Send before a Wait is
// merged into the first.
class Kick {
 public:
  enum class Woke { kKicked, kTimeout, kCanceled };

  void Send();
  // Waits for a send, the timeout (none = forever) or the end of ctx. A
  // pending send is consumed.
  Woke Wait(const Context& ctx, std::optional<Duration> timeout = std::nullopt);
  // Takes a pending send without waiting.
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace qor

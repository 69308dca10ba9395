#include "internal/base/sync.hpp"

namespace qor {

void WaitGroup::Go(std::function<void()> fn) {
  std::list<Entry> finished;
  std::lock_guard g(mu_);
  // Threads that already ended are joined here, so a long-lived group does
  // not keep one finished thread per Go until Wait.
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  ++running_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back(Entry{std::jthread([this, fn = std::move(fn), done] {
                               fn();
                               std::lock_guard g2(mu_);
                               --running_;
                               done->store(true);
                             }),
                             done});
  } catch (...) {
    --running_;  // no thread could be made: the count stays true
    throw;
  }
  // finished is joined when it goes out of scope, after the lock: those
  // threads only have their last instructions left to run.
}

void WaitGroup::Wait() {
  for (;;) {
    std::list<Entry> threads;
    {
      std::lock_guard g(mu_);
      if (threads_.empty()) return;
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

int WaitGroup::Running() const {
  std::lock_guard g(mu_);
  return running_;
}

void Kick::Send() {
  {
    std::lock_guard g(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Kick::TryTake() {
  std::lock_guard g(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

Kick::Woke Kick::Wait(const Context& ctx, std::optional<Duration> timeout) {
  std::optional<SteadyTime> deadline;
  if (timeout) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  }
  std::unique_lock lock(mu_);
  bool got = WaitUntil(ctx, lock, cv_, deadline, [this] { return pending_; });
  if (got) {
    pending_ = false;
    return Woke::kKicked;
  }
  return ctx.Done() ? Woke::kCanceled : Woke::kTimeout;
}

}  // namespace qor

#include "internal/base/sync.hpp"

namespace qor {

void WaitGroup::Go(std::function<void()> fn) {
  std::lock_guard g(mu_);
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard g2(mu_);
    --running_;
  });
}

void WaitGroup::Wait() {
  for (;;) {
    std::list<std::jthread> threads;
    {
      std::lock_guard g(mu_);
      if (threads_.empty()) return;
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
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

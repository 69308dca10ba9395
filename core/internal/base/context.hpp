// Context: cancellation and deadlines passed down every blocking call, as in
// Go. Cheap to copy; copies share state. A child ends when its parent ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace qor {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;

class Context;
using CancelFunc = std::function<void()>;

// Unregisters its callback when destroyed; the callback never runs after that.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();
  void Reset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // OK while the context lives; ErrCanceled or ErrDeadlineExceeded after.
  Status Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Sleeps for d; returns false early when the context ends.
  bool SleepFor(Duration d) const;
  bool SleepUntil(SteadyTime t) const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). fn runs on the cancelling thread without locks held; it
  // must be quick and must not wait for the registration to be destroyed.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Waits on cv until pred() holds, the context ends or the deadline passes.
// Returns pred()'s last value. lock must hold the mutex guarding pred's state.
bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::optional<SteadyTime> deadline, const std::function<bool()>& pred);

}  // namespace qor

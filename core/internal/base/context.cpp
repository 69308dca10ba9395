#include "internal/base/context.hpp"

#include <atomic>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace qor {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  // Pending callbacks; Cancel takes them out one at a time, so one that is
  // unregistered before its turn never runs.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // the callback running now, 0 when none
  std::thread::id canceller;
  std::shared_ptr<State> parent;  // keeps the chain alive
  CancelRegistration parent_reg;  // guarded by mu

  void Cancel(const Error& e);
  // Whether the context has ended: cancelled, or its deadline passed (the
  // timer thread may not have run the callbacks yet). No side effects, so
  // it may be asked under any lock.
  bool Ended() const {
    return done.load() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

struct CancelRegistration::Impl {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

namespace {

// One thread for every deadline in the process: it cancels contexts whose
// deadline passed. Joined when the program ends.
class Timers {
 public:
  static Timers& Get() {
    static Timers timers;
    return timers;
  }
  void Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard g(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
      } catch (const std::system_error&) {
        // A process out of threads or mappings still ends its waits:
        // Done, Err and WaitUntil read the deadline themselves; only the
        // OnCancel callbacks wait for a later Add that can start the thread.
      }
    }
    bool first = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(s));
    if (first) cv_.notify_all();
  }
  ~Timers() {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop(std::stop_token) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = queue_.begin()->second;
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace

void Context::State::Cancel(const Error& e) {
  {
    std::lock_guard g(mu);
    if (done.load()) return;
    err = e;
    done.store(true);
    canceller = std::this_thread::get_id();
  }
  cv.notify_all();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard g(mu);
      if (callbacks.empty()) {
        running_id = 0;
        break;
      }
      auto it = callbacks.begin();
      running_id = it->first;
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    cv.notify_all();
    fn();
  }
  cv.notify_all();
  // Detach from the parent so a long-lived parent does not collect
  // registrations of ended children.
  CancelRegistration link;
  {
    std::lock_guard g(mu);
    link = std::move(parent_reg);
  }
  link.Reset();
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : impl_(std::move(o.impl_)) {}
CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  auto s = impl->state.lock();
  if (!s) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(impl->id) > 0) return;
  // This very callback may be running now on the cancelling thread; wait for
  // it so that nothing it uses goes away under it. (On the cancelling
  // thread itself it is the caller: nothing to wait for.)
  if (s->canceller != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return s->running_id != impl->id; });
  }
}

Context::Context() = default;

bool Context::Done() const { return state_ && state_->Ended(); }

Status Context::Err() const {
  if (!Done()) return OK();
  std::lock_guard g(state_->mu);
  if (state_->err) return Fail(*state_->err);
  return Fail(ErrDeadlineExceeded);  // passed; the timer thread is on its way
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Never ends: block forever is what the caller asked for.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->done.load(); });
  } else {
    state_->cv.wait(lock, [&] { return state_->done.load(); });
  }
}

bool Context::SleepFor(Duration d) const {
  return SleepUntil(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::SleepUntil(SteadyTime t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return true;
  }
  if (state_->deadline && *state_->deadline < t) t = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, t, [&] { return state_->done.load(); });
  lock.unlock();
  return !Done();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!state_) return reg;
  {
    std::lock_guard g(state_->mu);
    if (!state_->done.load()) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_shared<CancelRegistration::Impl>();
      reg.impl_->state = state_;
      reg.impl_->id = id;
      return reg;
    }
  }
  fn();
  return reg;
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent) {
    s->parent = parent;
    s->deadline = parent->deadline;
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  Context child(s);
  if (parent.state_) {
    std::weak_ptr<Context::State> weak = s;
    CancelRegistration link = parent.OnCancel([weak, parent_state = parent.state_.get()] {
      if (auto c = weak.lock()) {
        Error e = ErrCanceled;
        {
          std::lock_guard g(parent_state->mu);
          if (parent_state->err) e = *parent_state->err;
        }
        c->Cancel(e);
      }
    });
    {
      std::lock_guard g(s->mu);
      if (!s->done.load()) {
        s->parent_reg = std::move(link);
      }
    }
    // Cancelled already (the parent ended meanwhile): the link goes now.
    link.Reset();
  }
  return {child, [s] { s->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [child, cancel] = WithCancel(parent);
  auto& s = child.state_;
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (std::chrono::steady_clock::now() >= deadline) {
      s->Cancel(ErrDeadlineExceeded);
    } else {
      Timers::Get().Add(deadline, s);
    }
  }
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               std::optional<SteadyTime> deadline, const std::function<bool()>& pred) {
  std::mutex* mu = lock.mutex();
  // The context's own deadline bounds the wait too, so waking never depends
  // on the timer thread being on time.
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  // The answer is always read under the lock right before returning: the
  // lock is let go briefly to register and unregister the wake-up, and
  // another thread may change the state in between.
  for (;;) {
    if (pred()) return true;
    if (ctx.Done() || (deadline && std::chrono::steady_clock::now() >= *deadline)) return false;
    lock.unlock();
    // The wake-up takes the mutex before notifying, so it cannot fall between
    // a check of ctx and the wait below.
    auto reg = ctx.OnCancel([mu, &cv] {
      { std::lock_guard g(*mu); }
      cv.notify_all();
    });
    lock.lock();
    while (!pred() && !ctx.Done()) {
      if (deadline) {
        if (cv.wait_until(lock, *deadline) == std::cv_status::timeout) break;
      } else {
        cv.wait(lock);
      }
    }
    // Unregistering may wait for a running wake-up, which needs the mutex.
    lock.unlock();
    reg.Reset();
    lock.lock();
  }
}

}  // namespace qor

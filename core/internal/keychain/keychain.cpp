#include "internal/keychain/keychain.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qor::keychain {

namespace {

// Runs jobs one after another on one thread, started when work arrives and
// ended when the queue is empty. The worker is never destroyed: a system call
// that never answers must not keep the process from exiting, so at exit the
// thread is left to the system instead of being joined.
class Worker {
 public:
  void Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    if (running_) return;
    // The previous thread has seen an empty queue and is returning.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this] { Loop(); });
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (jobs_.empty()) {
          running_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  std::jthread thread_;
};

Worker& TheWorker() {
  static Worker* const worker = new Worker();
  return *worker;
}

bool OffAtStart() {
  static const bool off = OffSwitch(std::getenv("QOR_KEYCHAIN"));
  return off;
}
// The switch is read once, when the program starts.
[[maybe_unused]] const bool kOffReadAtStart = OffAtStart();

struct Process {
  std::mutex mu;
  bool chosen = false;
  bool off = false;
  std::shared_ptr<Backend> backend;
  Duration wait = kWait;
};

Process& TheProcess() {
  static Process* const p = new Process();
  return *p;
}

struct Current {
  bool off;
  std::shared_ptr<Backend> backend;
  Duration wait;
};

Current Snapshot() {
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.chosen) {
    p.chosen = true;
    p.off = OffAtStart();
    if (!p.off) p.backend = SystemBackend();
    p.off = p.off || !p.backend;
  }
  return {p.off, p.backend, p.wait};
}

using Op = std::function<Result<std::string>(Backend&)>;

// Owned jointly by the waiting caller and the job, so an answer that comes
// after the caller gave up lands in a slot nobody reads.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> result;
};

Result<std::string> Mapped(Result<std::string> r) {
  if (r) return r;
  if (Is(r.error(), ErrNotFound)) return Fail(ErrNotFound);
  return Fail(Join({ErrUnavailable, r.error()}));
}

Result<std::string> Run(Op op) {
  Current cur = Snapshot();
  if (cur.off) return Fail(ErrUnavailable);
  auto slot = std::make_shared<Slot>();
  TheWorker().Submit([slot, backend = cur.backend, op = std::move(op)] {
    Result<std::string> r = op(*backend);
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->result = std::move(r);
    }
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(slot->mu);
  if (!slot->cv.wait_for(lock, cur.wait, [&] { return slot->result.has_value(); })) {
    return Mapped(Fail(ErrNoAnswer));
  }
  return Mapped(std::move(*slot->result));
}

void Queue(Op op) {
  Current cur = Snapshot();
  if (cur.off) return;
  TheWorker().Submit([backend = cur.backend, op = std::move(op)] { (void)op(*backend); });
}

Op SetOp(std::string_view scope, std::string_view name, std::string_view value) {
  return [account = Account(scope, name), value = std::string(value)](Backend& b) -> Result<std::string> {
    QOR_RETURN_IF_ERROR(b.Set(std::string(kService), account, value));
    return std::string();
  };
}

Op DeleteOp(std::string_view scope, std::string_view name) {
  return [account = Account(scope, name)](Backend& b) -> Result<std::string> {
    QOR_RETURN_IF_ERROR(b.Delete(std::string(kService), account));
    return std::string();
  };
}

}  // namespace

std::string Account(std::string_view scope, std::string_view name) {
  std::string out(name);
  out += " @ ";
  out += scope;
  return out;
}

bool OffSwitch(const char* value) { return value != nullptr && std::strcmp(value, "off") == 0; }

Result<std::string> Get(std::string_view scope, std::string_view name) {
  return Run([account = Account(scope, name)](Backend& b) { return b.Get(std::string(kService), account); });
}

Status Set(std::string_view scope, std::string_view name, std::string_view value) {
  QOR_RETURN_IF_ERROR(Run(SetOp(scope, name, value)));
  return OK();
}

Status Delete(std::string_view scope, std::string_view name) {
  auto r = Run(DeleteOp(scope, name));
  if (!r && !r.error().Is(ErrNotFound)) return Fail(r.error());
  return OK();
}

void SetQueued(std::string_view scope, std::string_view name, std::string_view value) {
  Queue(SetOp(scope, name, value));
}

void DeleteQueued(std::string_view scope, std::string_view name) { Queue(DeleteOp(scope, name)); }

ScopedBackend::ScopedBackend(std::shared_ptr<Backend> backend, Duration wait) {
  Snapshot();  // settle the process's own choice first, so it is restored
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  prev_backend_ = std::move(p.backend);
  prev_off_ = p.off;
  prev_wait_ = p.wait;
  p.off = !backend;
  p.backend = std::move(backend);
  p.wait = wait;
}

ScopedBackend::~ScopedBackend() {
  Process& p = TheProcess();
  std::lock_guard<std::mutex> lock(p.mu);
  p.backend = std::move(prev_backend_);
  p.off = prev_off_;
  p.wait = prev_wait_;
}

}  // namespace qor::keychain

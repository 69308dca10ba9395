// The classification worker: one thread that classifies the queued
// observations one after another.
#include <chrono>

#include "internal/pipeline/pipeline.hpp"

namespace qor::pipeline {

namespace {

// Bounds a hung AI request; a job cut off by it stores nothing, since its
// insertion runs under the same context.
constexpr auto kJobLimit = std::chrono::seconds(360);

}  // namespace

void Pipeline::Start(const Context& ctx) {
  std::lock_guard g(mu_);
  if (cancel_) return;
  auto [wctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  wg_.Go([this, wctx = wctx] { work(wctx); });
}

void Pipeline::Close() {
  CancelFunc cancel;
  {
    std::lock_guard g(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  wg_.Wait();
}

void Pipeline::work(const Context& ctx) {
  Duration limit = opt_.JobLimit > Duration::zero() ? opt_.JobLimit : Duration(kJobLimit);
  for (;;) {
    model::Observation job;
    {
      std::unique_lock lk(jobs_mu_);
      if (!WaitUntil(ctx, lk, jobs_cv_, std::nullopt, [this] { return !jobs_.empty(); })) return;
      if (ctx.Done()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto [jctx, cancel] = WithTimeout(ctx, limit);
    Classified c = Classify(jctx, job);
    cancel();
    if (!c.Err && !ctx.Done() && !internal::Silent(c.Err.error())) {
      log_.Warn("classification failed", {{"observation", job.ID}, {"err", c.Err.error()}});
    }
  }
}

}  // namespace qor::pipeline

// The ActivityWatch importer's remembering emit: what one emitted event
// costs while the keys of this Run stay at their limit of 1000, one old
// entry pruned at each emit (the floor), and while they number a busy day's
// (an event a second for 25 hours, all too young to be pruned), which
// should stay near it.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "internal/connectors/activitywatch/activitywatch.hpp"

namespace {

using qor::Context;
using qor::Time;

void Emit(benchmark::State& state) {
  const int64_t young = state.range(0);
  const Time now = *Time::Parse("2026-06-10T12:00:00Z");
  qor::activitywatch::Remembered remembered;
  auto emit = qor::activitywatch::internal::RememberingEmit(
      [](const Context&, qor::model::Observation) { return qor::OK(); }, remembered, [now] { return now; });
  // The old: a millisecond apart from 30 h ago; the young: a second apart
  // from 25 h ago.
  const Time first = now.Add(young == 0 ? -std::chrono::hours(30) : -std::chrono::hours(25));
  const auto step = young == 0 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(1000);
  auto obs = [&](int64_t i) {
    qor::model::Observation o;
    o.TS = first.Add(step * i);
    o.Extra = fmt::format(R"({{"aw_key":"aw-watcher-window_box/{}@x","bucket":"aw-watcher-window_box"}})", i);
    return o;
  };
  const int64_t prefill = young == 0 ? 1000 : young;
  for (int64_t i = 0; i < prefill; ++i) {
    if (!emit(Context::Background(), obs(i))) std::abort();
  }
  int64_t i = prefill;
  for (auto _ : state) {
    if (!emit(Context::Background(), obs(i++))) {
      state.SkipWithError("emit failed");
      return;
    }
  }
  state.counters["kept"] = static_cast<double>(remembered.keys.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Emit)->Arg(0)->Arg(90000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

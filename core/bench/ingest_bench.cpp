// The pipeline's ingest of observations without a screenshot into a real
// SQLite file: normalising, the recording policy, the pause check, the
// source's JSON schema (when it has one) and the insert in its own
// transaction.
#include "bench/bench_util.hpp"
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/config/config.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/recording/recording.hpp"
#include "internal/store/store.hpp"

namespace {

using qor::Context;

using qor::bench::TempDir;

// A commit hook's schema: a few typed, required properties and a pattern.
constexpr const char* kSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "required": ["hash", "branch", "repo"],
  "properties": {
    "hash": {"type": "string", "pattern": "^[0-9a-f]{40}$"},
    "branch": {"type": "string", "minLength": 1},
    "repo": {"type": "string"},
    "files": {"type": "integer", "minimum": 0},
    "tags": {"type": "array", "items": {"type": "string"}}
  }
})";

constexpr const char* kExtra =
    R"({"hash":"3f786850e387550fdab836ed7e6dc881de23001b","branch":"main","repo":"qor","files":3,"tags":["a","b"]})";
// Fails the schema: a short hash and files as text.
constexpr const char* kBadExtra = R"({"hash":"3f78","branch":"main","repo":"qor","files":"three"})";

// A store, a pipeline with a recording policy that has exclusions to test
// (none of which matches), and a source with or without a schema.
struct Setup {
  TempDir dir;
  std::unique_ptr<qor::store::Store> store;
  std::unique_ptr<qor::pipeline::Pipeline> pipeline;

  explicit Setup(bool schema) {
    auto s = qor::store::Open(Context::Background(), dir.Join("qor.db"), false);
    if (!s) std::abort();
    store = std::move(*s);
    qor::model::Source src{.ID = "git", .Title = "Git"};
    if (schema) src.ExtraSchema = kSchema;
    if (!store->UpsertSource(Context::Background(), src)) std::abort();
    qor::config::Recording rec;
    rec.ExcludeApps = {"KeePassXC", "1Password.exe", "Signal"};
    rec.ExcludeTitles = {"private browsing", "incognito"};
    qor::pipeline::Options po;
    po.Store = store.get();
    po.Host = "host";
    po.Policy = std::make_shared<qor::recording::Policy>([rec] { return rec; }, nullptr);
    pipeline = std::make_unique<qor::pipeline::Pipeline>(std::move(po));
  }
};

void Ingest(benchmark::State& state, bool schema, const char* extra) {
  Setup s(schema);
  Context ctx;
  size_t warnings = 0;
  for (auto _ : state) {
    qor::model::Observation o{.Source = "git", .Kind = "commit", .App = "git",
                              .Title = "store: wake every waiter", .Extra = extra};
    auto r = s.pipeline->Ingest(ctx, std::move(o));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    if (!r->Skipped.empty()) {
      state.SkipWithError(("skipped: " + r->Skipped).c_str());
      return;
    }
    warnings = r->Warnings.size();
  }
  state.counters["warnings"] = static_cast<double>(warnings);
  state.SetItemsProcessed(state.iterations());
}

void BM_IngestNoSchema(benchmark::State& state) { Ingest(state, false, kExtra); }
BENCHMARK(BM_IngestNoSchema)->Unit(benchmark::kMicrosecond);

void BM_IngestSchema(benchmark::State& state) { Ingest(state, true, kExtra); }
BENCHMARK(BM_IngestSchema)->Unit(benchmark::kMicrosecond);

// The schema check finding problems: the warning text is built each time.
void BM_IngestSchemaMismatch(benchmark::State& state) { Ingest(state, true, kBadExtra); }
BENCHMARK(BM_IngestSchemaMismatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

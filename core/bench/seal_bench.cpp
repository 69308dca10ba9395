// The hourly sealing pass over a month of screenshots that are all sealed
// already (about 43,000 at one a minute), in day folders. The
// pass looks at each file's first 8 bytes; "Before" is the same walk reading
// every file whole, as the pass did, for the figures side by side.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "internal/base/context.hpp"
#include "internal/base/file.hpp"
#include "internal/screenshots/vault.hpp"

namespace {

constexpr int kPerDay = 1440;

struct Shots {
  qor::bench::TempDir dir;
  std::string root;
  std::unique_ptr<qor::screenshots::Vault> vault;

  // files pictures of the given size before sealing.
  Shots(int files, size_t bytes) : root(dir.Join("shots")) {
    vault = std::make_unique<qor::screenshots::Vault>(dir.Join("screenshots.key"), [] { return true; });
    auto sealed = vault->Seal(std::string(bytes, 'x'));
    if (!sealed) std::abort();
    for (int i = 0; i < files; ++i) {
      const std::string day = root + "/2026/11/" + std::to_string(1 + i / kPerDay);
      if (i % kPerDay == 0 && !qor::MakeDirs(day, 0700)) std::abort();
      if (!qor::WriteFile(day + "/" + std::to_string(i) + ".jpg", *sealed, 0600)) std::abort();
    }
  }
};

// The former pass: the same lexical walk, each image read whole for its magic.
int ReadWhole(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode) || !path.ends_with(".jpg")) return 0;
    auto bytes = qor::ReadFile(path);
    return bytes && !qor::screenshots::Sealed(*bytes) ? 1 : 0;
  }
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  int plain = 0;
  for (const auto& n : names) plain += ReadWhole(path + "/" + n);
  return plain;
}

void BM_SealAll(benchmark::State& state) {
  Shots shots(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    auto n = shots.vault->SealAll(qor::Context::Background(), shots.root);
    if (!n || *n != 0) {
      state.SkipWithError("the files should all be sealed");
      return;
    }
  }
  state.counters["files"] = static_cast<double>(state.range(0));
}

void BM_SealAllBefore(benchmark::State& state) {
  Shots shots(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    if (ReadWhole(shots.root) != 0) {
      state.SkipWithError("the files should all be sealed");
      return;
    }
  }
  state.counters["files"] = static_cast<double>(state.range(0));
}

// 50,000 small files (2 KB, 100 MB in all); and 2,000 of a real
// screenshot's size (200 KB), where reading whole costs most.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({50'000, 2 << 10})->Args({2'000, 200 << 10})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SealAll)->Apply(Sizes);
BENCHMARK(BM_SealAllBefore)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();

// One tick of the window connector on a 2560 × 1600 screen: the PNG the GNOME
// backend hands over decoded, scaled to 1280 × 800, encoded as JPEG at
// quality 75, hashed, then sealed and written through the vault. Each step
// alone, then the whole chain.
#include "bench/bench_util.hpp"
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "internal/imaging/imaging.hpp"
#include "internal/screenshots/phash.hpp"
#include "internal/screenshots/vault.hpp"

namespace {

using qor::imaging::Image;

constexpr int kScreenW = 2560;
constexpr int kScreenH = 1600;
constexpr int kShotW = 1280;
constexpr int kShotH = 800;
constexpr int kQuality = 75;

using qor::bench::TempDir;

void Fill(Image& img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = std::max(0, y0); y < std::min(img.Height, y1); ++y) {
    uint8_t* row = img.Pix.data() + static_cast<size_t>(y) * img.Stride();
    for (int x = std::max(0, x0); x < std::min(img.Width, x1); ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

// A desktop-like picture: a top bar, a darker side panel, an editor pane of
// glyph-sized marks in lines and a grainy photo-like gradient panel, so that
// neither the codecs nor the hash see a trivially compressible image.
Image Screenshot() {
  Image img(kScreenW, kScreenH);
  std::mt19937 rng(20240501);
  // Light vertical gradient background.
  for (int y = 0; y < kScreenH; ++y) {
    auto v = static_cast<uint8_t>(235 - 20 * y / kScreenH);
    Fill(img, 0, y, kScreenW, y + 1, v, v, static_cast<uint8_t>(v + 8));
  }
  Fill(img, 0, 0, kScreenW, 56, 36, 38, 44);          // top bar
  Fill(img, 0, 56, 420, kScreenH, 48, 52, 60);        // side panel
  Fill(img, 1800, 120, 2500, 900, 0, 0, 0);           // photo panel frame
  // Photo panel: two-axis colour gradient.
  for (int y = 130; y < 890; ++y) {
    for (int x = 1810; x < 2490; ++x) {
      img.Set(x, y, {static_cast<uint8_t>((x - 1810) * 255 / 680), static_cast<uint8_t>((y - 130) * 200 / 760 + 30),
                     static_cast<uint8_t>(180 - (x - 1810) * 120 / 680), 255});
    }
  }
  // Text: lines of marks 6–14 px wide, 12 px tall, words separated by gaps.
  std::uniform_int_distribution<int> glyph(6, 14), word(2, 9), gap(8, 20), colour(0, 3);
  auto text = [&](int x0, int x1, int y0, int y1, int line, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = y0; y + 12 < y1; y += line) {
      int x = x0 + (y / line % 4) * 24;  // indentation
      int end = x1 - (rng() % 600);
      while (x < end) {
        int n = word(rng);
        bool accent = colour(rng) == 0;
        for (int i = 0; i < n && x < end; ++i) {
          int w = glyph(rng);
          Fill(img, x, y, x + w - 2, y + 12, accent ? 40 : r, accent ? 110 : g, accent ? 190 : b);
          x += w;
        }
        x += gap(rng);
      }
    }
  };
  text(40, 400, 80, kScreenH, 28, 200, 204, 210);     // file list
  text(460, 1760, 90, kScreenH - 40, 22, 30, 30, 34);  // editor
  text(1810, 2490, 940, kScreenH - 40, 24, 30, 30, 34);
  text(20, kScreenW - 20, 20, 44, 24, 230, 230, 230);  // menu items
  // Grain of ±6 in the photo panel, as in a picture; a screen has no noise
  // elsewhere, and noise over everything would triple the PNG.
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 130; y < 890; ++y) {
    uint8_t* row = img.Pix.data() + static_cast<size_t>(y) * img.Stride();
    for (int x = 1810; x < 2490; ++x) {
      for (int c = 0; c < 3; ++c) row[x * 4 + c] = static_cast<uint8_t>(std::clamp(row[x * 4 + c] + noise(rng), 0, 255));
    }
  }
  return img;
}

// Made once per process.
struct Inputs {
  Image screen;
  std::string png;
  Image scaled;
  std::string jpeg;

  Inputs() : screen(Screenshot()) {
    auto p = qor::imaging::EncodePNG(screen);
    auto s = qor::imaging::Resize(screen, kShotW, kShotH);
    if (!p || !s) std::abort();
    png = std::move(*p);
    scaled = std::move(*s);
    auto j = qor::imaging::EncodeJPEG(scaled, kQuality);
    if (!j) std::abort();
    jpeg = std::move(*j);
  }
};

const Inputs& In() {
  static Inputs in;
  return in;
}

// A vault with encryption on, its key made before the measurement starts.
struct VaultDir {
  TempDir dir;
  std::unique_ptr<qor::screenshots::Vault> vault;
  int n = 0;

  VaultDir() {
    vault = std::make_unique<qor::screenshots::Vault>(dir.Join("screenshots.key"), [] { return true; });
    if (!vault->Seal("warm-up")) std::abort();
  }
  // A new name each time, as every tick has its own; the written files are
  // removed every 256 writes, outside the measured time, so that the folder
  // stays small. (Replacing existing files instead costs about three times
  // as much on ext4 and would not be a tick.)
  std::string Next(benchmark::State& state) {
    if (n > 0 && n % 256 == 0) {
      state.PauseTiming();
      std::error_code ec;
      for (int i = n - 256; i < n; ++i) std::filesystem::remove(dir.Join(std::to_string(i) + ".jpg"), ec);
      state.ResumeTiming();
    }
    return dir.Join(std::to_string(n++) + ".jpg");
  }
};

void BM_DecodePNG(benchmark::State& state) {
  const auto& in = In();
  for (auto _ : state) {
    auto img = qor::imaging::Decode(in.png);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->Pix.data());
  }
  state.counters["png_bytes"] = static_cast<double>(in.png.size());
}
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond);

void BM_Resize(benchmark::State& state) {
  const auto& in = In();
  for (auto _ : state) {
    auto img = qor::imaging::Resize(in.screen, kShotW, kShotH);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->Pix.data());
  }
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG(benchmark::State& state) {
  const auto& in = In();
  for (auto _ : state) {
    auto jpeg = qor::imaging::EncodeJPEG(in.scaled, kQuality);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(in.jpeg.size());
}
BENCHMARK(BM_EncodeJPEG)->Unit(benchmark::kMillisecond);

// Decoding the JPEG is part of the hash, as the pipeline hashes stored bytes.
void BM_PHash(benchmark::State& state) {
  const auto& in = In();
  for (auto _ : state) {
    auto h = qor::screenshots::PHash(in.jpeg);
    if (!h) {
      state.SkipWithError(h.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*h);
  }
}
BENCHMARK(BM_PHash)->Unit(benchmark::kMillisecond);

// The AES-GCM part of the vault alone, without the file system.
void BM_VaultSeal(benchmark::State& state) {
  const auto& in = In();
  VaultDir v;
  for (auto _ : state) {
    auto sealed = v.vault->Seal(in.jpeg);
    if (!sealed) {
      state.SkipWithError(sealed.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(sealed->data());
  }
}
BENCHMARK(BM_VaultSeal)->Unit(benchmark::kMillisecond);

// Seal, temporary file, fsync, rename, fsync of the folder.
void BM_VaultWriteFile(benchmark::State& state) {
  const auto& in = In();
  VaultDir v;
  for (auto _ : state) {
    auto st = v.vault->WriteFile(v.Next(state), in.jpeg);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_VaultWriteFile)->Unit(benchmark::kMillisecond);

void BM_Tick(benchmark::State& state) {
  const auto& in = In();
  VaultDir v;
  for (auto _ : state) {
    auto img = qor::imaging::Decode(in.png);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    auto scaled = qor::imaging::Resize(*img, kShotW, kShotH);
    if (!scaled) {
      state.SkipWithError(scaled.error().Message().c_str());
      return;
    }
    auto jpeg = qor::imaging::EncodeJPEG(*scaled, kQuality);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().Message().c_str());
      return;
    }
    auto h = qor::screenshots::PHash(*jpeg);
    if (!h) {
      state.SkipWithError(h.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*h);
    auto st = v.vault->WriteFile(v.Next(state), *jpeg);
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// One tick of the window connector on a 2560 × 1600 screen: the PNG the GNOME
// backend hands over decoded, scaled to 1280 × 800, encoded as JPEG at
// quality 75, hashed, then sealed and written through the vault. Each step
// alone, then the whole chain.
#include "bench/bench_util.hpp"
#include <benchmark/benchmark.h>
#include <png.h>
#include <stb_image_resize.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "internal/imaging/imaging.hpp"
#include "internal/imaging/test_picture.hpp"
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

// Made once per process.
struct Inputs {
  Image screen;
  std::string png;
  Image scaled;
  std::string jpeg;

  Inputs() : screen(qor::imaging::sample::DesktopPicture(kScreenW, kScreenH)) {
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

// The same file through libpng, as every PNG was decoded before our own reader.
void BM_DecodePNGLibpng(benchmark::State& state) {
  const auto& in = In();
  for (auto _ : state) {
    auto img = qor::imaging::internal::DecodePNGWithLibpng(in.png);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->Pix.data());
  }
}
BENCHMARK(BM_DecodePNGLibpng)->Unit(benchmark::kMillisecond);

void AppendBytes(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// The screen with every row Paeth-filtered, written by libpng: the slowest
// filter to undo, one pixel after the other.
const std::string& PaethPNG() {
  static const std::string file = [] {
    const Image& img = In().screen;
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, &out, AppendBytes, nullptr);
    png_set_filter(png, 0, PNG_FILTER_PAETH);
    png_set_IHDR(png, info, img.Width, img.Height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < img.Height; ++y) {
      png_write_row(png, const_cast<png_bytep>(img.Pix.data() + static_cast<size_t>(y) * img.Stride()));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
  }();
  return file;
}

template <bool kLibpng>
void DecodeAllPaeth(benchmark::State& state) {
  const std::string& png = PaethPNG();
  for (auto _ : state) {
    auto img = kLibpng ? qor::imaging::internal::DecodePNGWithLibpng(png) : qor::imaging::Decode(png);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->Pix.data());
  }
}
void BM_DecodePNGAllPaeth(benchmark::State& state) { DecodeAllPaeth<false>(state); }
BENCHMARK(BM_DecodePNGAllPaeth)->Unit(benchmark::kMillisecond);
void BM_DecodePNGAllPaethLibpng(benchmark::State& state) { DecodeAllPaeth<true>(state); }
BENCHMARK(BM_DecodePNGAllPaethLibpng)->Unit(benchmark::kMillisecond);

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

// The scaler used before our own, called as it was, for the figures side by side.
Image ReferenceResize(const Image& img, int w, int h) {
  Image out(w, h);
  if (stbir_resize_uint8_generic(img.Pix.data(), img.Width, img.Height, static_cast<int>(img.Stride()),
                                 out.Pix.data(), w, h, static_cast<int>(out.Stride()), 4, 3, 0, STBIR_EDGE_CLAMP,
                                 STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr) != 1) {
    std::abort();
  }
  return out;
}

void BM_ResizeBefore(benchmark::State& state) {
  const auto& in = In();
  for (auto _ : state) {
    Image img = ReferenceResize(in.screen, kShotW, kShotH);
    benchmark::DoNotOptimize(img.Pix.data());
  }
}
BENCHMARK(BM_ResizeBefore)->Unit(benchmark::kMillisecond);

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

// The whole chain; "before" decodes through libpng and scales with the
// former scaler, as the tick did before, for the figures side by side.
template <bool kBefore>
void Tick(benchmark::State& state) {
  const auto& in = In();
  VaultDir v;
  for (auto _ : state) {
    auto img = kBefore ? qor::imaging::internal::DecodePNGWithLibpng(in.png) : qor::imaging::Decode(in.png);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    auto scaled = kBefore ? qor::Result<Image>(ReferenceResize(*img, kShotW, kShotH))
                          : qor::imaging::Resize(*img, kShotW, kShotH);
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
void BM_Tick(benchmark::State& state) { Tick<false>(state); }
BENCHMARK(BM_Tick)->Unit(benchmark::kMillisecond);
void BM_TickBefore(benchmark::State& state) { Tick<true>(state); }
BENCHMARK(BM_TickBefore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

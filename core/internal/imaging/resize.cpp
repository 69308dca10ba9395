// Separable Catmull-Rom scaling. Each output pixel is a weighted sum of the
// source pixels under the kernel (support 2, stretched by the reduction when
// scaling down), with the weights of each output normalised to one and the
// samples beyond an edge taken from the edge pixel. Colours are weighted by
// alpha, so transparent pixels do not bleed into their neighbours.
//
// Rows are filtered horizontally as they are needed and kept in a small ring,
// then combined vertically a whole row at a time; both passes run over rows,
// four channels in one vector, so they vectorise at -O2 without hints.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "internal/imaging/imaging.hpp"

// The two inner loops have a second build for x86-64-v3 (AVX2, FMA),
// taken where the processor has it.
#if defined(__x86_64__) && defined(__GNUC__)
#define QOR_WIDE 1
#else
#define QOR_WIDE 0
#endif

namespace qor::imaging {

namespace {

using V4 = float __attribute__((vector_size(16)));
// Two pixels, in the wide loops only (never stored: its alignment is not
// the allocator's).
using V8 = float __attribute__((vector_size(32)));
using I4 = int32_t __attribute__((vector_size(16)));
using U8x4 = uint8_t __attribute__((vector_size(4)));

// Added to every alpha so a fully transparent pixel keeps its colour through
// premultiplication (colour × alpha / alpha), as the reference scaler does.
constexpr float kAlphaEpsilon = 1.0f / (1 << 20) / (1 << 20) / (1 << 20) / (1 << 20);

double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return 1 - x * x * (2.5 - 1.5 * x);
  if (x < 2) return 2 - x * (4 + x * (0.5 * x - 2.5));
  return 0;
}

// Who reads an axis: the vertical pass reads weights alone, each
// horizontal loop one vector form of them.
enum class AxisUse { kVertical, kNarrow, kWide };

// The weights of one axis for one pair of sizes.
struct Axis {
  int in = 0, out = 0;
  AxisUse use = AxisUse::kVertical;
  int taps = 0;              // weights kept per output (the widest window)
  std::vector<int> first;    // first source index of each output
  std::vector<int> count;    // weights used by each output (<= taps)
  std::vector<float> weights;  // out × taps, row i for output i, zero-padded
  // Only for its use, as the cache keeps axes after the capture: the vector
  // forms of a screen's axes were half a megabyte of a resting tracker.
  std::vector<V4> splat;       // kNarrow: the same weights, each in all four lanes
  std::vector<float> pairs;    // kWide: the same, two taps in eight: w[k] ×4, w[k+1] ×4
};

std::shared_ptr<const Axis> MakeAxis(int in, int out, AxisUse use) {
  auto a = std::make_shared<Axis>();
  a->in = in;
  a->out = out;
  a->use = use;
  // The scale is a float, as in the reference, so the sample positions agree.
  const float scale = static_cast<float>(out) / static_cast<float>(in);
  const bool up = scale > 1;
  // Radius in source pixels and the factor from source distance to kernel units.
  const double radius = up ? 2.0 : 2.0 / scale;
  const double unit = up ? 1.0 : scale;

  std::vector<double> folded(static_cast<size_t>(in));
  std::vector<std::pair<int, std::vector<double>>> rows(static_cast<size_t>(out));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) / static_cast<double>(scale);  // in source coordinates
    const int lo = static_cast<int>(std::floor(centre - radius - 0.5)) - 1;
    const int hi = static_cast<int>(std::ceil(centre + radius - 0.5)) + 1;
    int first = in, last = -1;
    double total = 0;
    std::vector<double> w;
    // Edge samples fold into the edge pixel; track the touched range.
    for (int j = lo; j <= hi; ++j) {
      const double k = CatmullRom(((j + 0.5) - centre) * unit);
      if (k == 0) continue;
      const int s = std::clamp(j, 0, in - 1);
      if (first > last) {
        first = last = s;
        w.assign(1, 0);
      }
      while (s > last) {
        w.push_back(0);
        ++last;
      }
      while (s < first) {  // cannot happen with j rising, kept for safety
        w.insert(w.begin(), 0);
        --first;
      }
      w[static_cast<size_t>(s - first)] += k;
      total += k;
    }
    if (first > last) {  // no weight at all: nearest pixel
      first = last = std::clamp(static_cast<int>(centre), 0, in - 1);
      w.assign(1, 1);
      total = 1;
    }
    for (double& v : w) v /= total;
    a->taps = std::max(a->taps, last - first + 1);
    rows[static_cast<size_t>(i)] = {first, std::move(w)};
  }
  a->first.resize(static_cast<size_t>(out));
  a->count.resize(static_cast<size_t>(out));
  a->weights.assign(static_cast<size_t>(out) * static_cast<size_t>(a->taps), 0.0f);
  for (int i = 0; i < out; ++i) {
    const auto& [first, w] = rows[static_cast<size_t>(i)];
    a->first[static_cast<size_t>(i)] = first;
    a->count[static_cast<size_t>(i)] = static_cast<int>(w.size());
    float* dst = &a->weights[static_cast<size_t>(i) * static_cast<size_t>(a->taps)];
    for (size_t k = 0; k < w.size(); ++k) dst[k] = static_cast<float>(w[k]);
  }
  if (use == AxisUse::kNarrow) {
    a->splat.resize(a->weights.size());
    for (size_t k = 0; k < a->weights.size(); ++k) {
      const float v = a->weights[k];
      a->splat[k] = V4{v, v, v, v};
    }
  }
  if (use != AxisUse::kWide) return a;
  // Taps in pairs: an odd count gets one zero weight more.
  const size_t half = (static_cast<size_t>(a->taps) + 1) / 2;
  a->pairs.assign(static_cast<size_t>(out) * half * 8, 0.0f);
  for (int i = 0; i < out; ++i) {
    const float* w = &a->weights[static_cast<size_t>(i) * static_cast<size_t>(a->taps)];
    float* dst = &a->pairs[static_cast<size_t>(i) * half * 8];
    for (size_t k = 0; k < static_cast<size_t>(a->taps); ++k) {
      for (size_t l = 0; l < 4; ++l) dst[(k / 2) * 8 + (k % 2) * 4 + l] = w[k];
    }
  }
  return a;
}

// The weights for a size pair, made once: a tracker scales every capture of
// one screen between the same two sizes.
std::shared_ptr<const Axis> CachedAxis(int in, int out, AxisUse use) {
  constexpr size_t kKeep = 8;
  static std::mutex mu;
  static auto* cache = new std::vector<std::shared_ptr<const Axis>>();  // most recent first
  {
    std::lock_guard g(mu);
    for (size_t i = 0; i < cache->size(); ++i) {
      auto a = (*cache)[i];
      if (a->in == in && a->out == out && a->use == use) {
        std::rotate(cache->begin(), cache->begin() + static_cast<ptrdiff_t>(i),
                    cache->begin() + static_cast<ptrdiff_t>(i) + 1);
        return a;
      }
    }
  }
  auto a = MakeAxis(in, out, use);
  std::lock_guard g(mu);
  cache->insert(cache->begin(), a);
  if (cache->size() > kKeep) cache->pop_back();
  return a;
}

// One source row as vectors: colours 0–255 times alpha (0–1, plus epsilon),
// alpha in the last lane. An opaque row is taken as it is (its alpha lane is
// never read).
void LoadRow(const uint8_t* p, int width, bool opaque, V4* dst) {
  if (opaque) {
    for (int x = 0; x < width; ++x, p += 4) {
#if defined(__SSE2__)
      int32_t b;
      std::memcpy(&b, p, sizeof b);
      const __m128i zero = _mm_setzero_si128();
      const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(b), zero), zero);
      dst[x] = reinterpret_cast<V4>(_mm_cvtepi32_ps(wide));
#else
      U8x4 b;
      std::memcpy(&b, p, sizeof b);
      dst[x] = __builtin_convertvector(__builtin_convertvector(b, I4), V4);
#endif
    }
    return;
  }
  for (int x = 0; x < width; ++x, p += 4) {
    const float a = static_cast<float>(p[3]) / 255.0f + kAlphaEpsilon;
    dst[x] = V4{static_cast<float>(p[0]) * a, static_cast<float>(p[1]) * a,
                static_cast<float>(p[2]) * a, a};
  }
}

// Every output of a row takes the axis' full number of taps; the padding
// weights are zero and the source row has room for them past its end.
void Horizontal(const Axis& ax, const V4* src, V4* dst) {
  const V4* w = ax.splat.data();
  const size_t taps = static_cast<size_t>(ax.taps);
  for (int x = 0; x < ax.out; ++x, w += taps) {
    const V4* s = src + ax.first[static_cast<size_t>(x)];
    V4 acc = s[0] * w[0];
    for (size_t k = 1; k < taps; ++k) acc += s[k] * w[k];
    dst[x] = acc;
  }
}

// A pixel at a time over all rows of the window: the sum stays in a
// register instead of going through memory once per row.
void Vertical(const V4* const* rows, const float* w, size_t count, size_t n, V4* dst) {
  for (size_t x = 0; x < n; ++x) {
    V4 a = rows[0][x] * w[0];
    for (size_t k = 1; k < count; ++k) a += rows[k][x] * w[k];
    dst[x] = a;
  }
}

#if QOR_WIDE
// The same two loops with 32-byte vectors, for processors that have them:
// two taps of a pixel, or two pixels of a row, in one vector.
#define QOR_LOAD8(dst, p) std::memcpy(&(dst), (p), sizeof(V8))

__attribute__((target("arch=x86-64-v3"))) void HorizontalWide(const Axis& ax, const V4* src, V4* dst) {
  const float* w = ax.pairs.data();
  const size_t half = (static_cast<size_t>(ax.taps) + 1) / 2;
  for (int x = 0; x < ax.out; ++x, w += half * 8) {
    const V4* s = src + ax.first[static_cast<size_t>(x)];
    V8 v, wk, acc;
    QOR_LOAD8(v, s);
    QOR_LOAD8(wk, w);
    acc = v * wk;
    for (size_t k = 1; k < half; ++k) {
      QOR_LOAD8(v, s + 2 * k);
      QOR_LOAD8(wk, w + 8 * k);
      acc += v * wk;
    }
    dst[x] = V4{acc[0], acc[1], acc[2], acc[3]} + V4{acc[4], acc[5], acc[6], acc[7]};
  }
}

__attribute__((target("arch=x86-64-v3"))) void VerticalWide(const V4* const* rows, const float* w, size_t count,
                                                            size_t n, V4* dst) {
  size_t x = 0;
  for (; x + 2 <= n; x += 2) {
    V8 v, a;
    QOR_LOAD8(v, rows[0] + x);
    a = v * w[0];
    for (size_t k = 1; k < count; ++k) {
      QOR_LOAD8(v, rows[k] + x);
      a += v * w[k];
    }
    std::memcpy(dst + x, &a, sizeof a);
  }
  for (; x < n; ++x) {
    V4 a = rows[0][x] * w[0];
    for (size_t k = 1; k < count; ++k) a += rows[k][x] * w[k];
    dst[x] = a;
  }
}
#undef QOR_LOAD8

std::atomic<bool> narrow_only{false};

bool Wide() {
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return wide && !narrow_only.load(std::memory_order_relaxed);
}
#endif

// Rounded and clamped to 0–255 per lane.
I4 Bytes(V4 v) {
  const V4 zero = {0, 0, 0, 0}, top = {255, 255, 255, 255};
  v = v < zero ? zero : v;
  v = v > top ? top : v;
  return __builtin_convertvector(v + 0.5f, I4);
}

void StoreRow(const V4* src, int width, bool opaque, uint8_t* p) {
  for (int x = 0; x < width; ++x, p += 4) {
    V4 v = src[x];
    if (!opaque) {
      const float a = v[3];
      v *= a != 0 ? 1.0f / a : 0.0f;
      v[3] = a * 255.0f;
    }
    U8x4 b = __builtin_convertvector(Bytes(v), U8x4);
    if (opaque) b[3] = 255;
    std::memcpy(p, &b, sizeof b);
  }
}

#if QOR_WIDE
// The opaque row's two ends of the scaler, two pixels a step; the same
// arithmetic as LoadRow and StoreRow, so the same bytes. (Written with the
// intrinsics: GCC 12 takes the byte conversions of vector types apart.)
__attribute__((target("arch=x86-64-v3"))) void LoadOpaqueRowWide(const uint8_t* p, int width, V4* dst) {
  int x = 0;
  for (; x + 2 <= width; x += 2) {
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * x))));
    _mm256_storeu_ps(reinterpret_cast<float*>(dst + x), v);
  }
  if (x < width) LoadRow(p + 4 * x, width - x, true, dst + x);
}

__attribute__((target("arch=x86-64-v3"))) void StoreOpaqueRowWide(const V4* src, int width, uint8_t* p) {
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255), half = _mm256_set1_ps(0.5f);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  int x = 0;
  for (; x + 2 <= width; x += 2) {
    __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(src + x));
    // As Bytes: below zero to zero, above 255 to 255, then + 0.5 and cut.
    v = _mm256_blendv_ps(v, zero, _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
    v = _mm256_blendv_ps(v, top, _mm256_cmp_ps(v, top, _CMP_GT_OQ));
    const __m256i i = _mm256_cvttps_epi32(_mm256_add_ps(v, half));
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 4 * x), _mm_or_si128(_mm_packus_epi16(w, w), opaque));
  }
  if (x < width) StoreRow(src + x, width - x, true, p + 4 * x);
}
#endif

}  // namespace

namespace internal {
void ScaleWithNarrowLoops(bool on) {
#if QOR_WIDE
  narrow_only.store(on, std::memory_order_relaxed);
#else
  (void)on;
#endif
}
}  // namespace internal

Result<Image> Resize(const Image& img, int width, int height) {
  if (img.Empty()) return Fail("resize: empty image");
  if (width <= 0 || height <= 0) return Fail(Errorf("resize: invalid size {}x{}", width, height));
  if (int64_t{width} * height > kMaxPixels) {
    return Fail(Errorf("resize: size {}x{} is too large", width, height));
  }
#if QOR_WIDE
  const bool wide = Wide();
#else
  const bool wide = false;
#endif
  const auto hx = CachedAxis(img.Width, width, wide ? AxisUse::kWide : AxisUse::kNarrow);
  const auto vy = CachedAxis(img.Height, height, AxisUse::kVertical);
  const bool opaque = internal::Opaque(img);

  // Ring of horizontally filtered rows, enough for the widest vertical window.
  const size_t ring_rows = static_cast<size_t>(vy->taps);
  std::vector<V4> line(static_cast<size_t>(img.Width) + static_cast<size_t>(hx->taps) + 1);
  std::vector<V4> ring(ring_rows * static_cast<size_t>(width));
  std::vector<int> held(ring_rows, -1);  // the source row in each ring slot
  std::vector<V4> acc(static_cast<size_t>(width));
  auto row = [&](int y) -> const V4* {
    const size_t slot = static_cast<size_t>(y) % ring_rows;
    V4* dst = &ring[slot * static_cast<size_t>(width)];
    if (held[slot] != y) {
      const uint8_t* src = img.Pix.data() + static_cast<size_t>(y) * img.Stride();
#if QOR_WIDE
      if (wide) {
        if (opaque) {
          LoadOpaqueRowWide(src, img.Width, line.data());
        } else {
          LoadRow(src, img.Width, opaque, line.data());
        }
        HorizontalWide(*hx, line.data(), dst);
      } else {
        LoadRow(src, img.Width, opaque, line.data());
        Horizontal(*hx, line.data(), dst);
      }
#else
      LoadRow(src, img.Width, opaque, line.data());
      Horizontal(*hx, line.data(), dst);
#endif
      held[slot] = y;
    }
    return dst;
  };

  Image out = Image::Unfilled(width, height);
  const size_t n = static_cast<size_t>(width);
  std::vector<const V4*> rows(ring_rows);
  for (int y = 0; y < height; ++y) {
    const int first = vy->first[static_cast<size_t>(y)];
    const size_t count = static_cast<size_t>(vy->count[static_cast<size_t>(y)]);
    const float* w = &vy->weights[static_cast<size_t>(y) * ring_rows];
    for (size_t k = 0; k < count; ++k) rows[k] = row(first + static_cast<int>(k));
    uint8_t* dst = out.Pix.data() + static_cast<size_t>(y) * out.Stride();
#if QOR_WIDE
    if (wide) {
      VerticalWide(rows.data(), w, count, n, acc.data());
      if (opaque) {
        StoreOpaqueRowWide(acc.data(), width, dst);
      } else {
        StoreRow(acc.data(), width, opaque, dst);
      }
    } else {
      Vertical(rows.data(), w, count, n, acc.data());
      StoreRow(acc.data(), width, opaque, dst);
    }
#else
    Vertical(rows.data(), w, count, n, acc.data());
    StoreRow(acc.data(), width, opaque, dst);
#endif
  }
  return out;
}

}  // namespace qor::imaging

#include "internal/screenshots/phash.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

namespace qor::screenshots {

namespace {

constexpr int kSide = 32;
constexpr int kFreqs = 8;

using CosTable = std::array<std::array<double, kSide>, kFreqs>;

// cos(((2n + 1)·k)·π/64) for frequency k and sample n, made once.
const CosTable kCos = [] {
  CosTable t{};
  for (int k = 0; k < kFreqs; ++k) {
    for (int n = 0; n < kSide; ++n) {
      t[k][n] = std::cos(static_cast<double>((2 * n + 1) * k) * std::numbers::pi * (1.0 / 64));
    }
  }
  return t;
}();

// A channel as a 16-bit premultiplied value, as a premultiplied colour model
// gives it: the colour composited over black.
inline double Channel16(uint8_t c, uint8_t a) {
  return static_cast<double>((static_cast<uint32_t>(c) * 0x101 * a) / 0xff);
}

}  // namespace

Thumbnail MakeThumbnail(const imaging::Image& img) {
  Thumbnail cells{};
  const int64_t w = img.Empty() ? 0 : img.Width;
  const int64_t h = img.Empty() ? 0 : img.Height;
  if (w == 0 || h == 0) return cells;

  std::array<std::array<int64_t, kSide>, kSide> counts{};
  std::vector<int> col_of(static_cast<size_t>(w));
  for (int64_t x = 0; x < w; ++x) col_of[static_cast<size_t>(x)] = static_cast<int>(x * kSide / w);
  // Opaque pixels (nearly all of a screenshot) take their weighted channels
  // from tables: the same products, without the per-pixel conversions.
  static const auto kWeighted = [] {
    std::array<std::array<double, 256>, 3> t{};
    for (unsigned c = 0; c < 256; ++c) {
      const double v = Channel16(static_cast<uint8_t>(c), 255);
      t[0][c] = 0.299 * v;
      t[1][c] = 0.587 * v;
      t[2][c] = 0.114 * v;
    }
    return t;
  }();
  const auto& [wr, wg, wb] = kWeighted;
  for (int64_t y = 0; y < h; ++y) {
    const auto row = static_cast<int>(y * kSide / h);
    auto& sums = cells[row];
    auto& n = counts[row];
    const uint8_t* p = img.Pix.data() + static_cast<size_t>(y) * img.Stride();
    // One cell's run of pixels at a time, its sum held in a register; the
    // additions keep their order, so the sums are exactly the per-pixel ones.
    for (int64_t x = 0; x < w;) {
      const int col = col_of[static_cast<size_t>(x)];
      double sum = sums[col];
      const int64_t start = x;
      for (; x < w && col_of[static_cast<size_t>(x)] == col; ++x, p += 4) {
        if (p[3] == 255) {
          sum += ((wr[p[0]] + wg[p[1]]) + wb[p[2]]) / 257;
        } else {
          const double r = Channel16(p[0], p[3]);
          const double g = Channel16(p[1], p[3]);
          const double b = Channel16(p[2], p[3]);
          sum += ((0.299 * r + 0.587 * g) + 0.114 * b) / 257;
        }
      }
      sums[col] = sum;
      n[col] += x - start;
    }
  }
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      if (counts[r][c] > 0) cells[r][c] /= static_cast<double>(counts[r][c]);
    }
  }
  // Cells left empty copy the (always filled) cell of the pixel they map to.
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      if (counts[r][c] > 0) continue;
      const int64_t y0 = std::min(h - 1, r * h / kSide);
      const int64_t x0 = std::min(w - 1, c * w / kSide);
      cells[r][c] = cells[y0 * kSide / h][x0 * kSide / w];
    }
  }
  return cells;
}

uint64_t PHashImage(const imaging::Image& img) {
  const Thumbnail t = MakeThumbnail(img);

  // Row transform: 32 rows × 8 horizontal frequencies.
  std::array<std::array<double, kFreqs>, kSide> rows{};
  for (int r = 0; r < kSide; ++r) {
    for (int k = 0; k < kFreqs; ++k) {
      double sum = 0;
      for (int n = 0; n < kSide; ++n) sum += kCos[k][n] * t[r][n];
      rows[r][k] = sum;
    }
  }
  // Column transform: plain DCT-II sums, no scale factors, DC kept.
  std::array<double, kFreqs * kFreqs> coeffs{};
  for (int u = 0; u < kFreqs; ++u) {
    for (int v = 0; v < kFreqs; ++v) {
      double sum = 0;
      for (int m = 0; m < kSide; ++m) sum += kCos[u][m] * rows[m][v];
      coeffs[u * kFreqs + v] = sum;
    }
  }

  auto sorted = coeffs;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[31] + sorted[32]) / 2;
  uint64_t hash = 0;
  for (size_t i = 0; i < coeffs.size(); ++i) {
    if (coeffs[i] > median) hash |= uint64_t{1} << i;
  }
  return hash;
}

Result<uint64_t> PHash(std::string_view data) {
  auto img = imaging::Decode(data);
  if (!img) return Fail(Wrap(img.error(), "decode screenshot"));
  return PHashImage(*img);
}

int Distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

}  // namespace qor::screenshots

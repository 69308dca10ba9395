#include "internal/screenshots/phash.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qor::screenshots {
namespace {

using imaging::Image;
using imaging::Pixel;

// R follows x, G follows y, B wraps diagonally: enough structure that every
// frequency of the hash matters.
Image Gradient(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.Set(x, y, Pixel{static_cast<uint8_t>(x * 255 / (w - 1)),
                          static_cast<uint8_t>(y * 255 / (h - 1)),
                          static_cast<uint8_t>((x + 2 * y) % 256), 255});
  return img;
}

Image Filled(int w, int h, Pixel p) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.Set(x, y, p);
  return img;
}

double Grey(Pixel p) { return 0.299 * p.R + 0.587 * p.G + 0.114 * p.B; }

TEST(PHash, GoldenValuesForSyntheticGradients) {
  // Fixed values: if they change, every hash already remembered for a window
  // stops matching its next screenshot.
  struct Case {
    int w, h;
    uint64_t want;
  } cases[] = {
      {256, 160, 0x943fb427bca9d241},
      {33, 47, 0xfcf2965cbe781401},
      {10, 5, 0xc955eb15ca55c0d5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(PHashImage(Gradient(c.w, c.h)), c.want);
  }
}

TEST(PHash, BlackEmptyAndTransparentImagesHashToZero) {
  EXPECT_EQ(PHashImage(Filled(64, 40, Pixel{0, 0, 0, 255})), 0u);
  EXPECT_EQ(PHashImage(Image()), 0u);
  // Alpha composites over black, so an invisible white picture is black.
  EXPECT_EQ(PHashImage(Filled(20, 20, Pixel{255, 255, 255, 0})), 0u);
}

TEST(PHash, FromEncodedBytes) {
  Image img = Gradient(320, 200);
  const uint64_t want = PHashImage(img);

  auto png = imaging::EncodePNG(img);
  ASSERT_TRUE(png.has_value());
  auto from_png = PHash(*png);
  ASSERT_TRUE(from_png.has_value()) << from_png.error().Message();
  EXPECT_EQ(*from_png, want);
  auto again = PHash(*png);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Distance(*from_png, *again), 0);

  // A JPEG of the same picture lands within the de-duplication threshold.
  auto jpg = imaging::EncodeJPEG(img, 75);
  ASSERT_TRUE(jpg.has_value());
  auto from_jpg = PHash(*jpg);
  ASSERT_TRUE(from_jpg.has_value()) << from_jpg.error().Message();
  EXPECT_LE(Distance(*from_jpg, want), 3);

  auto bad = PHash("not an image");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "decode screenshot: image: unknown format");
  auto cut = PHash(png->substr(0, png->size() / 2));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Message().starts_with("decode screenshot: png: "));
}

TEST(PHash, DifferentPicturesAreFarApart) {
  Image a = Gradient(128, 80);
  Image b(128, 80);  // the same gradient mirrored left to right
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 128; ++x) b.Set(x, y, a.At(127 - x, y));
  EXPECT_GT(Distance(PHashImage(a), PHashImage(b)), 3);
}

TEST(Thumbnail, AveragesAreasRatherThanSampling) {
  // A one-pixel checkerboard of black and white: every 2 × 2 cell averages
  // to half grey; sampling a single pixel would give 0 or 255.
  Image img(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const uint8_t v = (x + y) % 2 ? 255 : 0;
      img.Set(x, y, Pixel{v, v, v, 255});
    }
  Thumbnail t = MakeThumbnail(img);
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c) ASSERT_NEAR(t[r][c], 127.5, 1e-9) << r << "," << c;
}

TEST(Thumbnail, SmallImagesFillEmptyCellsFromTheirPixel) {
  // 10 × 5: each pixel lands in a cell of its own, and every other cell
  // copies the cell of the pixel it maps to.
  Image img = Gradient(10, 5);
  Thumbnail t = MakeThumbnail(img);
  std::array<std::array<int, 32>, 32> own{};  // 1 + index of the pixel in the cell
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 10; ++x) own[y * 32 / 5][x * 32 / 10] = 1 + y * 10 + x;
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      int x = c * 10 / 32, y = r * 5 / 32;
      if (own[r][c] != 0) x = (own[r][c] - 1) % 10, y = (own[r][c] - 1) / 10;
      ASSERT_NEAR(t[r][c], Grey(img.At(x, y)), 1e-9) << r << "," << c;
    }
  }
  EXPECT_NE(PHashImage(img), 0u);
}

TEST(Distance, CountsDifferingBits) {
  struct Case {
    uint64_t a, b;
    int want;
  } cases[] = {
      {0, 0, 0},
      {0, ~uint64_t{0}, 64},
      {0b1011, 0b0001, 2},
      {uint64_t{1} << 63, 0, 1},
      {0x943fb427bca9d241, 0x943fb427bca9d241, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Distance(c.a, c.b), c.want);
    EXPECT_EQ(Distance(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace qor::screenshots

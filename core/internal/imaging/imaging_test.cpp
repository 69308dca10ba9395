#include "internal/imaging/imaging.hpp"

#include <gtest/gtest.h>
#include <stb_image_resize.h>

#include <cstdlib>
#include <string>

#include "internal/imaging/test_picture.hpp"

namespace qor::imaging {
namespace {

// A deterministic picture with varied colours and alpha.
Image Pattern(int w, int h, bool with_alpha) {
  Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.Set(x, y,
              Pixel{static_cast<uint8_t>(x * 7 + y * 3), static_cast<uint8_t>(y * 11 + 5),
                    static_cast<uint8_t>((x ^ y) * 13),
                    static_cast<uint8_t>(with_alpha ? (x * 31 + y * 17) % 256 : 255)});
    }
  }
  return img;
}

// A smooth opaque gradient, which JPEG keeps closely.
Image Gradient(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.Set(x, y, Pixel{static_cast<uint8_t>(x * 255 / std::max(1, w - 1)),
                          static_cast<uint8_t>(y * 255 / std::max(1, h - 1)), 128, 255});
    }
  }
  return img;
}

Image Filled(int w, int h, Pixel p) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.Set(x, y, p);
  return img;
}

double MeanAbsDiffRGB(const Image& a, const Image& b) {
  double sum = 0;
  for (size_t i = 0; i < a.Pix.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a.Pix[i]) - int(b.Pix[i]));
  }
  return sum / (a.Pix.size() * 3.0 / 4.0);
}

uint32_t Crc32(std::string_view s) {
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : s) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

void PutBE32(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}

TEST(PNG, RoundTripIsExactIncludingAlpha) {
  for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {37, 19}, {200, 1}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Image src = Pattern(w, h, /*with_alpha=*/true);
    auto png = EncodePNG(src);
    ASSERT_TRUE(png.has_value()) << png.error().Message();
    auto back = Decode(*png);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Width, w);
    EXPECT_EQ(back->Height, h);
    EXPECT_EQ(back->Pix, src.Pix);
  }
}

TEST(JPEG, RoundTripKeepsSizeAndColoursAndQualityMatters) {
  Image src = Gradient(97, 61);
  auto hi = EncodeJPEG(src, 95);
  auto lo = EncodeJPEG(src, 5);
  ASSERT_TRUE(hi.has_value()) << hi.error().Message();
  ASSERT_TRUE(lo.has_value());
  EXPECT_LT(lo->size(), hi->size());
  auto back = Decode(*hi);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Width, 97);
  EXPECT_EQ(back->Height, 61);
  EXPECT_LT(MeanAbsDiffRGB(src, *back), 3.0);
  for (size_t i = 3; i < back->Pix.size(); i += 4) ASSERT_EQ(back->Pix[i], 255);
  // Out-of-range qualities are clamped, not refused.
  EXPECT_TRUE(EncodeJPEG(src, 0).has_value());
  EXPECT_TRUE(EncodeJPEG(src, 1000).has_value());
}

TEST(JPEG, AlphaIsCompositedOverBlack) {
  struct Case {
    uint8_t alpha;
    int want;  // the grey level expected back
  } cases[] = {{255, 255}, {0, 0}, {128, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.alpha));
    auto jpg = EncodeJPEG(Filled(16, 16, Pixel{255, 255, 255, c.alpha}), 95);
    ASSERT_TRUE(jpg.has_value());
    auto back = DecodeJPEG(*jpg);
    ASSERT_TRUE(back.has_value());
    Pixel p = back->At(8, 8);
    EXPECT_NEAR(p.R, c.want, 2);
    EXPECT_NEAR(p.G, c.want, 2);
    EXPECT_NEAR(p.B, c.want, 2);
  }
}

TEST(Decode, RefusesWhatIsNotAnImage) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty", "", "image: unknown format"},
      {"text", "hello, world", "image: unknown format"},
      {"gif", "GIF89a\x01\x00\x01\x00", "image: unknown format"},
      {"jpeg magic only", "\xff\xd8", "jpeg: "},
      {"png magic only", "\x89PNG\r\n\x1a\n", "png: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = Decode(c.bytes);
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(img.error().Message().starts_with(c.want)) << img.error().Message();
  }
  EXPECT_FALSE(EncodeJPEG(Image(), 75).has_value());
  EXPECT_FALSE(EncodePNG(Image()).has_value());
}

// Every truncation and a run of corrupted copies of valid files must fail
// cleanly (the sanitizers catch any overrun inside the codecs' callers).
TEST(Decode, TruncatedAndCorruptedFilesFailWithoutCrashing) {
  Image src = Pattern(40, 30, /*with_alpha=*/true);
  auto png = EncodePNG(src);
  auto jpg = EncodeJPEG(src, 80);
  ASSERT_TRUE(png.has_value() && jpg.has_value());
  for (const std::string* file : {&*png, &*jpg}) {
    for (size_t n = 0; n < file->size(); ++n) {
      auto img = Decode(file->substr(0, n));
      if (!img.has_value()) continue;
      // A PNG whose pixel data is whole but whose closing IEND chunk (the last
      // 12 bytes) is cut off still gives the complete picture.
      ASSERT_TRUE(file == &*png && n >= file->size() - 12)
          << "prefix of " << n << " of " << file->size() << " bytes decoded";
      EXPECT_EQ(img->Pix, src.Pix);
    }
    uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
      std::string bad = *file;
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245u + 12345u;
        const size_t at = 8 + (seed >> 8) % (bad.size() - 8);
        bad[at] = static_cast<char>(seed >> 3);
      }
      auto img = Decode(bad);  // may decode or fail, never crash
      if (img.has_value()) {
        EXPECT_EQ(img->Pix.size(), size_t(img->Width) * img->Height * 4);
      }
    }
  }
}

TEST(Decode, RefusesForgedHugeSizesBeforeAllocating) {
  Image src = Gradient(8, 8);
  // JPEG: the frame header (SOF0, FF C0) holds height then width.
  auto jpg = EncodeJPEG(src, 80);
  ASSERT_TRUE(jpg.has_value());
  size_t sof = jpg->find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  for (auto [w, h] : {std::pair{65000, 65000}, {0, 8}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    std::string forged = *jpg;
    forged[sof + 5] = char(h >> 8);
    forged[sof + 6] = char(h);
    forged[sof + 7] = char(w >> 8);
    forged[sof + 8] = char(w);
    auto img = Decode(forged);
    ASSERT_FALSE(img.has_value());
  }
  // PNG: IHDR right after the signature, with its CRC fixed up so only our
  // own size limit stands in the way.
  auto png = EncodePNG(src);
  ASSERT_TRUE(png.has_value());
  std::string forged = *png;
  PutBE32(forged, 16, 30000);
  PutBE32(forged, 20, 30000);
  PutBE32(forged, 29, Crc32(std::string_view(forged).substr(12, 17)));
  auto img = Decode(forged);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), "png: image of 30000x30000 is too large");
}

TEST(Resize, GivesTheAskedSizes) {
  struct Case {
    int w, h, to_w, to_h;
  } cases[] = {{2560, 1600, 1280, 800}, {1000, 3000, 426, 1280}, {5000, 2, 1280, 1},
               {2, 2, 5, 7},            {1, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.to_w << "x" << c.to_h);
    auto out = Resize(Gradient(c.w, c.h), c.to_w, c.to_h);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(out->Width, c.to_w);
    EXPECT_EQ(out->Height, c.to_h);
    EXPECT_EQ(out->Pix.size(), size_t(c.to_w) * c.to_h * 4);
  }
}

TEST(Resize, KeepsFlatColourAndDoesNotBleedTransparentPixels) {
  // Left half opaque red, right half fully transparent green: after
  // scaling, no visible pixel may turn green.
  Image src(64, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x)
      src.Set(x, y, x < 32 ? Pixel{255, 0, 0, 255} : Pixel{0, 255, 0, 0});
  auto out = Resize(src, 20, 10);
  ASSERT_TRUE(out.has_value());
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) {
      Pixel p = out->At(x, y);
      if (p.A > 8) {
        EXPECT_GE(p.R, 250) << x << "," << y;
        EXPECT_LE(p.G, 4) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(out->At(0, 5), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(out->At(19, 5).A, 0);

  auto flat = Resize(Filled(33, 17, Pixel{10, 200, 90, 255}), 100, 3);
  ASSERT_TRUE(flat.has_value());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 100; ++x) ASSERT_EQ(flat->At(x, y), (Pixel{10, 200, 90, 255}));
}

// The scaler the tracker used before its own, called as it was: straight
// alpha in channel 3, edge pixels repeated, no colour-space conversion.
Image ReferenceResize(const Image& img, int w, int h) {
  Image out(w, h);
  int ok = stbir_resize_uint8_generic(img.Pix.data(), img.Width, img.Height, static_cast<int>(img.Stride()),
                                      out.Pix.data(), w, h, static_cast<int>(out.Stride()), 4, 3, 0,
                                      STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
  EXPECT_EQ(ok, 1);
  return out;
}

// Every channel of every pixel within ±2 of the reference, on the screen
// sizes the window connector scales (down to 1280 on the longer side) and on
// odd shapes: upscaling, one-pixel results, steep ratios, partial alpha.
TEST(Resize, MatchesTheReferenceScaler) {
  struct Case {
    const char* name;
    Image src;
    int to_w, to_h;
  } cases[] = {
      {"desktop 2560x1600", sample::DesktopPicture(), 1280, 800},
      {"desktop 1000x3000", sample::DesktopPicture(1000, 3000), 426, 1280},
      {"desktop 5000x2", sample::DesktopPicture(5000, 2), 1280, 1},
      {"desktop 1920x1080", sample::DesktopPicture(1920, 1080), 1280, 720},
      {"pattern with alpha", Pattern(640, 400, true), 311, 170},
      {"pattern opaque, odd ratio", Pattern(997, 13, false), 1280, 5},
      {"upscale with alpha", Pattern(7, 5, true), 23, 41},
      {"upscale 2x2", Gradient(2, 2), 5, 7},
      {"same size", Pattern(40, 30, true), 40, 30},
      // Both axes scale 300 to 150: each direction keeps weights of its own form.
      {"square", Pattern(300, 300, false), 150, 150},
      {"to one pixel", Pattern(300, 200, true), 1, 1},
  };
  for (bool narrow : {false, true}) {
    internal::ScaleWithNarrowLoops(narrow);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (narrow ? ", 16-byte loops" : ""));
      auto got = Resize(c.src, c.to_w, c.to_h);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      Image want = ReferenceResize(c.src, c.to_w, c.to_h);
      int worst = 0;
      size_t worst_at = 0;
      for (size_t i = 0; i < want.Pix.size(); ++i) {
        int d = std::abs(int(got->Pix[i]) - int(want.Pix[i]));
        if (d > worst) worst = d, worst_at = i;
      }
      EXPECT_LE(worst, 2) << "pixel " << worst_at / 4 % c.to_w << "," << worst_at / 4 / c.to_w << " channel "
                          << worst_at % 4 << ": " << int(got->Pix[worst_at]) << " vs " << int(want.Pix[worst_at]);
    }
  }
  internal::ScaleWithNarrowLoops(false);
}

// The weights are kept per size pair: a second image of the same size, and
// one of a size in between, must each get their own correct result.
TEST(Resize, ReusedWeightsFitEachSizePair) {
  const Image a = Pattern(300, 200, false), b = Pattern(301, 200, false);
  for (int round = 0; round < 2; ++round) {
    for (const Image* src : {&a, &b}) {
      auto got = Resize(*src, 150, 100);
      ASSERT_TRUE(got.has_value());
      Image want = ReferenceResize(*src, 150, 100);
      for (size_t i = 0; i < want.Pix.size(); ++i) {
        ASSERT_LE(std::abs(int(got->Pix[i]) - int(want.Pix[i])), 2) << "width " << src->Width << " byte " << i;
      }
    }
  }
}

TEST(Resize, RefusesBadSizes) {
  EXPECT_FALSE(Resize(Image(), 10, 10).has_value());
  EXPECT_FALSE(Resize(Gradient(4, 4), 0, 10).has_value());
  EXPECT_FALSE(Resize(Gradient(4, 4), 10, -1).has_value());
  EXPECT_FALSE(Resize(Gradient(4, 4), 1 << 20, 1 << 20).has_value());
}

}  // namespace
}  // namespace qor::imaging

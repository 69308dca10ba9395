// Our reader of the common PNG against libpng: the same pixels for every
// file it takes, every other file left to libpng, damaged files refused
// without reading past a buffer (the sanitizers watch), and a stream that
// inflates beyond the header's size stopped at that size.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/imaging/imaging.hpp"

namespace qor::imaging {
namespace {

using Extra = std::function<void(png_structp, png_infop)>;

struct Format {
  int colour = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  int filters = PNG_ALL_FILTERS;
  bool interlaced = false;
  size_t idat_size = 8192;  // libpng's buffer, so the size of each IDAT chunk
  Extra extra;              // more chunks, set on the info before it is written
};

int Channels(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Samples that make the filters meet their edge cases: runs of equal values
// (Paeth's ties), 0 and 255 side by side (sums that wrap), and noise.
std::vector<uint8_t> Samples(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint8_t picks[] = {0, 1, 127, 128, 254, 255};
  std::vector<uint8_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t r = rng();
    if (i > 0 && r % 4 == 0) {
      s[i] = s[i - 1];
    } else if (r % 4 == 1) {
      s[i] = picks[(r >> 8) % 6];
    } else {
      s[i] = static_cast<uint8_t>(r >> 16);
    }
  }
  return s;
}

void Append(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// A PNG written by libpng's own writer, with the filters and chunks asked for.
std::string WritePNG(int w, int h, const Format& f, uint32_t seed = 1) {
  const size_t row = size_t(w) * Channels(f.colour) * (f.depth / 8);
  const std::vector<uint8_t> pixels = Samples(row * h, seed);
  std::vector<png_bytep> rows(h);
  for (int y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(pixels.data() + row * y);
  std::vector<png_color> palette(256);
  for (int i = 0; i < 256; ++i) palette[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test file";
    return "";
  }
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_compression_buffer_size(png, f.idat_size);
  png_set_filter(png, 0, f.filters);
  png_set_IHDR(png, info, w, h, f.depth, f.colour,
               f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (f.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), 256);
  if (f.extra) f.extra(png, info);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The filter types a file's rows use, read from its inflated data.
std::set<int> FilterTypes(const std::string& file, int w, int h, int channels) {
  std::string stream;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t n = uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 |
                       uint32_t(uint8_t(file[at + 2])) << 8 | uint8_t(file[at + 3]);
    if (file.compare(at + 4, 4, "IDAT") == 0) stream += file.substr(at + 8, n);
    at += n + 12;
  }
  const size_t stride = size_t(w) * channels + 1;
  std::string raw(stride * h, '\0');
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const auto r =
      libdeflate_zlib_decompress(d, stream.data(), stream.size(), raw.data(), raw.size(), nullptr);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
  std::set<int> types;
  for (int y = 0; y < h; ++y) types.insert(uint8_t(raw[stride * y]));
  return types;
}

void PutBE32(std::string& s, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) s[at + k] = char(v >> (24 - 8 * k));
}

std::string Chunk(std::string_view type, std::string_view data) {
  std::string c(4, '\0');
  PutBE32(c, 0, uint32_t(data.size()));
  c.append(type).append(data);
  std::string crc(4, '\0');
  PutBE32(crc, 0, libdeflate_crc32(0, c.data() + 4, c.size() - 4));
  return c + crc;
}

std::string Zlib(std::string_view raw) {
  libdeflate_compressor* z = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_zlib_compress_bound(z, raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(z, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(z);
  return out;
}

// A file put together chunk by chunk: IHDR of w × h 8-bit RGBA, then IDAT
// holding the given zlib stream, then IEND.
std::string Assemble(uint32_t w, uint32_t h, std::string_view stream) {
  std::string ihdr(13, '\0');
  PutBE32(ihdr, 0, w);
  PutBE32(ihdr, 4, h);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", stream) +
         Chunk("IEND", "");
}

// The rows of a w × h RGBA picture as a stream holds them: each the given
// filter type, then its bytes.
std::string Rows(int w, int h, char filter) {
  std::string raw;
  const std::vector<uint8_t> s = Samples(size_t(w) * h * 4, 7);
  for (int y = 0; y < h; ++y) {
    raw += filter;
    raw.append(reinterpret_cast<const char*>(s.data()) + size_t(w) * 4 * y, size_t(w) * 4);
  }
  return raw;
}

TEST(CommonPNG, DecodesEveryFilterAndShapeExactlyAsLibpng) {
  struct Filter {
    const char* name;
    int flags;
    int type;  // the type the rows of a file larger than 1 × 1 then use
  } filters[] = {{"none", PNG_FILTER_NONE, 0},   {"sub", PNG_FILTER_SUB, 1},
                 {"up", PNG_FILTER_UP, 2},       {"average", PNG_FILTER_AVG, 3},
                 {"paeth", PNG_FILTER_PAETH, 4}, {"adaptive", PNG_ALL_FILTERS, -1}};
  struct Shape {
    int w, h;
  } shapes[] = {{1, 1}, {2, 2}, {3, 2}, {37, 19}, {257, 5}, {5, 300}};
  for (bool narrow : {false, true}) {
    internal::DecodeWithNarrowLoops(narrow);
    for (int colour : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
      for (const auto& f : filters) {
        for (const auto& s : shapes) {
          SCOPED_TRACE(testing::Message()
                       << (colour == PNG_COLOR_TYPE_RGB ? "RGB " : "RGBA ") << f.name << " " << s.w
                       << "x" << s.h << (narrow ? ", loops for any processor" : ""));
          // Small IDAT chunks, so the stream spans many.
          const std::string file =
              WritePNG(s.w, s.h, {.colour = colour, .filters = f.flags, .idat_size = 97},
                       uint32_t(s.w * 1000 + s.h));
          if (f.type >= 0 && s.w > 1 && s.h > 1) {
            // The file really uses the filter under test (its first row may
            // take another where the row above would be all zeros).
            EXPECT_TRUE(FilterTypes(file, s.w, s.h, Channels(colour)).contains(f.type));
          }
          auto want = internal::DecodePNGWithLibpng(file);
          ASSERT_TRUE(want.has_value()) << want.error().Message();
          auto got = internal::DecodeCommonPNG(file);
          ASSERT_TRUE(got.has_value()) << "left to libpng";
          ASSERT_TRUE(got->has_value()) << got->error().Message();
          EXPECT_EQ((*got)->Width, s.w);
          EXPECT_EQ((*got)->Height, s.h);
          EXPECT_EQ((*got)->Pix, want->Pix);
        }
      }
    }
  }
  internal::DecodeWithNarrowLoops(false);
}

// Chunks that say something about the picture without changing the pixels
// libpng gives: the reader takes the file and matches libpng.
TEST(CommonPNG, TakesFilesWithChunksThatLeaveThePixels) {
  png_color_16 grey{0, 100, 100, 100, 100};
  png_color_8 bits{5, 5, 5, 0, 5};
  png_text text{PNG_TEXT_COMPRESSION_NONE,
                const_cast<char*>("Software"),
                const_cast<char*>("qor"),
                3,
                0,
                nullptr,
                nullptr};
  struct Case {
    const char* name;
    Extra extra;
  } cases[] = {
      {"sRGB", [](png_structp p, png_infop i) { png_set_sRGB(p, i, PNG_sRGB_INTENT_PERCEPTUAL); }},
      {"gAMA of sRGB", [](png_structp p, png_infop i) { png_set_gAMA_fixed(p, i, 45455); }},
      {"sRGB, gAMA and cHRM",
       [](png_structp p, png_infop i) { png_set_sRGB_gAMA_and_cHRM(p, i, 0); }},
      {"pHYs and tEXt",
       [&](png_structp p, png_infop i) {
         png_set_pHYs(p, i, 3780, 3780, PNG_RESOLUTION_METER);
         png_set_text(p, i, &text, 1);
       }},
      {"sBIT", [&](png_structp p, png_infop i) { png_set_sBIT(p, i, &bits); }},
      {"bKGD", [&](png_structp p, png_infop i) { png_set_bKGD(p, i, &grey); }},
  };
  for (int colour : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.name << (colour == PNG_COLOR_TYPE_RGB ? " RGB" : " RGBA"));
      const std::string file = WritePNG(31, 17, {.colour = colour, .extra = c.extra});
      auto want = internal::DecodePNGWithLibpng(file);
      ASSERT_TRUE(want.has_value()) << want.error().Message();
      auto got = internal::DecodeCommonPNG(file);
      ASSERT_TRUE(got.has_value() && got->has_value()) << "left to libpng";
      EXPECT_EQ((*got)->Pix, want->Pix);
    }
  }
}

// Every other kind of PNG still decodes, through libpng, as before.
TEST(CommonPNG, LeavesEveryOtherFileToLibpng) {
  png_color_16 key{0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Format format;
  } cases[] = {
      {"grey", {.colour = PNG_COLOR_TYPE_GRAY}},
      {"grey and alpha", {.colour = PNG_COLOR_TYPE_GRAY_ALPHA}},
      {"palette", {.colour = PNG_COLOR_TYPE_PALETTE}},
      {"16-bit RGBA", {.depth = 16}},
      {"16-bit RGB", {.colour = PNG_COLOR_TYPE_RGB, .depth = 16}},
      {"interlaced RGBA", {.interlaced = true}},
      {"interlaced RGB", {.colour = PNG_COLOR_TYPE_RGB, .interlaced = true}},
      {"RGB with a transparent colour",
       {.colour = PNG_COLOR_TYPE_RGB,
        .extra = [&](png_structp p, png_infop i) { png_set_tRNS(p, i, nullptr, 0, &key); }}},
      {"linear gamma",
       {.extra = [](png_structp p, png_infop i) { png_set_gAMA_fixed(p, i, 100000); }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = WritePNG(23, 9, c.format);
    EXPECT_FALSE(internal::DecodeCommonPNG(file).has_value());
    auto want = internal::DecodePNGWithLibpng(file);
    ASSERT_TRUE(want.has_value()) << want.error().Message();
    auto got = DecodePNG(file);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Pix, want->Pix);
  }
}

// Damaged copies of files the reader takes: each is refused with libpng's
// clear error, as before, and our reader alone never gives an image for it.
TEST(CommonPNG, RefusesDamagedFiles) {
  const int w = 20, h = 12;
  const std::string good = Assemble(w, h, Zlib(Rows(w, h, 4)));
  ASSERT_TRUE(internal::DecodeCommonPNG(good).has_value());
  const size_t idat = 8 + 25;                // the IDAT chunk's length field
  const size_t idat_end = good.size() - 12;  // where IEND begins
  std::string raw_short = Rows(w, h, 4);
  raw_short.resize(raw_short.size() - 1);
  std::string raw_bad_filter = Rows(w, h, 1);
  raw_bad_filter[size_t(w) * 4 + 1] = 5;  // row 1
  std::string bad_adler = Zlib(Rows(w, h, 4));
  bad_adler.back() ^= 1;
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"IHDR CRC",
       [&] {
         std::string f = good;
         f[8 + 8 + 12] ^= 1;
         return f;
       }()},
      {"IDAT CRC",
       [&] {
         std::string f = good;
         f[idat_end - 1] ^= 1;
         return f;
       }()},
      {"IDAT longer than the file",
       [&] {
         std::string f = good;
         PutBE32(f, idat, 1 << 20);
         return f;
       }()},
      {"cut inside IDAT", good.substr(0, idat + 40)},
      {"cut before IDAT", good.substr(0, idat)},
      {"stream cut short", Assemble(w, h, Zlib(Rows(w, h, 4)).substr(0, 30))},
      {"stream one byte short of the rows", Assemble(w, h, Zlib(raw_short))},
      {"no IDAT", std::string(good, 0, idat) + Chunk("IEND", "")},
      {"unknown filter type", Assemble(w, h, Zlib(raw_bad_filter))},
      {"width times height beyond any buffer",
       Assemble(0x7fffffff, 0x7fffffff, Zlib(Rows(w, h, 0)))},
      {"zero width", Assemble(0, h, Zlib(Rows(w, h, 0)))},
      {"wider than libpng allows", Assemble(2000000, 1, Zlib(std::string(8000001, '\0')))},
      {"unknown critical chunk", std::string(good, 0, idat) + Chunk("QoRx", "x") +
                                     std::string(good, idat, std::string::npos)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = internal::DecodeCommonPNG(c.file);
    EXPECT_FALSE(ours.has_value() && ours->has_value()) << "decoded";
    auto img = DecodePNG(c.file);
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(img.error().Message().starts_with("png: ")) << img.error().Message();
  }
  // Only the Adler-32 checksum wrong: libpng decides, as before.
  const std::string adler = Assemble(w, h, bad_adler);
  EXPECT_FALSE(internal::DecodeCommonPNG(adler).has_value());
  auto want = internal::DecodePNGWithLibpng(adler), got = DecodePNG(adler);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got.has_value()) {
    EXPECT_EQ(got->Pix, want->Pix);
  }
}

// Every prefix of an RGB file (the RGBA ones are cut in imaging_test): only
// one whose image data is whole decodes, to the whole picture.
TEST(CommonPNG, CutOffRGBFilesFailOrGiveTheWholePicture) {
  const std::string file = WritePNG(13, 7, {.colour = PNG_COLOR_TYPE_RGB, .idat_size = 64});
  auto whole = DecodePNG(file);
  ASSERT_TRUE(whole.has_value());
  for (size_t n = 0; n < file.size(); ++n) {
    auto img = DecodePNG(file.substr(0, n));
    if (img.has_value()) {
      EXPECT_EQ(img->Pix, whole->Pix) << n;
    }
  }
}

// A small file whose stream inflates to 16 MB more than the header's 64 × 64
// pixels: refused at that size (libpng inflates all of it and decodes).
TEST(CommonPNG, StopsAStreamLongerThanTheHeaderSays) {
  std::string raw = Rows(64, 64, 0);
  raw.append(size_t{16} << 20, '\0');
  const std::string file = Assemble(64, 64, Zlib(raw));
  ASSERT_LT(file.size(), size_t{100} << 10);
  auto img = DecodePNG(file);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), "png: image data beyond the 64x64 of its header");
  // Data after the end of the stream is ignored, as libpng does.
  std::string trailing = Zlib(Rows(64, 64, 0));
  trailing += "trailing bytes";
  auto ok = DecodePNG(Assemble(64, 64, trailing));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Pix, internal::DecodePNGWithLibpng(Assemble(64, 64, trailing))->Pix);
}

}  // namespace
}  // namespace qor::imaging

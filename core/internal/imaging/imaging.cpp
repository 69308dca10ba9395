/*
 * Holds images as straight RGBA bytes in memory and converts them to and from JPEG and PNG. Decode
 * picks a decoder from the leading bytes. JPEG goes through the TurboJPEG API. PNG first tries
 * internal::DecodeCommonPNG and falls back to libpng's simplified API. Both decoders check the
 * header's size against kMaxPixels before allocating an Unfilled image, which the codec then
 * writes in full. EncodeJPEG uses internal::Opaque to decide whether alpha must first be
 * composited over black; EncodePNG keeps alpha. Every failure comes back as a Result error
 * prefixed with the format's name.
 */
#include "internal/imaging/imaging.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qor::imaging {

namespace {

constexpr std::string_view kJPEGMagic = "\xff\xd8";
constexpr std::string_view kPNGMagic = "\x89PNG\r\n\x1a\n";

struct TjDeleter {
  void operator()(void* h) const {
    if (h != nullptr) tjDestroy(h);
  }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Reads the message the library keeps in the handle, so it must be called while the handle still
// exists, before the TjHandle goes out of scope.
Error TjError(void* handle, std::string_view what) {
  return Errorf("jpeg: {}: {}", what, tjGetErrorStr2(handle));
}

// Multiplies in 64 bits so two int sides cannot overflow; for example 30000 × 30000 = 900,000,000,
// which exceeds 1 << 27 = 134,217,728 and is refused.
bool TooLarge(int64_t w, int64_t h) { return w * h > kMaxPixels; }

// Straight alpha to colour over black: c·a/255, rounded.
uint8_t OverBlack(uint8_t c, uint8_t a) {
  // Adding 127 before the division rounds to nearest; for example c = 255, a = 128 gives (32640 +
  // 127) / 255 = 128.
  return static_cast<uint8_t>((static_cast<unsigned>(c) * a + 127) / 255);
}

}  // namespace

// The AND of all pixels, a row at a time, so the inner loop vectorises and
// a transparent pixel ends the scan within a row.
bool internal::Opaque(const Image& img) {
  const size_t w = static_cast<size_t>(img.Width);
  uint32_t alpha = 0;
  // The mask is built through memcpy so the 0xff lands on the fourth byte in memory, which is
  // alpha on either byte order.
  std::memcpy(&alpha, "\0\0\0\xff", 4);
  for (int y = 0; y < img.Height; ++y) {
    const uint8_t* row = img.Pix.data() + static_cast<size_t>(y) * img.Stride();
    uint32_t all = ~uint32_t{0};
    for (size_t x = 0; x < w; ++x) {
      uint32_t px;
      std::memcpy(&px, row + 4 * x, sizeof px);
      all &= px;
    }
    // A row containing any alpha below 255 clears at least one bit of the mask in the AND, so one
    // such pixel makes the whole image non-opaque.
    if ((all & alpha) != alpha) return false;
  }
  return true;
}

Image::Image(int width, int height) {
  if (width <= 0 || height <= 0) return;
  Width = width;
  Height = height;
  Pix.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
}

Image Image::Unfilled(int width, int height) {
  Image img;
  if (width <= 0 || height <= 0) return img;
  img.Width = width;
  img.Height = height;
  img.Pix.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  return img;
}

Pixel Image::At(int x, int y) const {
  // Pixels are stored row-major with no padding; in a 10-pixel-wide image, (3, 2) starts at byte 2
  // × 40 + 3 × 4 = 92.
  const uint8_t* p = &Pix[static_cast<size_t>(y) * Stride() + static_cast<size_t>(x) * 4];
  return Pixel{p[0], p[1], p[2], p[3]};
}

void Image::Set(int x, int y, Pixel px) {
  uint8_t* p = &Pix[static_cast<size_t>(y) * Stride() + static_cast<size_t>(x) * 4];
  p[0] = px.R;
  p[1] = px.G;
  p[2] = px.B;
  p[3] = px.A;
}

Result<Image> Decode(std::string_view data) {
  if (data.starts_with(kJPEGMagic)) return DecodeJPEG(data);
  if (data.starts_with(kPNGMagic)) return DecodePNG(data);
  return Fail("image: unknown format");
}

Result<Image> DecodeJPEG(std::string_view data) {
  if (data.empty()) return Fail("jpeg: empty input");
  TjHandle h(tjInitDecompress());
  if (!h) return Fail("jpeg: cannot make a decompressor");
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  const auto size = static_cast<unsigned long>(data.size());
  int w = 0, ht = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), src, size, &w, &ht, &subsamp, &colorspace) != 0) {
    return Fail(TjError(h.get(), "read header"));
  }
  // The library accepts a header with a zero dimension; we never do.
  if (w <= 0 || ht <= 0) return Fail(Errorf("jpeg: invalid size {}x{}", w, ht));
  if (TooLarge(w, ht)) return Fail(Errorf("jpeg: image of {}x{} is too large", w, ht));
  // The size check above runs before this allocation, so a forged header is refused without
  // reserving memory.
  Image img = Image::Unfilled(w, ht);
  // Warnings (truncated or corrupt data) count as errors: a half-grey picture
  // must not pass as a screenshot. The scan limit stops progressive-scan bombs.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  // The pitch is the image's Stride, so the decoder writes RGBA rows straight into Pix and no copy
  // is needed.
  if (tjDecompress2(h.get(), src, size, img.Pix.data(), w, static_cast<int>(img.Stride()), ht,
                    TJPF_RGBA, flags) != 0) {
    return Fail(TjError(h.get(), "decode"));
  }
  return img;
}

Result<Image> DecodePNG(std::string_view data) {
  // An engaged result is returned even when it holds an error, so libpng never sees a stream that
  // inflates past its header's size.
  if (auto img = internal::DecodeCommonPNG(data)) return std::move(*img);
  return internal::DecodePNGWithLibpng(data);
}

Result<Image> internal::DecodePNGWithLibpng(std::string_view data) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, data.data(), data.size()) == 0) {
    // The message lives inside the png struct, so it is copied into the Error before
    // png_image_free runs.
    Error err = Errorf("png: {}", png.message);
    png_image_free(&png);
    return Fail(err);
  }
  const int64_t w = png.width, ht = png.height;
  // Image stores its sides as int, so sides above INT32_MAX are refused here, together with empty
  // and oversized images.
  if (w <= 0 || ht <= 0 || w > INT32_MAX || ht > INT32_MAX || TooLarge(w, ht)) {
    Error err = Errorf("png: image of {}x{} is too large", w, ht);
    png_image_free(&png);
    return Fail(err);
  }
  // 8-bit RGBA from the simplified API is sRGB with straight alpha.
  png.format = PNG_FORMAT_RGBA;
  Image img = Image::Unfilled(static_cast<int>(w), static_cast<int>(ht));
  if (png_image_finish_read(&png, nullptr, img.Pix.data(), static_cast<png_int_32>(img.Stride()),
                            nullptr) == 0) {
    Error err = Errorf("png: {}", png.message);
    png_image_free(&png);
    return Fail(err);
  }
  png_image_free(&png);
  return img;
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.Empty()) return Fail("jpeg: cannot encode an empty image");
  quality = std::clamp(quality, 1, 100);
  // An opaque image (a screenshot) is its own composite over black: the
  // encoder reads it as it is and skips the fourth byte.
  const unsigned char* pixels = img.Pix.data();
  int pitch = static_cast<int>(img.Stride());
  int format = TJPF_RGBX;
  std::vector<uint8_t, NoInitAllocator<uint8_t>> rgb;
  if (!internal::Opaque(img)) {
    // The composited copy is packed three bytes per pixel, which is why the pitch becomes Width ×
    // 3 and the format plain RGB.
    rgb.resize(static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height) * 3);
    for (size_t i = 0, j = 0; i < img.Pix.size(); i += 4, j += 3) {
      const uint8_t a = img.Pix[i + 3];
      rgb[j] = OverBlack(img.Pix[i], a);
      rgb[j + 1] = OverBlack(img.Pix[i + 1], a);
      rgb[j + 2] = OverBlack(img.Pix[i + 2], a);
    }
    pixels = rgb.data();
    pitch = img.Width * 3;
    format = TJPF_RGB;
  }
  TjHandle h(tjInitCompress());
  if (!h) return Fail("jpeg: cannot make a compressor");
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(h.get(), pixels, img.Width, pitch, img.Height, format, &out, &out_size, TJSAMP_420,
                  quality, 0) != 0) {
    Error err = TjError(h.get(), "encode");
    tjFree(out);
    return Fail(err);
  }
  // The encoded bytes are copied into the string, and the library's own buffer is released right
  // after.
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  tjFree(out);
  return bytes;
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.Empty()) return Fail("png: cannot encode an empty image");
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.Width);
  png.height = static_cast<png_uint_32>(img.Height);
  png.format = PNG_FORMAT_RGBA;
  const auto stride = static_cast<png_int_32>(img.Stride());
  png_alloc_size_t size = 0;
  // First pass measures, second writes.
  if (png_image_write_to_memory(&png, nullptr, &size, 0, img.Pix.data(), stride, nullptr) == 0) {
    Error err = Errorf("png: {}", png.message);
    png_image_free(&png);
    return Fail(err);
  }
  // The first call set size to the required length, so this buffer fits the second write; the
  // resize below trims it to the length the second call reports.
  std::string bytes(size, '\0');
  if (png_image_write_to_memory(&png, bytes.data(), &size, 0, img.Pix.data(), stride, nullptr) ==
      0) {
    Error err = Errorf("png: {}", png.message);
    png_image_free(&png);
    return Fail(err);
  }
  png_image_free(&png);
  bytes.resize(size);
  return bytes;
}

}  // namespace qor::imaging

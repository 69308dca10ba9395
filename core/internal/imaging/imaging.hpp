// Images in memory and the codecs the tracker needs: JPEG and PNG decoding
// (recognised by content), JPEG and PNG encoding, Catmull-Rom scaling.
//
// Alpha: an Image holds straight (not premultiplied) 8-bit RGBA as the
// decoders give it. Everything that drops the alpha channel (the JPEG
// encoder, the perceptual hash) sees the colours composited over black, which
// is what a premultiplied colour model yields. PNG keeps alpha as it is, and
// scaling weights colours by alpha so transparent pixels do not bleed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace qor::imaging {

// Images larger than this many pixels are refused by the decoders, so a
// forged header cannot make us allocate gigabytes.
inline constexpr int64_t kMaxPixels = int64_t{1} << 27;

struct Pixel {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Pixel&) const = default;
};

// An allocator that leaves new bytes as they come: a decoder or the scaler
// writes every byte anyway, and zeroing 16 MB first costs milliseconds.
template <typename T>
struct NoInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <typename U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct Image {
  int Width = 0;
  int Height = 0;
  // Width × Height × 4 bytes, rows top to bottom, R G B A per pixel.
  std::vector<uint8_t, NoInitAllocator<uint8_t>> Pix;

  Image() = default;
  // A transparent black image of the given size (0 × 0 when either is <= 0).
  Image(int width, int height);
  // An image of the given size whose bytes are left for the caller to write
  // (both sizes must be positive).
  static Image Unfilled(int width, int height);

  bool Empty() const { return Width <= 0 || Height <= 0; }
  size_t Stride() const { return static_cast<size_t>(Width) * 4; }
  Pixel At(int x, int y) const;
  void Set(int x, int y, Pixel p);
};

// Decodes JPEG or PNG, told apart by their first bytes; anything else fails
// with "image: unknown format".
Result<Image> Decode(std::string_view data);
Result<Image> DecodeJPEG(std::string_view data);
Result<Image> DecodePNG(std::string_view data);

// Baseline JPEG, 4:2:0 chroma; quality is clamped to 1..100.
Result<std::string> EncodeJPEG(const Image& img, int quality);
// 8-bit RGBA PNG.
Result<std::string> EncodePNG(const Image& img);

// The image scaled to width × height with the Catmull-Rom kernel over the
// whole source; both sizes must be positive.
Result<Image> Resize(const Image& img, int width, int height);

namespace internal {
// Tests: scale with the 16-byte loops even where wider ones would be taken.
void ScaleWithNarrowLoops(bool on);

// Whether every alpha is 255: such an image is scaled and encoded as it is.
bool Opaque(const Image& img);

// The two PNG decoders behind DecodePNG, for tests and benchmarks. Our own
// reads the common screenshot PNG (8-bit RGB or RGBA, not interlaced, no
// chunk that changes its pixels) and gives nullopt for any other file, and
// for one it finds damaged; DecodePNG then hands it to libpng as before.
// Its own error is for image data longer than the header's size.
std::optional<Result<Image>> DecodeCommonPNG(std::string_view data);
Result<Image> DecodePNGWithLibpng(std::string_view data);
// Tests: undo the PNG filters with the loops for any processor even where
// the AVX2 ones would be taken.
void DecodeWithNarrowLoops(bool on);
}  // namespace internal

}  // namespace qor::imaging

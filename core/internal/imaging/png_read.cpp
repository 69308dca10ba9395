// Our own reader for the PNG a screenshot comes as: 8-bit RGB or RGBA, not
// interlaced, no chunk that changes its pixels. Through libpng such a file
// spent most of a capture tick in zlib's inflate and the row filters; here
// libdeflate inflates the whole stream in one call and the filters are
// undone a pixel at a time in vectors.
//
// The reader takes a file only when the result is certain to be libpng's,
// byte for byte; any other file, and any file it finds damaged, goes to
// libpng as before, which reads or refuses it exactly as it always did. The
// one refusal of its own is a stream that inflates to more than the header's
// size: its output buffer is that size, so a small file cannot make it
// inflate gigabytes.
#include <libdeflate.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/imaging/imaging.hpp"

namespace qor::imaging::internal {

namespace {

using Bytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";

constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t{uint8_t(s[0])} << 24 | uint32_t{uint8_t(s[1])} << 16 |
         uint32_t{uint8_t(s[2])} << 8 | uint32_t{uint8_t(s[3])};
}

uint32_t BE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The gamma of sRGB as a gAMA chunk holds it (1/2.2 × 100000), which libpng
// takes as needing no correction.
constexpr uint32_t kSRGBGamma = 45455;

// libpng's default limit on the width and the height.
constexpr uint32_t kLibpngMaxSide = 1000000;

struct Chunk {
  uint32_t type = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// Walks the chunks of a file; every length is checked against what is left
// before anything is read.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view file)
      : p_(reinterpret_cast<const uint8_t*>(file.data()) + kSignature.size()),
        left_(file.size() - kSignature.size()) {}

  // The next whole chunk with a sound CRC, or nullopt where the file ends
  // before it does (cut off), its length is beyond the format's range or its
  // CRC does not match.
  std::optional<Chunk> Next() {
    if (left_ < 12) return std::nullopt;
    const uint32_t size = BE32(p_);
    if (size > 0x7fffffffu || size > left_ - 12) return std::nullopt;
    Chunk c{BE32(p_ + 4), p_ + 8, size};
    p_ += size + 12;
    left_ -= size + 12;
    // The CRC covers the type and the data.
    const uint32_t crc = libdeflate_crc32(0, c.data - 4, size + 4);
    if (crc != BE32(c.data + size)) return std::nullopt;
    return c;
  }

 private:
  const uint8_t* p_;
  size_t left_;
};

struct Header {
  uint32_t width = 0, height = 0;
  int channels = 0;  // 3 for RGB, 4 for RGBA
};

std::optional<Header> ReadHeader(const Chunk& c) {
  if (c.type != Tag("IHDR") || c.size != 13) return std::nullopt;
  Header h{BE32(c.data), BE32(c.data + 4), 0};
  const uint8_t depth = c.data[8], colour = c.data[9];
  const uint8_t compression = c.data[10], filter = c.data[11], interlace = c.data[12];
  if (h.width == 0 || h.height == 0 || h.width > 0x7fffffffu || h.height > 0x7fffffffu)
    return std::nullopt;
  if (depth != 8 || compression != 0 || filter != 0 || interlace != 0) return std::nullopt;
  if (colour == 2) {
    h.channels = 3;
  } else if (colour == 6) {
    h.channels = 4;
  } else {
    return std::nullopt;
  }
  // Beyond either limit libpng refuses the file (its own limit is a million
  // pixels a side) and says why.
  if (h.width > kLibpngMaxSide || h.height > kLibpngMaxSide) return std::nullopt;
  if (int64_t{h.width} * int64_t{h.height} > kMaxPixels) return std::nullopt;
  return h;
}

// Whether a chunk before the image data leaves the pixels as they are.
// Ancillary chunks libpng does not know it skips; a critical one it does
// not know it refuses.
bool Harmless(const Chunk& c) {
  switch (c.type) {
    case Tag("sRGB"):
      return c.size == 1;
    case Tag("gAMA"):
      return c.size == 4 && BE32(c.data) == kSRGBGamma;
    case Tag("tRNS"):  // a colour key made transparent
    case Tag("iCCP"):  // a profile libpng checks, left to it
      return false;
    default:
      // Bit 5 of the first letter: lower case is ancillary.
      return (c.type & 0x20000000u) != 0;
  }
}

// Pixels as four 16-bit lanes of a vector (the upper four unused), so that
// the filters' sums and differences have room for their ninth bit.
using U8x8 = uint8_t __attribute__((vector_size(8)));
using I16x8 = int16_t __attribute__((vector_size(16)));
using U8x16 = uint8_t __attribute__((vector_size(16)));

constexpr I16x8 kLow8 = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Everything below is inlined into each of the two builds of Unfilter.
#define QOR_INLINE [[gnu::always_inline]] inline

// One pixel: four bytes, also of an RGB row, whose last pixel so reads one
// byte past it (the buffers leave room for it; lane 3 is then never kept).

QOR_INLINE I16x8 Load(const uint8_t* p) {
  U8x16 v = {};
  std::memcpy(&v, p, 4);
  // The bytes interleaved with zeros: one unpack.
  return reinterpret_cast<I16x8>(
      __builtin_shufflevector(v, U8x16{}, 0, 16, 1, 16, 2, 16, 3, 16, 4, 16, 5, 16, 6, 16, 7, 16));
}

// Four bytes out; an RGB source gets an opaque alpha.
template <int kIn>
QOR_INLINE void Store(uint8_t* p, I16x8 v) {
  U8x8 b = __builtin_convertvector(v & kLow8, U8x8);
  if constexpr (kIn == 3) b[3] = 255;
  std::memcpy(p, &b, 4);
}

QOR_INLINE I16x8 Abs(I16x8 v) { return v < 0 ? -v : v; }

// The five filters of one row: src holds the row's filtered bytes (kIn a
// pixel), up the row above as already decoded (4 bytes a pixel, zeros for
// the first), dst the row decoded.
template <int kIn>
QOR_INLINE void RowNone(const uint8_t* src, uint8_t* dst, uint32_t width) {
  if constexpr (kIn == 4) {
    std::memmove(dst, src, size_t{width} * 4);  // may overlap: see Unfilter
  } else {
    for (uint32_t x = 0; x < width; ++x) Store<kIn>(dst + 4 * x, Load(src + kIn * x));
  }
}

// Bytes, with no ninth bit to keep: one add from pixel to pixel.
template <int kIn>
QOR_INLINE void RowSub(const uint8_t* src, uint8_t* dst, uint32_t width) {
  U8x16 a = {};
  for (uint32_t x = 0; x < width; ++x) {
    U8x16 r = {};
    std::memcpy(&r, src + kIn * x, 4);
    a += r;
    U8x16 out = a;
    if constexpr (kIn == 3) out[3] = 255;
    std::memcpy(dst + 4 * x, &out, 4);
  }
}

template <int kIn>
QOR_INLINE void RowUp(const uint8_t* src, const uint8_t* up, uint8_t* dst, uint32_t width) {
  if constexpr (kIn == 4) {
    // Bytes are independent: 16 at a time.
    const size_t n = size_t{width} * 4;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      U8x16 s, u;
      std::memcpy(&s, src + i, 16);
      std::memcpy(&u, up + i, 16);
      s += u;
      std::memcpy(dst + i, &s, 16);
    }
    for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + up[i]);
  } else {
    for (uint32_t x = 0; x < width; ++x)
      Store<kIn>(dst + 4 * x, Load(src + kIn * x) + Load(up + 4 * x));
  }
}

template <int kIn>
QOR_INLINE void RowAverage(const uint8_t* src, const uint8_t* up, uint8_t* dst, uint32_t width) {
  I16x8 a = {};
  for (uint32_t x = 0; x < width; ++x) {
    a = (Load(src + kIn * x) + ((a + Load(up + 4 * x)) >> 1)) & kLow8;
    Store<kIn>(dst + 4 * x, a);
  }
}

// The Paeth predictor without branches: of left (a), up (b) and upper left
// (c), the one closest to p = a + b - c, ties going to a, then b. The
// distances |p - a| = |b - c|, |p - b| = |a - c| and |p - c| = |a - c + b - c|
// are compared as bounds on a, which need only b and c: the chain from one
// pixel to the next is then a few comparisons and two blends.
//   a wins:  |b - c| <= |a - c|          a >= c + pa     or a <= c - pa
//      and   |b - c| <= |a - c + b - c|  a >= 2c - b + pa or a <= 2c - b - pa
//   b wins over c: |a - c| <= |a + b - 2c|, so b == c, or 2a >= 3c - b where
//   b > c, or 2a <= 3c - b where b < c.
template <int kIn>
QOR_INLINE void RowPaeth(const uint8_t* src, const uint8_t* up, uint8_t* dst, uint32_t width) {
  const I16x8 lowest = ~I16x8{} << 15, highest = ~lowest;
  I16x8 a = {}, c = {};
  for (uint32_t x = 0; x < width; ++x) {
    const I16x8 b = Load(up + 4 * x), r = Load(src + kIn * x);
    const I16x8 bc = b - c;
    const I16x8 pa = Abs(bc);
    const I16x8 mirror = c - bc;  // 2c - b
    const I16x8 above1 = c + pa - 1, below1 = c - pa + 1;
    const I16x8 above2 = mirror + pa - 1, below2 = mirror - pa + 1;
    const I16x8 third = mirror + c;  // 3c - b
    const I16x8 b_above = bc > 0 ? ((third + 1) >> 1) - 1 : lowest;
    const I16x8 b_below = bc < 0 ? (third >> 1) + 1 : highest;
    // The three candidates with the row's byte added, off the chain but a's.
    const I16x8 with_b = (r + b) & kLow8, with_c = (r + c) & kLow8;
    const I16x8 with_a = (r + a) & kLow8;
    const I16x8 a_wins = ((a > above1) | (a < below1)) & ((a > above2) | (a < below2));
    const I16x8 b_wins = (a > b_above) & (a < b_below);
    a = a_wins ? with_a : (b_wins ? with_b : with_c);
    c = b;
    Store<kIn>(dst + 4 * x, a);
  }
}

// Undoes the filters of every row of raw, h rows of a filter byte and
// width × kIn bytes, into out, 4 bytes a pixel; false on a filter type the
// format does not have. RGBA may be undone in place (out == raw): each row
// lands a few bytes before where it was read, behind the reading, and the
// row above is already out of the way.
template <int kIn>
QOR_INLINE bool Unfilter(const uint8_t* raw, uint32_t width, uint32_t height, uint8_t* out) {
  const size_t in_stride = size_t{width} * kIn + 1, out_stride = size_t{width} * 4;
  const std::vector<uint8_t> zeros(out_stride, 0);
  const uint8_t* up = zeros.data();
  for (uint32_t y = 0; y < height; ++y, raw += in_stride, out += out_stride) {
    const uint8_t* src = raw + 1;
    switch (raw[0]) {
      case 0:
        RowNone<kIn>(src, out, width);
        break;
      case 1:
        RowSub<kIn>(src, out, width);
        break;
      case 2:
        RowUp<kIn>(src, up, out, width);
        break;
      case 3:
        RowAverage<kIn>(src, up, out, width);
        break;
      case 4:
        RowPaeth<kIn>(src, up, out, width);
        break;
      default:
        return false;
    }
    up = out;
  }
  return true;
}

#undef QOR_INLINE

std::atomic<bool> narrow_only{false};

// Unfilter built twice: for any processor, and for x86-64 processors with
// AVX2, whose absolute values and blends in one instruction shorten Paeth's
// chain from pixel to pixel.
bool UnfilterAny(int channels, const uint8_t* raw, uint32_t width, uint32_t height, uint8_t* out) {
  return channels == 4 ? Unfilter<4>(raw, width, height, out)
                       : Unfilter<3>(raw, width, height, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) bool UnfilterAVX2(int channels, const uint8_t* raw, uint32_t width,
                                                  uint32_t height, uint8_t* out) {
  return channels == 4 ? Unfilter<4>(raw, width, height, out)
                       : Unfilter<3>(raw, width, height, out);
}
#endif

bool UnfilterRows(int channels, const uint8_t* raw, uint32_t width, uint32_t height, uint8_t* out) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !narrow_only.load(std::memory_order_relaxed))
    return UnfilterAVX2(channels, raw, width, height, out);
#endif
  return UnfilterAny(channels, raw, width, height, out);
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

void DecodeWithNarrowLoops(bool on) { narrow_only.store(on, std::memory_order_relaxed); }

std::optional<Result<Image>> DecodeCommonPNG(std::string_view data) {
  if (!data.starts_with(kSignature)) return std::nullopt;
  ChunkReader chunks(data);
  auto first = chunks.Next();
  if (!first) return std::nullopt;
  const auto header = ReadHeader(*first);
  if (!header) return std::nullopt;

  // Up to the first IDAT, every chunk must be whole, sound and harmless.
  std::optional<Chunk> c;
  while ((c = chunks.Next()) && c->type != Tag("IDAT")) {
    if (!Harmless(*c)) return std::nullopt;
  }
  if (!c) return std::nullopt;

  // The image data: the run of IDAT chunks, up to the first chunk that is
  // not a whole, sound IDAT. What follows is never read, as libpng reads
  // nothing past the end of the stream either.
  std::vector<std::span<const uint8_t>> parts;
  size_t stream_size = 0;
  for (; c && c->type == Tag("IDAT"); c = chunks.Next()) {
    parts.emplace_back(c->data, c->size);
    stream_size += c->size;
  }
  Bytes joined;
  const uint8_t* stream = parts[0].data();
  if (parts.size() > 1) {
    joined.resize(stream_size);
    size_t at = 0;
    for (const auto& p : parts) {
      if (!p.empty()) std::memcpy(joined.data() + at, p.data(), p.size());
      at += p.size();
    }
    stream = joined.data();
  }

  const uint32_t w = header->width, h = header->height;
  const size_t raw_size = size_t{h} * (size_t{w} * static_cast<size_t>(header->channels) + 1);
  // RGBA is inflated into the image's own buffer and undone there (a buffer
  // less to fault in: 16 MB for a screen); RGB grows by a byte a pixel, so
  // it needs a buffer of its own. Both have room for the last RGB pixel's
  // four-byte load.
  Image img;
  img.Width = static_cast<int>(w);
  img.Height = static_cast<int>(h);
  Bytes rgb;
  Bytes& raw = header->channels == 4 ? img.Pix : rgb;
  raw.resize(raw_size + 4);
  std::memset(raw.data() + raw_size, 0, 4);
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return std::nullopt;
  size_t used = 0;
  switch (libdeflate_zlib_decompress_ex(inflater.get(), stream, stream_size, raw.data(), raw_size,
                                        &used, nullptr)) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return Result<Image>(Fail(Errorf("png: image data beyond the {}x{} of its header", w, h)));
    default:
      // Too short, damaged, or only its checksum wrong (which libpng may
      // let pass): libpng decides, as before.
      return std::nullopt;
  }

  if (header->channels == 3) img.Pix.resize(size_t{w} * h * 4);
  if (!UnfilterRows(header->channels, raw.data(), w, h, img.Pix.data())) return std::nullopt;
  img.Pix.resize(img.Stride() * h);  // RGBA: keeps the buffer
  return Result<Image>(std::move(img));
}

}  // namespace qor::imaging::internal

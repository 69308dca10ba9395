// The self-test: one picture classified end to end, by default a synthetic
// screenshot of a code editor that the program draws itself, so that a fresh
// installation can be tried before anything was recorded.
#include <array>
#include <mutex>

#include "internal/ai/backend.hpp"
#include "internal/ai/font.hpp"
#include "internal/imaging/imaging.hpp"

namespace qor::ai {

namespace {

// The picture is drawn at 512×320, doubled to 1024×640, then encoded as JPEG at quality 85.
constexpr int kWidth = 512;
constexpr int kHeight = 320;
constexpr int kQuality = 85;

// Takes a packed 0xRRGGBB value. Each shift moves one byte to the bottom, and the uint8_t cast
// keeps only that byte. Alpha is always opaque.
constexpr imaging::Pixel rgb(uint32_t hex) {
  return {static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8),
          static_cast<uint8_t>(hex), 255};
}

constexpr imaging::Pixel kBackground = rgb(0x1E1E1E);
constexpr imaging::Pixel kTitleBar = rgb(0x3C3C3F);
constexpr imaging::Pixel kSideBar = rgb(0x252526);
constexpr imaging::Pixel kStatusBar = rgb(0x007ACC);
constexpr imaging::Pixel kText = rgb(0xD4D4D4);
constexpr imaging::Pixel kDim = rgb(0x858585);
constexpr imaging::Pixel kKeyword = rgb(0x569CD6);
constexpr imaging::Pixel kString = rgb(0xCE9178);

// Drawn in the explorer and used in SampleTitle, so the picture and the title name the same file.
constexpr std::string_view kMainFile = "main.go";

struct CodeLine {
  std::string_view Text;
  imaging::Pixel Ink;
};

// One entry per editor row. The drawing loop in draw runs exactly 16 times, so this size and that
// bound must match.
constexpr std::array<CodeLine, 16> kCode = {{
    {"package main", kKeyword},
    {"", kText},
    {"import (", kKeyword},
    {"    \"fmt\"", kString},
    {"    \"net/http\"", kString},
    {")", kKeyword},
    {"", kText},
    {"func main() {", kKeyword},
    {"    http.HandleFunc(\"/\", hello)", kText},
    {"    fmt.Println(\"listening on :8080\")", kText},
    {"    http.ListenAndServe(\":8080\", nil)", kText},
    {"}", kKeyword},
    {"", kText},
    {"func hello(w http.ResponseWriter, r *http.Request) {", kKeyword},
    {"    fmt.Fprintln(w, \"Hello from qorvane!\")", kText},
    {"}", kKeyword},
}};

// Pixels of [x0, x1) × [y0, y1) replaced by p.
void fill(imaging::Image& img, int x0, int y0, int x1, int y1, imaging::Pixel p) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) img.Set(x, y, p);
  }
}

// Later fills overwrite earlier ones, so the background goes first and each bar comes before its
// text. The title bar covers rows 0–13, the sidebar x 0–103 over rows 14–308, and the status bar
// rows 309–319.
imaging::Image draw() {
  imaging::Image img(kWidth, kHeight);
  fill(img, 0, 0, kWidth, kHeight, kBackground);
  fill(img, 0, 0, kWidth, 14, kTitleBar);
  internal::DrawText(img, 6, 11, internal::SampleTitle(), kText);
  fill(img, 0, 14, 104, 309, kSideBar);
  internal::DrawText(img, 6, 28, "EXPLORER", kDim);
  internal::DrawText(img, 6, 44, "v qorvane", kText);
  internal::DrawText(img, 14, 58, kMainFile, kKeyword);
  internal::DrawText(img, 14, 72, "go.mod", kText);
  internal::DrawText(img, 14, 86, "README.md", kText);
  fill(img, 0, 309, kWidth, kHeight, kStatusBar);
  internal::DrawText(img, 6, 318, "Go    Ln 11, Col 3    UTF-8    main", kText);
  for (int n = 1; n <= 16; ++n) {
    // Rows are 15 pixels apart: n = 1 gives y = 30, n = 16 gives 255. Line numbers are
    // left-aligned in two columns at x 112, and code starts at x 136, right of the sidebar.
    int y = 30 + 15 * (n - 1);
    internal::DrawText(img, 112, y, fmt::format("{:<2}", n), kDim);
    internal::DrawText(img, 136, y, kCode[n - 1].Text, kCode[n - 1].Ink);
  }
  return img;
}

// Every pixel copied into a 2 × 2 block, without smoothing.
imaging::Image doubled(const imaging::Image& src) {
  // Unfilled is enough because every output pixel is written below.
  imaging::Image out = imaging::Image::Unfilled(src.Width * 2, src.Height * 2);
  for (int y = 0; y < out.Height; ++y) {
    // Integer halving maps output pixel (5, 3) to source (2, 1).
    for (int x = 0; x < out.Width; ++x) out.Set(x, y, src.At(x / 2, y / 2));
  }
  return out;
}

::qor::Result<std::string> renderSample() { return imaging::EncodeJPEG(doubled(draw()), kQuality); }

}  // namespace

namespace internal {

// The same text is drawn in the title bar and sent as ClassifyInput.Title, so the picture and its
// metadata agree.
std::string SampleTitle() { return std::string(kMainFile) + " - qorvane - Visual Studio Code"; }

}  // namespace internal

::qor::Result<std::string> SampleImage() {
  // Rendered once; later callers, on any thread, get copies.
  static const ::qor::Result<std::string> sample = renderSample();
  return sample;
}

// A caller's image is sent with no App or Title. Without one, the sample goes with the sample app
// and title.
Outcome<ai::TestResult> Manager::Test(const Context& ctx, std::optional<std::string> image) const {
  ClassifyInput in;
  if (image) {
    in.Image = std::move(*image);
  } else {
    auto sample = SampleImage();
    // If rendering fails, the caller gets an empty result and the error; nothing is classified.
    if (!sample) return {{}, Fail(sample.error())};
    in.Image = std::move(*sample);
    in.App = std::string(internal::kSampleApp);
    in.Title = internal::SampleTitle();
  }
  // Only Classify is timed, not rendering the sample.
  const auto start = std::chrono::steady_clock::now();
  auto out = Classify(ctx, std::move(in));
  ai::TestResult r;
  // Assigns the classification into TestResult's ai::Result base. LatencyMS is set separately, and
  // Classify's error is returned next to whatever value it produced.
  static_cast<ai::Result&>(r) = std::move(out.Value);
  r.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  return {std::move(r), std::move(out.Err)};
}

}  // namespace qor::ai

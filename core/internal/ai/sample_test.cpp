/*
 * Tests the built-in sample screenshot and how the manager sends it. It checks the bitmap font
 * behind the sample's text, and the decoded sample's size and colours. It checks that repeated and
 * concurrent calls return the same bytes. It also checks that a manager pointed at a fake model
 * server sends the sample with its window title, or sends a given image without that title.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/ai/backend.hpp"
#include "internal/ai/font.hpp"
#include "internal/imaging/imaging.hpp"
#include "testing/fake_llama/fake_llama.hpp"
#include "testing/temp_dir.hpp"

namespace qor::ai {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Font, EveryPrintableGlyphHasInkAndIsItsOwn) {
  std::set<internal::Glyph> seen;
  // Codes 33 to 126 are the printable ASCII characters after the space. Each must set at least one
  // pixel and keep bit 0x80 clear so it fits seven columns. Each must also differ from every glyph
  // before it, which the second member of the set's insert result reports.
  for (char c = 33; c < 127; ++c) {
    const internal::Glyph& g = internal::GlyphOf(c);
    int ink = 0;
    for (uint8_t row : g) {
      ink += __builtin_popcount(row);
      EXPECT_EQ(row & 0x80, 0) << "glyph " << c << " leaves its 7-pixel cell";
    }
    EXPECT_GT(ink, 0) << "glyph " << c;
    EXPECT_TRUE(seen.insert(g).second) << "glyph " << c << " repeats another";
  }
  // The space is the one printable character whose glyph must be blank.
  for (uint8_t row : internal::GlyphOf(' ')) EXPECT_EQ(row, 0);
}

// Distance of a decoded pixel from an expected colour, largest channel.
int Off(imaging::Pixel got, uint32_t want) {
  // Channels are packed as 0xRRGGBB. For want 0x1E1E1E and a pixel of (30, 33, 28), the channel
  // distances are 0, 3 and 2, so the result is 3.
  int d = std::abs(got.R - int(want >> 16 & 0xff));
  d = std::max(d, std::abs(got.G - int(want >> 8 & 0xff)));
  return std::max(d, std::abs(got.B - int(want & 0xff)));
}

TEST(SampleImage, DoubledEditorPictureEncodedOnce) {
  auto jpeg = SampleImage();
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  auto img = imaging::DecodeJPEG(*jpeg);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  // The sample is drawn on a 512 × 320 canvas and doubled in each direction, giving 1024 × 640.
  EXPECT_EQ(img->Width, 1024);
  EXPECT_EQ(img->Height, 640);
  // Points in the doubled picture away from any text.
  struct Spot {
    const char* what;
    int x, y;  // on the 512 × 320 canvas
    uint32_t colour;
  };
  const Spot spots[] = {{"title bar", 480, 7, 0x3C3C3F},
                        {"side bar", 50, 200, 0x252526},
                        {"editor", 400, 290, 0x1E1E1E},
                        {"status bar", 480, 314, 0x007ACC}};
  for (const Spot& s : spots) {
    // Each canvas pixel became a 2 × 2 block. Reading at (2x+1, 2y+1) stays inside the block for
    // canvas point (x, y), and a tolerance of 6 per channel absorbs JPEG loss.
    EXPECT_LE(Off(img->At(s.x * 2 + 1, s.y * 2 + 1), s.colour), 6) << s.what;
  }
  // Text was drawn: the title and the first code line hold light ink.
  auto inked = [&](int x0, int y0, int x1, int y1, uint32_t colour) {
    int n = 0;
    for (int y = y0 * 2; y < y1 * 2; ++y) {
      // Counts the pixels of the doubled rectangle that lie within 40 of the colour on every
      // channel. The bound is looser than the spot checks, since glyph strokes are thin.
      for (int x = x0 * 2; x < x1 * 2; ++x) n += Off(img->At(x, y), colour) < 40;
    }
    return n;
  };
  EXPECT_GT(inked(6, 3, 250, 13, 0xD4D4D4), 200) << "title text";
  EXPECT_GT(inked(136, 21, 220, 31, 0x569CD6), 100) << "\"package main\" in keyword colour";
  EXPECT_GT(inked(136, 66, 220, 76, 0xCE9178), 50) << "the first import in string colour";

  // Later calls, from several threads, hand out equal copies.
  std::vector<std::string> copies(4);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own element. The jthreads join as the block ends, so every copy
    // is filled before the comparison below.
    for (auto& c : copies) threads.emplace_back([&c] { c = *SampleImage(); });
  }
  for (const auto& c : copies) EXPECT_EQ(c, *jpeg);
}

TEST(ManagerTest, SendsTheSampleOrTheGivenImage) {
  auto fake = fakellama::FakeLlama::Start({});
  ASSERT_TRUE(fake.has_value()) << ErrText(fake);
  testutil::TempDir dir;
  config::Config cfg = config::Defaults();
  cfg.AI.Provider = "external";
  cfg.AI.External.BaseURL = (*fake)->BaseURL();
  cfg.AI.External.Model = "m";
  auto m = NewManager({.Config = dir.Join("c"), .Data = dir.Join("d")}, {}, cfg,
                      {.Hardware = engine::Hardware{.OS = "linux", .Arch = "amd64"}});
  ASSERT_TRUE(m.has_value()) << m.error().Message();

  // With no image given, the manager sends the sample. The fake stores the first image it receives
  // as 1.jpg, which is read back to check that it has the doubled size.
  auto sample = (*m)->Test(Context::Background(), std::nullopt);
  ASSERT_TRUE(sample.ok()) << sample.Err.error().Message();
  EXPECT_EQ(sample.Value.Provider, "external");
  EXPECT_EQ(sample.Value.Category, "coding");
  std::ifstream saved((*fake)->ImagesDir() + "/1.jpg", std::ios::binary);
  std::stringstream bytes;
  bytes << saved.rdbuf();
  auto img = imaging::DecodeJPEG(bytes.str());
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->Width, 1024);
  EXPECT_EQ(img->Height, 640);
  auto requests = (*fake)->Requests();
  ASSERT_FALSE(requests.empty());
  // The request body carries the sample's application name and its window title.
  EXPECT_THAT(requests.back().Body, HasSubstr("Code"));
  EXPECT_THAT(requests.back().Body, HasSubstr("main.go - qorvane - Visual Studio Code"));

  auto given = (*m)->Test(Context::Background(), *SampleImage());
  ASSERT_TRUE(given.ok()) << given.Err.error().Message();
  requests = (*fake)->Requests();
  EXPECT_THAT(requests.back().Body, Not(HasSubstr("Visual Studio Code")))
      << "no title with a given image";

  cfg.AI.Provider = "off";
  // After Apply switches the provider off, Test fails with ErrOff, yet it still reports a latency,
  // bounded here to under a second.
  ASSERT_TRUE((*m)->Apply(cfg).has_value());
  auto off = (*m)->Test(Context::Background(), std::nullopt);
  EXPECT_TRUE(Is(off.Err, ErrOff));
  EXPECT_GE(off.Value.LatencyMS, 0);
  EXPECT_LT(off.Value.LatencyMS, 1000);
}

}  // namespace
}  // namespace qor::ai

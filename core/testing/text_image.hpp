// Dark text drawn on a light window with a small bitmap font, for tests that
// run a real text recogniser. Header-only; the test links imaging.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "internal/imaging/imaging.hpp"

namespace qor::testutil {

// A 5×7 bitmap font for the few characters the tests draw.
inline const std::map<char, std::array<const char*, 7>>& TextFont() {
  static const std::map<char, std::array<const char*, 7>> font = {
      {'A', {"01110", "10001", "10001", "11111", "10001", "10001", "10001"}},
      {'B', {"11110", "10001", "10001", "11110", "10001", "10001", "11110"}},
      {'C', {"01110", "10001", "10000", "10000", "10000", "10001", "01110"}},
      {'D', {"11100", "10010", "10001", "10001", "10001", "10010", "11100"}},
      {'E', {"11111", "10000", "10000", "11110", "10000", "10000", "11111"}},
      {'H', {"10001", "10001", "10001", "11111", "10001", "10001", "10001"}},
      {'L', {"10000", "10000", "10000", "10000", "10000", "10000", "11111"}},
      {'O', {"01110", "10001", "10001", "10001", "10001", "10001", "01110"}},
      {'R', {"11110", "10001", "10001", "11110", "10100", "10010", "10001"}},
      {'W', {"10001", "10001", "10001", "10101", "10101", "10101", "01010"}},
      {'1', {"00100", "01100", "00100", "00100", "00100", "00100", "01110"}},
      {'2', {"01110", "10001", "00001", "00010", "00100", "01000", "11111"}},
      {'3', {"11111", "00010", "00100", "00010", "00001", "10001", "01110"}},
      {'-', {"00000", "00000", "00000", "11111", "00000", "00000", "00000"}},
      {' ', {"00000", "00000", "00000", "00000", "00000", "00000", "00000"}},
  };
  return font;
}

// The lines in the font, each dot a scale × scale square. A character the
// font lacks is drawn as a blank and reported in *missing when given.
inline imaging::Image RenderText(const std::vector<std::string>& lines, int scale = 4,
                                 std::string* missing = nullptr) {
  size_t longest = 0;
  for (const auto& l : lines) longest = std::max(longest, l.size());
  int w = static_cast<int>(longest) * 6 * scale + 16 * scale;
  int h = static_cast<int>(lines.size()) * 11 * scale + 12 * scale;
  imaging::Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) img.Set(x, y, {245, 245, 240, 255});
  }
  for (size_t li = 0; li < lines.size(); ++li) {
    for (size_t ci = 0; ci < lines[li].size(); ++ci) {
      auto glyph = TextFont().find(lines[li][ci]);
      if (glyph == TextFont().end()) {
        if (missing) *missing += lines[li][ci];
        continue;
      }
      int x0 = 8 * scale + static_cast<int>(ci) * 6 * scale,
          y0 = 6 * scale + static_cast<int>(li) * 11 * scale;
      for (int gy = 0; gy < 7; ++gy) {
        for (int gx = 0; gx < 5; ++gx) {
          if (glyph->second[gy][gx] != '1') continue;
          for (int dy = 0; dy < scale; ++dy) {
            for (int dx = 0; dx < scale; ++dx)
              img.Set(x0 + gx * scale + dx, y0 + gy * scale + dy, {20, 20, 30, 255});
          }
        }
      }
    }
  }
  return img;
}

}  // namespace qor::testutil

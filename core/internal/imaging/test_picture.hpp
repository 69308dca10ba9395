// A desktop-like picture for tests and benchmarks: a top bar, a darker side
// panel, panes of glyph-sized marks in lines and a grainy photo-like panel,
// so that neither the codecs nor the scaler see a trivially smooth image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

#include "internal/imaging/imaging.hpp"

namespace qor::imaging::sample {

inline void FillRect(Image& img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = std::max(0, y0); y < std::min(img.Height, y1); ++y) {
    uint8_t* row = img.Pix.data() + static_cast<size_t>(y) * img.Stride();
    for (int x = std::max(0, x0); x < std::min(img.Width, x1); ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      p[0] = r;
      p[1] = g;
      p[2] = b;
      p[3] = 255;
    }
  }
}

// Laid out for 2560 × 1600; other sizes get the same layout cut or padded.
inline Image DesktopPicture(int w = 2560, int h = 1600) {
  Image img(w, h);
  std::mt19937 rng(20240501);
  for (int y = 0; y < h; ++y) {
    auto v = static_cast<uint8_t>(235 - 20 * y / h);
    FillRect(img, 0, y, w, y + 1, v, v, static_cast<uint8_t>(v + 8));
  }
  FillRect(img, 0, 0, w, 56, 36, 38, 44);       // top bar
  FillRect(img, 0, 56, 420, h, 48, 52, 60);     // side panel
  FillRect(img, 1800, 120, 2500, 900, 0, 0, 0);  // photo panel frame
  for (int y = 130; y < std::min(h, 890); ++y) {
    for (int x = 1810; x < std::min(w, 2490); ++x) {
      img.Set(x, y, {static_cast<uint8_t>((x - 1810) * 255 / 680), static_cast<uint8_t>((y - 130) * 200 / 760 + 30),
                     static_cast<uint8_t>(180 - (x - 1810) * 120 / 680), 255});
    }
  }
  // Text: lines of marks 6–14 px wide, 12 px tall, words separated by gaps.
  std::uniform_int_distribution<int> glyph(6, 14), word(2, 9), gap(8, 20), colour(0, 3);
  auto text = [&](int x0, int x1, int y0, int y1, int line, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = y0; y + 12 < y1; y += line) {
      int x = x0 + (y / line % 4) * 24;  // indentation
      int end = x1 - static_cast<int>(rng() % 600);
      while (x < end) {
        int n = word(rng);
        bool accent = colour(rng) == 0;
        for (int i = 0; i < n && x < end; ++i) {
          int gw = glyph(rng);
          FillRect(img, x, y, x + gw - 2, y + 12, accent ? 40 : r, accent ? 110 : g, accent ? 190 : b);
          x += gw;
        }
        x += gap(rng);
      }
    }
  };
  text(40, 400, 80, h, 28, 200, 204, 210);      // file list
  text(460, 1760, 90, h - 40, 22, 30, 30, 34);  // editor
  text(1810, 2490, 940, h - 40, 24, 30, 30, 34);
  text(20, w - 20, 20, 44, 24, 230, 230, 230);  // menu items
  // Grain of ±6 in the photo panel, as in a picture; a screen has no noise
  // elsewhere, and noise over everything would triple the PNG.
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 130; y < std::min(h, 890); ++y) {
    uint8_t* row = img.Pix.data() + static_cast<size_t>(y) * img.Stride();
    for (int x = 1810; x < std::min(w, 2490); ++x) {
      for (int c = 0; c < 3; ++c) {
        row[x * 4 + c] = static_cast<uint8_t>(std::clamp(row[x * 4 + c] + noise(rng), 0, 255));
      }
    }
  }
  return img;
}

}  // namespace qor::imaging::sample

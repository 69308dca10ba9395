// A fixed 7 × 13 bitmap font of our own for printable ASCII, enough to draw
// the sample picture. Internal to the ai package.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/imaging/imaging.hpp"

namespace qor::ai::internal {

inline constexpr int kGlyphWidth = 7;
inline constexpr int kGlyphHeight = 13;

// One glyph's cell, rows top to bottom, bit x (0 = left) set where ink is.
using Glyph = std::array<uint8_t, kGlyphHeight>;

// The glyph of c; a hollow box for anything outside printable ASCII.
const Glyph& GlyphOf(char c);

// Draws text with the left end of its baseline at (x, baseline); ink
// replaces the pixels under it, pixels outside img are skipped.
void DrawText(imaging::Image& img, int x, int baseline, std::string_view text, imaging::Pixel ink);

}  // namespace qor::ai::internal

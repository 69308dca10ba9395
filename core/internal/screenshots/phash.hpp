// Perceptual hash of screenshots: 64 bits from the lowest 8 × 8 DCT
// frequencies of a 32 × 32 grey thumbnail, so that two near-identical
// pictures differ in only a few bits.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/imaging/imaging.hpp"

namespace qor::screenshots {

// 32 rows of 32 grey values (0 to 255), top to bottom, left to right.
using Thumbnail = std::array<std::array<double, 32>, 32>;

// Decodes a JPEG or PNG and hashes it; "decode screenshot: <cause>" when the
// bytes are not a readable image.
Result<uint64_t> PHash(std::string_view data);
// Bit u·8+v is set when DCT coefficient (u, v) lies above the median of all
// 64. An empty or entirely black image hashes to 0.
uint64_t PHashImage(const imaging::Image& img);
// The area-averaged grey thumbnail the hash is taken from; cells no pixel
// fell into (images smaller than 32 on a side) copy the cell of the pixel
// they map to.
Thumbnail MakeThumbnail(const imaging::Image& img);
// Number of bits in which two hashes differ (0 to 64).
int Distance(uint64_t a, uint64_t b);

}  // namespace qor::screenshots

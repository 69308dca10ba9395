// What the qor-testcat catalogue holds, shared by its generator and the
// tests that serve its files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::testcat {

inline constexpr std::string_view kTag = "b9001";
inline constexpr std::string_view kAsset = "llama-b9001-bin-linux.tar.gz";
inline constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

struct TestModel {
  std::string ID;
  std::string Title;
  std::string Repo;
  std::string GGUF;  // the projector is always "mmproj.gguf"
  size_t GGUFSize;
  size_t MMProjSize;
  uint32_t Seed;
};

// Catalogue order; the first one fits any machine, so "auto" picks it.
inline std::vector<TestModel> Models() {
  return {
      {"tiny-vl", "Tiny VL (test)", "test/tiny-vl", "tiny-vl.gguf", 3 << 20, 1 << 19, 1},
      {"mini-vl", "Mini VL (test)", "test/mini-vl", "mini-vl.gguf", 1 << 19, 1 << 18, 3},
  };
}

// Bytes that differ from position to position and from seed to seed.
inline std::string Body(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u ^ (seed * 2654435761u);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace qor::testcat

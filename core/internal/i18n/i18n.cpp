#include "internal/i18n/i18n.hpp"

#include <array>

namespace qor::i18n {

namespace {
constexpr std::array<std::string_view, 9> kCodes = {"ru", "en", "zh-Hans", "ja", "de",
                                                    "fr", "es", "pt-BR",   "ko"};
}  // namespace

bool Supported(std::string_view code) {
  for (auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace qor::i18n

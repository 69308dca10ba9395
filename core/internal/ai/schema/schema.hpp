// The vocabulary of classification: the eleven categories, in the one order
// used by the answer schema, validation messages and every list of them.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace qor::schema {

inline constexpr std::array<std::string_view, 11> Categories = {
    "meeting",      "coding",    "code_review",   "debugging", "terminal", "reading_requirements",
    "writing_docs", "messaging", "browsing_work", "private",   "other",
};

// Whether s is exactly one of Categories (letter case included). "unknown"
// marks an unusable answer and is not a category.
constexpr bool ValidCategory(std::string_view s) {
  return std::find(Categories.begin(), Categories.end(), s) != Categories.end();
}

}  // namespace qor::schema

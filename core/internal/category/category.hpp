// The eleven categories of work that classification answers with and rules
// may set, kept below both so neither reaches into the other. Constants and
// pure functions, safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace qor::category {

// The categories in the one order used by the answer schema, validation
// messages and every list of them.
inline constexpr std::array<std::string_view, 11> Categories = {
    "meeting",      "coding",    "code_review",   "debugging", "terminal", "reading_requirements",
    "writing_docs", "messaging", "browsing_work", "private",   "other",
};

// Whether s is exactly one of Categories (letter case included). "unknown"
// marks an unusable answer and is not a category.
constexpr bool Valid(std::string_view s) {
  return std::find(Categories.begin(), Categories.end(), s) != Categories.end();
}

}  // namespace qor::category

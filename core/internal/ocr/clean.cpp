// Cleaning of recognized text.

#include <unicode/uchar.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/base/text.hpp"
#include "internal/ocr/ocr.hpp"

namespace qor::ocr {
namespace {

// The first n characters of s.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) DecodeRune(s, i);
  return s.substr(0, i);
}

}  // namespace

namespace internal {

size_t Alnum(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto cp = static_cast<UChar32>(DecodeRune(s, i));
    if (u_isalpha(cp) || u_isdigit(cp)) ++n;
  }
  return n;
}

}  // namespace internal

std::string Clean(std::string_view text, int64_t limit) {
  std::string out;
  std::unordered_set<std::string> taken;
  int64_t used = 0;  // characters taken, each line's line feed included
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    std::string line = CollapseSpace(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (internal::Alnum(line) >= 2 && !taken.contains(line)) {
      auto chars = static_cast<int64_t>(CharCount(line));
      if (limit > 0 && used + chars > limit) {
        // A stub of a few characters says nothing; a longer one is kept.
        int64_t rest = limit - used;
        if (rest >= 20) out.append(FirstChars(line, static_cast<size_t>(rest)));
        break;
      }
      out += line;
      out += '\n';
      used += chars + 1;
      taken.insert(std::move(line));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace qor::ocr

/*
 * UTF-8 helpers built on DecodeRune, which reads one code point at i and, on any ill-formed
 * sequence, returns U+FFFD and moves one byte. Validation, replacement, Go-style quoting, cutting,
 * trimming and counting all walk strings through it. They tell an ill-formed byte from a real
 * U+FFFD by how far i moved: one byte against three. The rest format sizes and digit groups, and
 * split, join, compare and replace byte text.
 */
#include "internal/base/text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qor {

// i must be below s.size(). Overlong forms, values above U+10FFFF, surrogates, stray continuation
// bytes and cut-off sequences all give U+FFFD with a one-byte step; C0 80 decodes to 0, below min
// 0x80, so it is refused.
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

// Encodes by range: U+00E9 gives C3 A9, that is 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = DecodeRune(s, i);
    // A U+FFFD passes only when it came from its own three-byte encoding.
    if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

namespace {

// Copies s rune by rune, writing U+FFFD for ill-formed bytes and for the
// runes bad() names.
template <typename Bad>
std::string Replaced(std::string_view s, Bad bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = DecodeRune(s, i);
    const bool ill = cp == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD";
    if (ill || bad(cp)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, start, i - start);
    }
  }
  return out;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  return Replaced(s, [](char32_t) { return false; });
}

std::string CleanText(std::string_view s) {
  // C0 controls other than tab, newline and CR become U+FFFD, as do DEL and C1; the three kept
  // controls then become spaces, so a, tab, b, 0x01 gives "a b" and U+FFFD.
  std::string out = Replaced(s, [](char32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F);
  });
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) DecodeRune(s, i);
  return n;
}

namespace {

// Printable per Go's strconv.IsPrint, approximated: control characters, the
// C1 block, unassigned surrogates and a few formatting characters are not.
bool IsPrint(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = DecodeRune(s, i);
    // An ill-formed byte is written as \x with its own value, so a lone FF becomes \xff.
    if (cp == 0xFFFD && i - start == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(cp)) {
      out.append(s.substr(start, i - start));
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out += '"';
  return out;
}

std::string CutChars(std::string_view s, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < max_chars) {
    DecodeRune(s, i);
    ++n;
  }
  // The ellipsis comes on top of max_chars and only when something was cut: CutChars("héllo", 2)
  // gives "hé…".
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

std::string CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  if (max_bytes < 3) return "…";
  // Whole characters are kept within max_bytes - 3, the size of "…" in UTF-8. For "héllo" and 5
  // the limit is 2: "h" ends at 1 and "é" would end at 3, so the result is "h…", 4 bytes.
  size_t limit = max_bytes - 3;
  size_t i = 0, keep = 0;
  while (i < s.size()) {
    size_t next = i;
    DecodeRune(s, next);
    if (next > limit) break;
    i = next;
    keep = i;
  }
  return std::string(s.substr(0, keep)) + "…";
}

std::string CutRawBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The cut falls at byte n even inside a character, and the ellipsis adds three bytes.
  return std::string(s.substr(0, n)) + "…";
}

std::string Human(int64_t n) {
  // Decimal units: 1'234'567 gives "1 MB" and 1'500'000'000 gives "1.5 GB"; every value below
  // 1000, negatives included, prints as bytes.
  if (n > 999'999'999) return fmt::format("{:.1f} GB", static_cast<double>(n) / 1e9);
  if (n > 999'999) return fmt::format("{:.0f} MB", static_cast<double>(n) / 1e6);
  if (n < 1000) return fmt::format("{} B", n);
  return fmt::format("{:.0f} kB", static_cast<double>(n) / 1e3);
}

std::string GroupDigits(int64_t n) {
  std::string digits = std::to_string(n);
  size_t first = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, first);
  for (size_t i = first; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it: -1234567 gives
    // "-1,234,567".
    if (i > first && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The same set as Go's unicode.IsSpace; the U+FFFD read for an ill-formed byte is not space.
bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (IsSpaceRune(DecodeRune(s, i))) {
      gap = true;
      continue;
    }
    // A run of space becomes one ASCII space only before the next non-space, so leading and
    // trailing runs vanish: two spaces, a, U+3000, b gives "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    char32_t cp = DecodeRune(s, i);
    if (!IsSpaceRune(cp)) break;
    start = i;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous code point.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    // p stops at most three bytes back. If decoding from p does not end exactly at end, the tail
    // is ill-formed and trimming stops there. The result views s and lives only as long as s.
    size_t i = p;
    char32_t cp = DecodeRune(s, i);
    if (i != end || !IsSpaceRune(cp)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // Adjacent separators give empty parts, so Split("a,,b", ",") is {"a", "", "b"}, and an empty s
  // gives one empty part.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace qor

/*
 * Percent-encodes and decodes URL text. The two path escapes share one byte loop, EscapeKeeping,
 * and differ only in the predicate that names the bytes to keep. QueryEscape adds the
 * blank-to-plus rule, and every other byte goes through AppendPercent. All three decoders run the
 * single Decode loop; the strict pair stop at the first malformed escape and turn its position
 * into an error.
 */
#include "internal/http/escape.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace qor::http {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes the high nibble, then the low one, as upper-case digits from kHex: byte 0xC3 gives "%C3".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

namespace {

template <typename Keeps>
std::string EscapeKeeping(std::string_view s, Keeps keeps) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keeps(c)) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Keeps the unreserved characters plus the sub-delimiters "$&+:=@", which a segment may hold as
// written. PathEscape widens this with "/", ";" and ",".
bool SegmentKeeps(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The one decoding loop. With strict, the first malformed escape is
// returned as bad (its position) instead of being kept.
std::string Decode(std::string_view s, bool plus_is_space, bool strict, size_t* bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the percent sign. At "a%4", i is 1 and 1 + 2 < 3
      // fails, so the escape is malformed.
      if (i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
        i += 2;
        continue;
      }
      if (strict) {
        *bad = i;
        return {};
      }
    }
    // In lenient mode a malformed escape falls through to here and is copied as written, so "%zz"
    // stays three bytes.
    out.push_back(c == '+' && plus_is_space ? ' ' : c);
  }
  return out;
}

Result<std::string> StrictDecode(std::string_view s, bool plus_is_space) {
  size_t bad = std::string_view::npos;
  std::string out = Decode(s, plus_is_space, true, &bad);
  if (bad != std::string_view::npos) {
    // Quotes up to three bytes from the bad percent sign, and fewer near the end: "100%" reports
    // "%".
    return Fail(Error(fmt::format("invalid URL escape {}", Quote(s.substr(bad, 3)))));
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return StrictDecode(s, false); }

Result<std::string> QueryUnescape(std::string_view s) { return StrictDecode(s, true); }

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  return Decode(s, plus_is_space, false, nullptr);
}

std::string PathSegmentEscape(std::string_view s) { return EscapeKeeping(s, SegmentKeeps); }

std::string PathEscape(std::string_view s) {
  return EscapeKeeping(s, [](unsigned char c) { return SegmentKeeps(c) || c == '/' || c == ';' || c == ','; });
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

}  // namespace qor::http

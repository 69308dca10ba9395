#include "internal/http/escape.hpp"

namespace qor::http {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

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

bool SegmentKeeps(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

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

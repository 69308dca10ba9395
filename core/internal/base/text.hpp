// Text helpers shared by every package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// Go's %q: double quotes, with quotes, backslashes and control characters
// escaped (\a \b \f \n \r \t \v, \xNN, \uNNNN for other non-printables);
// invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// Cuts s to at most max_chars characters (code points); when cut, keeps
// max_chars characters and appends "…".
std::string CutChars(std::string_view s, size_t max_chars);
// Cuts s to at most max_bytes bytes including the three bytes of "…", on a
// character boundary. Unchanged when it fits.
std::string CutBytes(std::string_view s, size_t max_bytes);
// Keeps the first n bytes regardless of character boundaries, then "…".
std::string CutRawBytes(std::string_view s, size_t n);

// Byte counts in decimal units: "999 B", "1 kB", "1000 MB", "1.5 GB".
std::string Human(int64_t bytes);
// A count with its digits in groups of three: "8,000,000", "-1,234", "999".
std::string GroupDigits(int64_t n);

// Trims ASCII white space (Go's strings.TrimSpace on ASCII input) and Unicode
// white space (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// Whether c is white space by the set TrimSpace trims.
bool IsSpaceRune(char32_t c);
// The pieces of s between runs of white space (IsSpaceRune), joined by
// single spaces, with none at either end: text made to fit on one line.
std::string CollapseSpace(std::string_view s);
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
// s with every occurrence of from (not empty), left to right and not
// overlapping, replaced by to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);
// Number of code points (invalid bytes count as one each).
size_t CharCount(std::string_view s);
// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD and
// advance by one.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendUTF8(std::string& out, char32_t cp);
// s with every ill-formed UTF-8 byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// A title as it may be stored and shown: valid UTF-8 (ill-formed bytes as
// U+FFFD), tab, line feed and carriage return as spaces (a title broken over
// lines reads right on one), every other control character as U+FFFD.
std::string CleanText(std::string_view s);

}  // namespace qor

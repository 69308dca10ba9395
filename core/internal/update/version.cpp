/*
 * Parses version strings of the form [v]MAJOR.MINOR.PATCH[-prerelease][+build] into Version, and
 * orders two such strings. Newer runs both through Parse, compares the three numbers in turn, then
 * compares the prerelease text; build metadata after "+" is cut off and never compared.
 */
#include <charconv>

#include "internal/base/text.hpp"
#include "internal/update/release.hpp"

namespace qor::update {

namespace {

// A decimal number of one or more digits that fits a signed 64-bit integer.
std::optional<int64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The digit loop runs before from_chars because from_chars would accept a leading minus sign. A
  // value too large for int64_t makes from_chars fail, so twenty nines are rejected. Leading zeros
  // pass: "07" gives 7.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> Parse(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Only one "v" is dropped, and only after trimming, so " v1.2.3 " parses but "vv1.2.3" does not.
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  // The "-" is looked for before the "+": in 1.2.3+b-5 the prerelease is 5.
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::vector<std::string> parts = Split(s, ".");
  if (parts.size() != 3) return std::nullopt;
  auto major = Number(parts[0]);
  auto minor = Number(parts[1]);
  auto patch = Number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = Parse(a);
  auto vb = Parse(b);
  // If either side is unparseable, neither string counts as newer.
  if (!va || !vb) return false;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  if (va->patch != vb->patch) return va->patch > vb->patch;
  // With equal numbers, a release beats any prerelease, so Newer("1.2.3", "1.2.3-rc1") is true.
  // Two prereleases compare as plain strings, byte by byte.
  if (va->prerelease == vb->prerelease) return false;
  if (va->prerelease.empty()) return true;
  if (vb->prerelease.empty()) return false;
  return va->prerelease > vb->prerelease;
}

}  // namespace qor::update

// Inside the api package: what the data and report routes share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::api {

// The timeline options of one request, built fresh from the live
// configuration, the local zone, the clock and the rules in force.
timeline::Options TimelineOptions(Service& svc);

// A local calendar date and the midnight that starts it.
struct LocalDate {
  int64_t Year = 0;
  unsigned Month = 0;  // 1..12
  unsigned Day = 0;    // 1..31
  Time Start;
  std::string Text;  // "YYYY-MM-DD"

  // The date n calendar days later (earlier for a negative n) in zone.
  LocalDate Plus(int64_t n, const timeline::Zone& zone) const;
};

// text written exactly "YYYY-MM-DD" (four-digit year, two-digit month and
// day), a date that exists, in zone; none otherwise.
std::optional<LocalDate> ParseLocalDate(std::string_view text, const timeline::Zone& zone);
// The same, and an empty text means the date of opt.Now.
std::optional<LocalDate> ParseDay(std::string_view text, const timeline::Options& opt);

// A decimal whole number that fits in 64 bits: digits only, or with one
// leading sign when signed_ok; none otherwise.
std::optional<int64_t> ParseInteger(std::string_view text, bool signed_ok);

}  // namespace qor::api

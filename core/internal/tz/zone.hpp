// Time zones read from the system's compiled zone files (TZif, versions 1 to
// 4, with the POSIX rule of the footer for moments past the last
// transition). Our own reader rather than a library: the one zone library in
// reach is a shared C++ object, which every start of qor would pay to load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace qor::tz {

// A wall-clock reading without a zone.
struct Civil {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;
  auto operator<=>(const Civil&) const = default;
};

// The rule in force over [begin, end): UTC offset in seconds, daylight
// time or not, and its abbreviation ("CET"). begin/end are the zero Time
// when unbounded.
struct Period {
  Time begin;
  Time end;
  int32_t offset = 0;
  bool dst = false;
  std::string abbrev;
};

// Zones never change once made: one may be shared by any number of threads.
class Zone {
 public:
  virtual ~Zone() = default;

  // "Europe/Berlin", "UTC", or "Local" for the machine's zone.
  virtual const std::string& Name() const = 0;
  virtual Period Lookup(Time t) const = 0;

  // The wall clock at t.
  Civil ToCivil(Time t) const;
  // The moment a wall-clock reading names. A reading that happens twice
  // (clocks put back) gives the earlier moment; one that does not exist
  // (clocks put forward over it) gives the first moment after the gap, so
  // the midnight of a day that starts at 01:00 is that 01:00.
  // Fields out of range are normalised first (day 32 is the next month's 1st,
  // hour 24 the next day's midnight).
  Time FromCivil(Civil c) const;
  // Offset in seconds at t.
  int32_t Offset(Time t) const { return Lookup(t).offset; }
};

using ZonePtr = std::shared_ptr<const Zone>;

// UTC, always available.
ZonePtr UTC();

// A zone by its IANA name, from the zone folder (TZDIR when set, else
// /usr/share/zoneinfo). Names are relative paths of letters, digits and
// "/_-+"; "..", absolute paths and empty parts are refused, and so is ""
// (FromTZ("") is UTC, as an empty TZ is in libc). "UTC" gives UTC.
Result<ZonePtr> Load(std::string_view name);

// The zone of a TZ-style value: ":Europe/Berlin", "Europe/Berlin", an
// absolute path to a TZif file, or a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
Result<ZonePtr> FromTZ(std::string_view tz);

// The machine's zone: TZ when set (empty TZ means UTC, as in libc), else
// /etc/localtime; UTC when neither can be read. Read once per process.
ZonePtr Local();

// Parses TZif bytes (for tests and for Load).
Result<ZonePtr> ParseTZif(std::string name, std::string_view bytes);

}  // namespace qor::tz

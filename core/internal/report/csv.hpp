// CSV files for spreadsheets: every segment of a range with its activity, and
// the lines of a billing. Comma-separated, a line feed after every record,
// UTF-8, no byte-order mark (the export route writes that).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/report/billing.hpp"
#include "internal/report/report.hpp"
#include "internal/report/writer.hpp"

namespace qor::report {

// Both write through a buffer of 4096 bytes (none of their own when dest is
// already a BufferedWriter at least that large), flush it at the end and
// return the first error dest gave. A failed write does not stop the walk,
// but nothing more reaches dest after it.
Status WriteSegmentsCSV(Writer& dest, DayView days);
Status WriteBillingCSV(Writer& dest, const Billing& billing);

namespace internal {

// One field as the dialect writes it: quoted when it holds a comma, a double
// quote, a carriage return or a line feed, begins with white space, or is
// exactly "\."; quotes doubled inside.
void AppendField(std::string& out, std::string_view field);
// "%02d:%02d" of a minute of the day; 1440 is "24:00".
std::string Clock(int64_t minute);

}  // namespace internal

}  // namespace qor::report

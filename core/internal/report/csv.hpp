// CSV files for spreadsheets: every segment of a range with its activity, and
// the lines of a billing. Comma-separated, a line feed after every record,
// UTF-8, no byte-order mark (the export route writes that).
#pragma once

#include <optional>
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

// Records to dest through a buffer of at least BufferedWriter's default
// size (dest itself when it is one). A failure is kept by the buffer: the
// walk goes on, Failed tells, Finish returns it.
class RecordSink {
 public:
  explicit RecordSink(Writer& dest);
  // Ends the record in line with a line feed, writes it and clears line.
  void Record(std::string& line);
  bool Failed() const { return out_->Failed(); }
  Status Finish() { return out_->Flush(); }

 private:
  std::optional<BufferedWriter> own_;
  BufferedWriter* out_ = nullptr;
};

}  // namespace internal

// The two files written a step at a time, for days that are built as they
// are written: the header when made, the records of each day or line as it
// is added, the rest of the buffer at Finish, which returns the first error
// dest gave (as the writers above do). Failed tells that dest refused
// bytes, so a caller that can stop early does.
class SegmentsCSV {
 public:
  explicit SegmentsCSV(Writer& dest);
  void Add(const Day& d);
  bool Failed() const { return sink_.Failed(); }
  Status Finish() { return sink_.Finish(); }

 private:
  internal::RecordSink sink_;
  std::string line_;
};

class BillingCSV {
 public:
  // with_amount: the billing has a rate, and the file an amount column.
  BillingCSV(Writer& dest, bool with_amount);
  void Add(const BillingLine& l);
  bool Failed() const { return sink_.Failed(); }
  Status Finish() { return sink_.Finish(); }

 private:
  internal::RecordSink sink_;
  bool with_amount_;
  std::string line_;
};

namespace internal {

// One field as the dialect writes it: quoted when it holds a comma, a double
// quote, a carriage return or a line feed, begins with white space, or is
// exactly "\."; quotes doubled inside.
void AppendField(std::string& out, std::string_view field);
// "%02d:%02d" of a minute of the day; 1440 is "24:00".
std::string Clock(int64_t minute);

}  // namespace internal

}  // namespace qor::report

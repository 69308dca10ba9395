/*
 * Turns report days and billing lines into CSV text. Each record is built in a line_ string, field
 * by field through AppendField, and handed to a RecordSink, which adds the line feed, writes it
 * through a buffer and clears the string for the next record. The constructors write the header
 * record first, so every Add follows it, and Finish must come last to flush what the buffer still
 * holds. The segment file looks up each segment's activity in its day's journal, by binary search
 * when the journal runs newest first.
 */
#include "internal/report/csv.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "internal/base/text.hpp"

namespace qor::report {

namespace internal {

namespace {

// The rules are checked in order, and an empty field is written as nothing at all.
bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // The bytes before first, as DecodeRune leaves it, are trimmed; nothing left means the field
  // begins with white space, multi-byte white space included.
  size_t first = 0;
  (void)DecodeRune(field, first);
  return TrimSpace(field.substr(0, first)).empty();
}

}  // namespace

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out += '"';
  // Each double quote is written twice inside the outer quotes, so a"b becomes "a""b".
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Minute 605 gives 10:05. The hours are not wrapped, so 1440 gives 24:00 for a segment that ends
// at midnight.
std::string Clock(int64_t minute) { return fmt::sprintf("%02d:%02d", minute / 60, minute % 60); }

}  // namespace internal

namespace {

using internal::AppendField;

// Header names go through AppendField as any field would, comma-separated and without the line
// feed, which Record adds.
void Header(std::string& line, std::initializer_list<std::string_view> names) {
  bool first = true;
  for (std::string_view n : names) {
    if (!first) line += ',';
    first = false;
    AppendField(line, n);
  }
}

// The activity of the newest journal line inside the segment with its
// category and task. The journal runs newest first and its times never rise,
// so the lines inside [start, end) are one run found by binary search; a
// journal out of that order is searched line by line.
std::string_view ActivityOf(const timeline::Segment& s, const std::vector<timeline::Entry>& journal,
                            bool journal_descending) {
  auto match = [&](const timeline::Entry& e) {
    return e.Time >= s.Start && e.Time < s.End && e.Category == s.Category && e.Task == s.Task &&
           !e.Activity.empty();
  };
  auto begin = journal.begin();
  auto end = journal.end();
  // The first partition point skips lines at or after End, and the second stops at the first line
  // before Start. For the test's segment 600 to 605 with journal 606, 599 and older, both points
  // land on 599, so the run is empty and no activity is written.
  if (journal_descending) {
    begin = std::partition_point(journal.begin(), journal.end(),
                                 [&](const timeline::Entry& e) { return e.Time >= s.End; });
    end = std::partition_point(begin, journal.end(), [&](const timeline::Entry& e) { return e.Time >= s.Start; });
  }
  // Because the journal runs newest first, find_if returns the newest matching line; match skips
  // lines with no activity.
  auto it = std::find_if(begin, end, match);
  return it == end ? std::string_view() : std::string_view(it->Activity);
}

}  // namespace

namespace internal {

RecordSink::RecordSink(Writer& dest) {
  auto* buffered = dynamic_cast<BufferedWriter*>(&dest);
  // A BufferedWriter smaller than the default is wrapped like any other writer, which leaves its
  // own buffer for its owner to flush.
  if (buffered != nullptr && buffered->Size() >= BufferedWriter::kDefaultSize) {
    out_ = buffered;
  } else {
    own_.emplace(dest);
    // When the sink owns the buffer, out_ points into this object's own_.
    out_ = &*own_;
  }
}

void RecordSink::Record(std::string& line) {
  line += '\n';
  (void)out_->Write(line);
  line.clear();
}

}  // namespace internal

SegmentsCSV::SegmentsCSV(Writer& dest) : sink_(dest) {
  Header(line_, {"date", "start", "end", "minutes", "category", "app", "task", "activity"});
  sink_.Record(line_);
}

void SegmentsCSV::Add(const Day& d) {
  const timeline::Day& t = d.Timeline;
  // This is checked once per day for ActivityOf. Equal neighbouring times still count as
  // descending, since the comparison is strict.
  bool descending = std::is_sorted(t.Journal.begin(), t.Journal.end(),
                                   [](const timeline::Entry& a, const timeline::Entry& b) { return a.Time > b.Time; });
  for (const timeline::Segment& s : t.Segments) {
    AppendField(line_, t.Day);
    line_ += ',';
    AppendField(line_, internal::Clock(s.Start));
    line_ += ',';
    AppendField(line_, internal::Clock(s.End));
    line_ += ',';
    // Minutes are the plain difference, written unquoted: 540 to 600 gives 60.
    line_ += std::to_string(s.End - s.Start);
    line_ += ',';
    AppendField(line_, s.Category);
    line_ += ',';
    AppendField(line_, s.App);
    line_ += ',';
    AppendField(line_, s.Task);
    line_ += ',';
    AppendField(line_, ActivityOf(s, t.Journal, descending));
    sink_.Record(line_);
  }
}

BillingCSV::BillingCSV(Writer& dest, bool with_amount) : sink_(dest), with_amount_(with_amount) {
  // The header's columns must match what Add writes for the same with_amount_.
  if (with_amount_) {
    Header(line_, {"date", "task", "minutes", "hours", "amount"});
  } else {
    Header(line_, {"date", "task", "minutes", "hours"});
  }
  sink_.Record(line_);
}

void BillingCSV::Add(const BillingLine& l) {
  AppendField(line_, l.Day);
  line_ += ',';
  AppendField(line_, l.Task);
  line_ += ',';
  line_ += std::to_string(l.Minutes);
  line_ += ',';
  // Hours are written with two decimals, such as 0.25 or 1.00.
  line_ += fmt::sprintf("%.2f", l.Hours);
  if (with_amount_) {
    line_ += ',';
    line_ += fmt::sprintf("%.2f", l.Amount);
  }
  sink_.Record(line_);
}

Status WriteSegmentsCSV(Writer& dest, DayView days) {
  SegmentsCSV csv(dest);
  for (const Day& d : days) csv.Add(d);
  return csv.Finish();
}

Status WriteBillingCSV(Writer& dest, const Billing& billing) {
  // Only a positive rate adds the amount column.
  BillingCSV csv(dest, billing.Options.Rate > 0);
  for (const BillingLine& l : billing.Lines) csv.Add(l);
  return csv.Finish();
}

}  // namespace qor::report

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

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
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
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string Clock(int64_t minute) { return fmt::sprintf("%02d:%02d", minute / 60, minute % 60); }

}  // namespace internal

namespace {

using internal::AppendField;

// Writes records to dest through a buffer of at least the default size.
class RecordSink {
 public:
  explicit RecordSink(Writer& dest) {
    auto* buffered = dynamic_cast<BufferedWriter*>(&dest);
    if (buffered != nullptr && buffered->Size() >= BufferedWriter::kDefaultSize) {
      out_ = buffered;
    } else {
      own_.emplace(dest);
      out_ = &*own_;
    }
  }

  // Ends the record in line and writes it. A failure is kept by the buffer
  // and returned by Finish; the walk goes on.
  void Record(std::string& line) {
    line += '\n';
    (void)out_->Write(line);
    line.clear();
  }

  Status Finish() { return out_->Flush(); }

 private:
  std::optional<BufferedWriter> own_;
  BufferedWriter* out_ = nullptr;
};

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
  if (journal_descending) {
    begin = std::partition_point(journal.begin(), journal.end(),
                                 [&](const timeline::Entry& e) { return e.Time >= s.End; });
    end = std::partition_point(begin, journal.end(), [&](const timeline::Entry& e) { return e.Time >= s.Start; });
  }
  auto it = std::find_if(begin, end, match);
  return it == end ? std::string_view() : std::string_view(it->Activity);
}

}  // namespace

Status WriteSegmentsCSV(Writer& dest, DayView days) {
  RecordSink sink(dest);
  std::string line;
  Header(line, {"date", "start", "end", "minutes", "category", "app", "task", "activity"});
  sink.Record(line);
  for (const Day& d : days) {
    const timeline::Day& t = d.Timeline;
    bool descending = std::is_sorted(t.Journal.begin(), t.Journal.end(),
                                     [](const timeline::Entry& a, const timeline::Entry& b) { return a.Time > b.Time; });
    for (const timeline::Segment& s : t.Segments) {
      AppendField(line, t.Day);
      line += ',';
      AppendField(line, internal::Clock(s.Start));
      line += ',';
      AppendField(line, internal::Clock(s.End));
      line += ',';
      line += std::to_string(s.End - s.Start);
      line += ',';
      AppendField(line, s.Category);
      line += ',';
      AppendField(line, s.App);
      line += ',';
      AppendField(line, s.Task);
      line += ',';
      AppendField(line, ActivityOf(s, t.Journal, descending));
      sink.Record(line);
    }
  }
  return sink.Finish();
}

Status WriteBillingCSV(Writer& dest, const Billing& billing) {
  RecordSink sink(dest);
  bool with_amount = billing.Options.Rate > 0;
  std::string line;
  if (with_amount) {
    Header(line, {"date", "task", "minutes", "hours", "amount"});
  } else {
    Header(line, {"date", "task", "minutes", "hours"});
  }
  sink.Record(line);
  for (const BillingLine& l : billing.Lines) {
    AppendField(line, l.Day);
    line += ',';
    AppendField(line, l.Task);
    line += ',';
    line += std::to_string(l.Minutes);
    line += ',';
    line += fmt::sprintf("%.2f", l.Hours);
    if (with_amount) {
      line += ',';
      line += fmt::sprintf("%.2f", l.Amount);
    }
    sink.Record(line);
  }
  return sink.Finish();
}

}  // namespace qor::report

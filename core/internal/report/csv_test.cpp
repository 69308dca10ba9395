/*
 * Checks the CSV writers against exact text. The tests cover which fields get quoted and how, the
 * segment records with clock times and the activity picked from the journal, and the billing
 * amount column that only a rate brings. They also show how writing behaves with a failing
 * destination and with one that is already buffered. FailingWriter accepts bytes up to a limit and
 * counts its calls, so a test can tell how many writes reached it and which one failed.
 * ManySegments gives enough output to fill several buffers.
 */
#include "internal/report/csv.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/report/testutil_test.hpp"

namespace qor::report {
namespace {

using testing::Line;
using testing::MakeDay;
using testing::Seg;

TEST(CSV, QuotesOnlyTheFieldsTheDialectQuotes) {
  struct Case {
    std::string field;
    std::string written;
  };
  // Some fields stay bare: an empty field, white space only at the end, a backslash-dot followed
  // by more text, and a formula.
  const Case cases[] = {
      {"", ""},
      {"code_review", "code_review"},
      {"Mail, Calendar", "\"Mail, Calendar\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" leading blank", "\" leading blank\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0no-break space first", "\"\xC2\xA0no-break space first\""},
      {"trailing blank ", "trailing blank "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"=SUM(A1:A2)", "=SUM(A1:A2)"},  // no formula escaping: the format is fixed
      {"Äpfel — ünd", "Äpfel — ünd"},
  };
  for (const Case& c : cases) {
    std::string out;
    internal::AppendField(out, c.field);
    EXPECT_EQ(out, c.written) << c.field;
  }
}

TEST(CSV, SegmentsWithClockTimesAndTheirActivity) {
  // The first segment takes "editing" at 599, the newest of its journal lines with an activity.
  // The third takes the line at 606, which is quoted for its leading blank and its quotes. The
  // last segment ends at 1440 and is written as 24:00.
  Day d1 = MakeDay("2024-05-06",
                   {Seg(540, 600, "coding", "Editor, Pro", "ABC-1"), Seg(600, 605, "coding", "Editor, Pro", "ABC-1"),
                    Seg(605, 610, "code_review", "Browser"), Seg(1439, 1440, "private")},
                   // Newest first, as the timeline gives it.
                   {Line(1439, "private", "", ""), Line(606, "code_review", "", " looks at \"PR 7\""),
                    Line(599, "coding", "ABC-1", "editing"), Line(590, "coding", "ABC-1", ""),
                    Line(540, "coding", "ABC-1", "older")});
  // The second segment's start was moved past its journal line (599): no
  // activity for it.
  Day empty = MakeDay("2024-05-07", {});
  StringWriter out;
  // The empty day adds no record.
  ASSERT_TRUE(WriteSegmentsCSV(out, {d1, empty}).has_value());
  EXPECT_EQ(out.str(),
            "date,start,end,minutes,category,app,task,activity\n"
            "2024-05-06,09:00,10:00,60,coding,\"Editor, Pro\",ABC-1,editing\n"
            "2024-05-06,10:00,10:05,5,coding,\"Editor, Pro\",ABC-1,\n"
            "2024-05-06,10:05,10:10,5,code_review,Browser,,\" looks at \"\"PR 7\"\"\"\n"
            "2024-05-06,23:59,24:00,1,private,,,\n");

  StringWriter header_only;
  // With no segments only the header is written, and it still reaches dest through Finish.
  ASSERT_TRUE(WriteSegmentsCSV(header_only, {empty}).has_value());
  EXPECT_EQ(header_only.str(), "date,start,end,minutes,category,app,task,activity\n");
}

TEST(CSV, BillingHasAnAmountColumnOnlyWithARate) {
  std::vector<Day> days{MakeDay("2024-05-06", {Seg(540, 560, "coding", "Editor", "ABC-1"),
                                               Seg(560, 620, "coding", "Editor", "B,2")})};
  StringWriter with_rate;
  // With a rate of 80, each amount is hours times the rate: 0.50 × 80 = 40.00 and 1.00 × 80 =
  // 80.00.
  ASSERT_TRUE(WriteBillingCSV(with_rate, BuildBilling(days, "a", "b", 15, true, 80, {})).has_value());
  EXPECT_EQ(with_rate.str(),
            "date,task,minutes,hours,amount\n"
            "2024-05-06,ABC-1,20,0.50,40.00\n"
            "2024-05-06,\"B,2\",60,1.00,80.00\n");

  StringWriter without;
  // The same 20 minutes come out as 0.25 hours here, so the hours follow BuildBilling's arguments
  // while the minutes column shows 20 in both files.
  ASSERT_TRUE(WriteBillingCSV(without, BuildBilling(days, "a", "b", 15, false, 0, {})).has_value());
  EXPECT_EQ(without.str(),
            "date,task,minutes,hours\n"
            "2024-05-06,ABC-1,20,0.25\n"
            "2024-05-06,\"B,2\",60,1.00\n");

  StringWriter none;
  // With no lines the file holds the header alone, still with the amount column because the rate
  // is positive.
  ASSERT_TRUE(WriteBillingCSV(none, BuildBilling({}, "a", "b", 15, false, 80, {})).has_value());
  EXPECT_EQ(none.str(), "date,task,minutes,hours,amount\n");
}

// Takes the first limit bytes, then fails every write with its own error.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    ++calls;
    // A write that would pass the limit fails whole, so none of its bytes land in got.
    if (got.size() + data.size() > limit_) return Fail(Error(fmt::format("disk full #{}", calls)));
    got.append(data);
    return OK();
  }
  std::string got;
  int calls = 0;

 private:
  size_t limit_;
};

std::vector<Day> ManySegments() {
  std::vector<timeline::Segment> segs;
  // One-minute segments start every other minute, which gives 720 a day and 1440 records over the
  // two days.
  for (int64_t m = 0; m < 1440; m += 2) segs.push_back(Seg(m, m + 1, "coding", "Editor", "ABC-1"));
  return {MakeDay("2024-05-06", segs), MakeDay("2024-05-07", segs)};
}

TEST(CSV, WritesInBufferSizedPiecesAndReturnsTheFirstError) {
  std::vector<Day> days = ManySegments();
  StringWriter whole;
  ASSERT_TRUE(WriteSegmentsCSV(whole, days).has_value());
  // The output is more than three buffers long, so the failure comes while records are still left
  // to write.
  ASSERT_GT(whole.str().size(), 3 * BufferedWriter::kDefaultSize);

  // The limit takes exactly two buffer-sized writes, because a write fails only when it would go
  // past the limit.
  FailingWriter dest(2 * BufferedWriter::kDefaultSize);
  Status st = WriteSegmentsCSV(dest, days);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "disk full #3");  // two full buffers went through
  EXPECT_EQ(dest.calls, 3);                         // nothing was offered after the failure
  EXPECT_EQ(dest.got, whole.str().substr(0, 2 * BufferedWriter::kDefaultSize));
}

TEST(CSV, ALargeEnoughBufferedDestinationIsUsedAsItIs) {
  std::vector<Day> days = ManySegments();
  StringWriter whole;
  ASSERT_TRUE(WriteSegmentsCSV(whole, days).has_value());

  // A limit of 1 << 30 never fails in this test.
  FailingWriter big_dest(1 << 30);
  // One megabyte is at least the default size, so the sink writes into this buffer directly and
  // Finish flushes it into big_dest.
  BufferedWriter big(big_dest, 1 << 20);
  ASSERT_TRUE(WriteSegmentsCSV(big, days).has_value());
  EXPECT_EQ(big_dest.calls, 1);  // one megabyte buffer, flushed once
  EXPECT_EQ(big_dest.got, whole.str());

  FailingWriter small_dest(1 << 30);
  // Sixteen bytes is below the default, so the sink puts its own buffer in front, and Finish
  // flushes only that buffer into small.
  BufferedWriter small(small_dest, 16);
  ASSERT_TRUE(WriteSegmentsCSV(small, days).has_value());
  ASSERT_TRUE(small.Flush().has_value());  // its owner's to flush
  EXPECT_EQ(small_dest.got, whole.str());
}

}  // namespace
}  // namespace qor::report

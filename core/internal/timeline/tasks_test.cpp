// Tasks of rows and the names of a day's tasks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/timeline/testutil_test.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline {
namespace {

using testing::At;
using testing::Classified;
using testing::MustRules;
using testing::Row;
using testing::TestOptions;

TEST(TaskOf, FindsTheFirstTaskOfTheRow) {
  const rules::Set none;
  const rules::Set patterns = MustRules("task_patterns = ['ticket #([0-9]+)']\n");
  const rules::Set with_rule = MustRules(
      "task_patterns = ['ticket #([0-9]+)']\n"
      "[[rule]]\ntitle = 'sprint ([a-z]+)'\ntask = 'SPR-$1'\n");
  struct Case {
    const char* title;
    const char* branch;
    const char* own_task;
    const rules::Set* rules;
    const char* want;
  } cases[] = {
      {"UTF-8 fix", "", "", &none, ""},
      {"Fix ABC-123", "", "", &none, "ABC-123"},
      {"AB-0 A-1 ABCDEFGHIJK-1 AB-12345678", "", "", &none, ""},
      {"see RFC-2616 and PROJ-7", "", "", &none, "PROJ-7"},
      {"ISO-8601 SHA-256 MD-5 CVE-2024 HTTP-2 IPV-6 KOI8-1 ES-2015 then X1-5", "", "", &none, "X1-5"},
      {"abc-123 and PROJ-7x and _PROJ-8", "", "", &none, ""},  // lower case, no word boundary
      {"MD5-1", "", "", &none, "MD5-1"},                         // prefixes compare whole
      {"\xc3\x9c" "ABC-9", "", "", &none, "ABC-9"},            // ASCII word boundaries
      {"ticket #42 for ABC-1", "", "", &patterns, "42"},           // a task pattern beats an issue key
      {"nothing here", "feature/ticket #7", "", &patterns, "7"},
      {"Fix ABC-123", "feature/XYZ-9", "", &none, "ABC-123"},  // the title beats the branch
      {"nothing here", "feature/XYZ-9", "", &none, "XYZ-9"},
      {"Fix ABC-123", "", "OWN-1", &none, "OWN-1"},            // the row's own task first
      {"sprint alpha ABC-123", "", "OWN-1", &with_rule, "SPR-alpha"},  // a rule's task replaces it
  };
  for (const auto& c : cases) {
    store::TimelineRow r = Row(1, At("10:00:00"), "Editor", c.title);
    r.Branch = c.branch;
    r.TaskID = c.own_task;
    EXPECT_EQ(TaskOf(*c.rules, r), c.want) << c.title << " / " << c.branch;
  }

  store::TimelineRow priv = Row(1, At("10:00:00"), "Editor", "Fix ABC-123");
  priv.TaskID = "OWN-1";
  priv.Private = true;
  EXPECT_EQ(TaskOf(with_rule, priv), "");
}

// A day whose journal (oldest first) shows these (task, activity, category)
// lines, one alike-row segment each; the rows are ten minutes apart.
Day DayOf(const std::vector<std::vector<std::string>>& lines) {
  std::vector<store::TimelineRow> rows;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    rows.push_back(Classified(Row(static_cast<int64_t>(i + 1), At("09:00:00").Add(std::chrono::minutes(10 * i)),
                                  "Editor", "title " + std::to_string(i)),
                              l[2], l[1], 0.5, l[0]));
  }
  return Build(At("12:00:00"), rows, TestOptions());
}

TEST(NameTasks, SummaryElseTheActivityThatFirstLeads) {
  Day d = DayOf({{"T-1", "A", "coding"},
                 {"T-2", "x", "coding"},
                 {"T-1", "B", "coding"},
                 {"T-1", "B", "coding"},
                 {"T-1", "A", "coding"},
                 {"T-3", "", "coding"},
                 {"T-4", "y", "messaging"},
                 {"T-2", "z", "coding"}});
  EXPECT_EQ(d.Tasks(), (std::vector<std::string>{"T-1", "T-2", "T-3", "T-4"}));
  d.NameTasks({{"T-4", "  Release notes\n"}, {"T-2", " \t "}, {"T-9", "not of this day"}});
  EXPECT_EQ(d.TaskTitles, (std::map<std::string, std::string>{
                              {"T-1", "B"},              // A, B, B, A: B reached two first
                              {"T-2", "x"},              // blank summary: the activity, ties to the first
                              {"T-4", "Release notes"},  // trimmed summary
                          }));  // T-3 has neither
}

TEST(NameTasks, PrivateAndEmptyActivitiesNameNothing) {
  Day d = DayOf({{"T-1", "", "coding"}});
  d.NameTasks({});
  EXPECT_TRUE(d.TaskTitles.empty());

  // Lines of category private never carry a task in a built day; a day put
  // together by hand still does not let them name one.
  Day hand;
  hand.Segments = {{600, 601, "coding", "Editor", "T-1"}};
  hand.Journal = {{.ObservationID = 1, .Time = 600, .Activity = "secret", .Category = "private", .Task = "T-1"}};
  hand.NameTasks({});
  EXPECT_TRUE(hand.TaskTitles.empty());
}

}  // namespace
}  // namespace qor::timeline

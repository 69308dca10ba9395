#include <algorithm>
#include <array>
#include <string_view>

#include <re2/re2.h>

#include "internal/base/text.hpp"
#include "internal/timeline/tasks.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::timeline {

namespace internal {

namespace {

const RE2& IssueKeyPattern() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return RE2(R"(\b([A-Z][A-Z0-9]{1,9})-([1-9][0-9]{0,6})\b)", o);
  }();
  // Built once, on first use, and only read afterwards.
  return re;
}

constexpr std::array<std::string_view, 21> kNotTaskPrefixes{
    "UTF", "ISO", "IEC", "SHA", "MD",   "RFC", "CVE", "GPT", "COVID", "AES", "RSA",
    "ECMA", "CP", "KOI8", "KOI", "WIN", "PEP", "ES",  "TLS", "HTTP",  "IPV"};

bool NotTaskPrefix(std::string_view prefix) {
  return std::find(kNotTaskPrefixes.begin(), kNotTaskPrefixes.end(), prefix) != kNotTaskPrefixes.end();
}

// The first issue key of text, left to right, whose prefix may make one.
std::string IssueKey(std::string_view text) {
  // Every key holds a '-'; most texts have none and skip the search.
  if (text.find('-') == std::string_view::npos) return {};
  const RE2& re = IssueKeyPattern();
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    if (!NotTaskPrefix(groups[1])) return std::string(groups[0]);
    pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  return {};
}

std::string TaskInText(const rules::Set& rules, std::string_view text) {
  if (text.empty()) return {};
  std::string task = rules.Task(text);
  if (!task.empty()) return task;
  return IssueKey(text);
}

}  // namespace

void ApplyRule(const rules::Set& rules, store::TimelineRow& row) {
  if (!rules) return;
  const rules::MatchResult m = rules.Match(row.Source, row.App, row.Title);
  if (!m.Matched) return;
  if (!m.Category.empty()) {
    if (!(row.Classified && row.Category == m.Category)) row.Activity.clear();
    row.Classified = true;
    row.Category = m.Category;
    row.Confidence = 1;
  }
  if (!m.Activity.empty()) row.Activity = m.Activity;
  if (!m.Task.empty()) row.TaskID = m.Task;
}

std::string TaskOfRow(const rules::Set& rules, const store::TimelineRow& row) {
  if (!row.TaskID.empty()) return row.TaskID;
  std::string task = TaskInText(rules, row.Title);
  if (!task.empty()) return task;
  return TaskInText(rules, row.Branch);
}

}  // namespace internal

std::string TaskOf(const rules::Set& rules, const store::TimelineRow& row) {
  if (row.Private) return {};
  // Of what the rules change, only a rule's task bears on the row's task.
  if (rules) {
    const rules::MatchResult m = rules.Match(row.Source, row.App, row.Title);
    if (m.Matched && !m.Task.empty()) return m.Task;
  }
  return internal::TaskOfRow(rules, row);
}

std::vector<std::string> Day::Tasks() const {
  std::vector<std::string> out;
  for (const Segment& s : Segments) {
    if (s.Task.empty() || std::find(out.begin(), out.end(), s.Task) != out.end()) continue;
    out.push_back(s.Task);
  }
  return out;
}

void Day::NameTasks(const std::map<std::string, std::string>& summaries) {
  std::map<std::string, std::string> titles;
  for (const std::string& task : Tasks()) {
    if (auto it = summaries.find(task); it != summaries.end()) {
      const std::string_view summary = TrimSpace(it->second);
      if (!summary.empty()) {
        titles[task] = std::string(summary);
        continue;
      }
    }
    // The journal runs newest first; count from the oldest line, and let an
    // activity lead only once its count passes the leader's.
    std::map<std::string_view, int> counts;
    std::string_view leader;
    int leader_count = 0;
    for (auto it = Journal.rbegin(); it != Journal.rend(); ++it) {
      if (it->Task != task || it->Activity.empty() || it->Category == "private") continue;
      const int n = ++counts[it->Activity];
      if (n > leader_count) {
        leader = it->Activity;
        leader_count = n;
      }
    }
    if (leader_count > 0) titles[task] = std::string(leader);
  }
  TaskTitles = std::move(titles);
}

}  // namespace qor::timeline

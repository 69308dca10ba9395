// One activity item into an Event: comments, work items, created issues and
// field changes, the state transitions among them.
#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/youtrack/youtrack.hpp"

namespace qor::youtrack::internal {

namespace {

// Lower case for ASCII and the Cyrillic capitals, enough to compare field
// names with the state names below.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == 0xD0 && i + 1 < out.size()) {
      auto n = static_cast<unsigned char>(out[i + 1]);
      if (n >= 0x90 && n <= 0x9F) {  // А..П
        out[i + 1] = static_cast<char>(n + 0x20);
      } else if (n >= 0xA0 && n <= 0xAF) {  // Р..Я
        out[i] = static_cast<char>(0xD1);
        out[i + 1] = static_cast<char>(n - 0x20);
      } else if (n >= 0x80 && n <= 0x8F) {  // Ѐ..Џ
        out[i] = static_cast<char>(0xD1);
        out[i + 1] = static_cast<char>(n + 0x10);
      }
      ++i;
    }
  }
  return out;
}

bool IsState(const Item& item, const std::string& name) {
  for (const auto* list : {&item.Added, &item.Removed}) {
    for (const Value& v : *list) {
      if (v.Type == "StateBundleElement") return true;
    }
  }
  const std::string l = Lower(name);
  return l == "state" || l == "status" || l == "статус" || l == "состояние";
}

void SetBody(std::map<std::string, Json>& extra, const std::string& first, const std::string& fallback) {
  std::string body(TrimSpace(first.empty() ? fallback : first));
  if (!body.empty()) extra["body"] = webapi::Truncate(body, webapi::kMaxBodyBytes);
}

std::string FieldName(const Item& item) {
  std::string name = item.TargetMember;
  if (item.HasField) {
    name = !item.FieldPresentation.empty() ? item.FieldPresentation
           : !item.FieldName.empty()       ? item.FieldName
                                           : item.TargetMember;
  }
  const std::string& c = item.Category;
  if (c == "TagsCategory") return "tags";
  if (c == "ProjectCategory") return "project";
  if (c == "SummaryCategory") return "summary";
  if (c == "DescriptionCategory") return "description";
  if (c == "IssueResolvedCategory") return "resolved";
  if (c == "LinksCategory" && name.empty()) return "links";
  return name;
}

}  // namespace

std::optional<webapi::Event> Reader::Convert(const Item& item, Time since) const {
  if (item.ID.empty() || !item.Author || !me_) return std::nullopt;
  const User& a = *item.Author;
  const bool mine = !a.ID.empty() && !me_->ID.empty() ? a.ID == me_->ID
                                                      : !a.Login.empty() && a.Login == me_->Login;
  if (!mine || (item.Timestamp && *item.Timestamp < since)) return std::nullopt;
  const IssueRef& issue = item.Target.Issue ? *item.Target.Issue : item.Target.Self;
  if (issue.IDReadable.empty()) return std::nullopt;

  webapi::Event ev;
  ev.UID = "youtrack:" + item.ID;
  ev.TS = item.Timestamp.value_or(Time());
  if (!item.Timestamp) ev.Unreadable = item.Timestamp.error();
  ev.App = "YouTrack";
  const std::string head(TrimSpace(issue.IDReadable + " " + issue.Summary));
  ev.Extra["key"] = issue.IDReadable;
  ev.Extra["url"] = root_ + "/issue/" + issue.IDReadable;
  if (!issue.Summary.empty()) ev.Extra["summary"] = issue.Summary;
  if (!issue.Project.empty()) ev.Extra["project"] = issue.Project;

  const std::string& category = item.Category;
  if (category == "CommentsCategory") {
    if (item.Added.empty()) return std::nullopt;
    ev.Kind = "comment";
    ev.Title = "Comment on " + head;
    SetBody(ev.Extra, item.Added[0].Text, item.Target.Text);
  } else if (category == "WorkItemCategory") {
    if (item.Added.empty()) return std::nullopt;
    const auto& d = item.Added[0].Duration ? item.Added[0].Duration : item.Target.Duration;
    ev.Kind = "worklog";
    ev.Title = head + ": logged time";
    if (d) {
      const int64_t minutes = d->Minutes.value_or(0);
      ev.Extra["time_spent_secs"] = minutes * 60;
      ev.Title = head + ": logged " + FormatDuration(std::chrono::minutes(minutes));
    }
    SetBody(ev.Extra, item.Added[0].Text, item.Target.Text);
  } else if (category == "IssueCreatedCategory") {
    if (!item.Removed.empty() && item.Added.empty()) return std::nullopt;
    ev.Kind = "create";
    ev.Title = head + ": created";
  } else {
    const std::string name = FieldName(item);
    if (!name.empty()) ev.Extra["field"] = name;
    if (category == "CustomFieldCategory" && IsState(item, name)) {
      const std::string from = Label(item.Removed), to = Label(item.Added);
      ev.Kind = "transition";
      ev.Extra["from_status"] = from;
      ev.Extra["to_status"] = to;
      ev.Title = fmt::format("{}: {} → {}", head, from, to);
    } else {
      ev.Kind = "change";
      ev.Title = head + ": changed " + (name.empty() ? "issue" : name);
    }
  }
  return ev;
}

}  // namespace qor::youtrack::internal

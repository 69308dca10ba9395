// One issue's entries by the user inside the window: created, change-log
// histories, comments and work logs.
#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/jira/jira.hpp"
#include "internal/connectors/webapi/answer.hpp"

namespace qor::jira::internal {

namespace {

void SetBody(std::map<std::string, Json>& extra, const std::string& text) {
  std::string body(TrimSpace(text));
  if (!body.empty()) extra["body"] = webapi::Truncate(body, webapi::kMaxBodyBytes);
}

}  // namespace

std::vector<webapi::Event> Reader::Events(Time since, const Issue& issue) const {
  const std::string base(TrimSpace(issue.Key + " " + issue.Summary));
  std::map<std::string, Json> common{{"key", issue.Key},
                                     {"summary", issue.Summary},
                                     {"url", base_url_ + "/browse/" + issue.Key}};
  if (!issue.Project.empty()) common["project"] = issue.Project;
  if (!issue.IssueType.empty()) common["issue_type"] = issue.IssueType;
  if (!issue.Status.empty()) common["status"] = issue.Status;
  // An entry whose time does not read, or that has none (null, absent, an
  // empty text), is handed on marked so: Report names it in a warning and
  // the issue's other entries are stored.
  auto entry = [&](std::string uid, const Result<Time>& ts, const char* time_key, std::string kind,
                   std::string title) {
    std::optional<Error> unreadable;
    if (!ts) {
      unreadable = ts.error();
    } else if (ts->IsZero()) {
      unreadable = webapi::NoItemTime(time_key);
    }
    return webapi::Event{.UID = "jira:" + std::move(uid),
                         .TS = ts.value_or(Time()),
                         .Kind = std::move(kind),
                         .App = "Jira",
                         .Title = std::move(title),
                         .Extra = common,
                         .Unreadable = std::move(unreadable)};
  };
  // Whether a time is unset, and whether one that is set lies before the
  // window; an entry whose own time is unset is not before it, so that it
  // is named rather than dropped.
  auto unset = [](const Result<Time>& t) { return t && t->IsZero(); };
  auto before = [&](const Result<Time>& t) { return t && !t->IsZero() && *t < since; };
  std::vector<webapi::Event> out;

  // Without a creator the reporter counts; a creator who is someone else
  // is not overruled by the reporter.
  const std::optional<User>& creator = issue.Creator ? issue.Creator : issue.Reporter;
  if (Is(creator, me_) && !before(issue.Created)) {
    out.push_back(entry("created:" + issue.ID, issue.Created, "created", "create", base + ": created"));
  }
  for (const auto& h : issue.Histories) {
    if (!Is(h.Author, me_) || before(h.Created) || h.Items.empty()) continue;
    Json fields = Json::array();
    bool transition = false;
    std::string from, to;
    for (const auto& item : h.Items) {
      fields.push_back(item.Field);
      if (EqualFoldAscii(item.Field, "status")) {
        transition = true;
        from = item.FromString;
        to = item.ToString;
      }
    }
    std::string title;
    if (transition) {
      title = fmt::format("{}: {} → {}", base, from, to);
    } else {
      title = base + ": changed ";
      for (size_t i = 0; i < h.Items.size(); ++i) title += (i > 0 ? ", " : "") + h.Items[i].Field;
    }
    webapi::Event ev =
        entry("history:" + h.ID, h.Created, "created", transition ? "transition" : "change", title);
    ev.Extra["fields"] = std::move(fields);
    if (transition) {
      ev.Extra["from_status"] = from;
      ev.Extra["to_status"] = to;
    }
    out.push_back(std::move(ev));
  }
  for (const auto& c : issue.Comments) {
    if (!Is(c.Author, me_) || before(c.Created)) continue;
    webapi::Event ev = entry("comment:" + c.ID, c.Created, "created", "comment", "Comment on " + base);
    SetBody(ev.Extra, c.Body);
    out.push_back(std::move(ev));
  }
  for (const auto& w : issue.Worklogs) {
    // A work log started before the window but edited inside it counts;
    // its update time matters only then, and one never updated is old.
    if (!Is(w.Author, me_) || (before(w.Started) && (before(w.Updated) || unset(w.Updated)))) {
      continue;
    }
    webapi::Event ev = entry("worklog:" + w.ID, w.Started, "started", "worklog",
                             fmt::format("{}: logged {}", base,
                                         FormatDuration(std::chrono::seconds(w.TimeSpentSeconds))));
    if (before(w.Started) && !w.Updated) ev.Unreadable = w.Updated.error();
    ev.Extra["time_spent_secs"] = w.TimeSpentSeconds;
    SetBody(ev.Extra, w.Comment);
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace qor::jira::internal

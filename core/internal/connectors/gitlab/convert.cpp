// One contribution event into an Event: kind, title and extra members.
#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/gitlab/gitlab.hpp"

namespace qor::gitlab::internal {

namespace {

// "group/app!42 Add login", "group/app#7 Crash on start"; sets iid and,
// for merge requests and issues of a known project, the target's link.
std::string Reference(const std::string& name, const Project& project, const std::string& type,
                      int64_t number, const std::string& title, webapi::Event& ev) {
  // The text starts with the project name. The number and title are appended only when present, so
  // a commit note with no number and title "abc123" gives "group/app abc123".
  std::string out = name;
  // Zero means no number: no iid and no target link, so any project "url" stored by Convert stays.
  if (number != 0) {
    const bool mr = type == "MergeRequest";
    // Merge requests take "!" and every other numbered type takes "#". For example, a Snippet note
    // numbered 3 gives "group/app#3".
    out += fmt::format("{}{}", mr ? "!" : "#", number);
    ev.Extra["iid"] = number;
    if (!project.WebURL.empty() && (mr || type == "Issue")) {
      ev.Extra["url"] =
          fmt::format("{}/-/{}/{}", project.WebURL, mr ? "merge_requests" : "issues", number);
    }
  }
  if (!title.empty()) out += " " + title;
  return out;
}

}  // namespace

std::optional<webapi::Event> Convert(const Project& project, const RawEvent& e) {
  webapi::Event ev;
  ev.Extra["action"] = e.ActionName;
  if (e.ProjectID != 0) {
    ev.Extra["project_id"] = e.ProjectID;
    ev.Extra["project"] = project.Path;
    if (!project.WebURL.empty()) ev.Extra["url"] = project.WebURL;
  }
  if (!e.TargetType.empty()) ev.Extra["target_type"] = e.TargetType;
  ev.UID = fmt::format("gitlab:{}", e.ID);
  // A missing or unreadable time leaves TS at Time(), and Fetch then records the read error on the
  // event.
  ev.TS = e.CreatedAt.value_or(Time());
  ev.App = "GitLab";
  // The path is empty for project id 0, because Lookup returns an empty Project for it; such
  // titles then start with "GitLab".
  const std::string name = project.Path.empty() ? "GitLab" : project.Path;

  // These actions are dropped after the common members are built, so nothing else differs for
  // them.
  if (e.ActionName == "joined" || e.ActionName == "left" || e.ActionName == "expired") {
    return std::nullopt;
  }
  // Branch order decides the kind: push data wins over a note, and a note wins over the target
  // type. A note whose target_type is "Note" is therefore always a comment.
  if (e.Push) {
    const auto& p = *e.Push;
    ev.Extra["ref"] = p.Ref;
    if (p.Action == "removed") {
      ev.Kind = "branch";
      ev.Title = fmt::format("{}: {} {} deleted", name, p.RefType, p.Ref);
    } else if (p.CommitCount == 0 && p.Action == "created") {
      ev.Kind = "branch";
      ev.Title = fmt::format("{}: {} {} created", name, p.RefType, p.Ref);
    } else {
      ev.Kind = "push";
      ev.Extra["commits"] = p.CommitCount;
      ev.Title = fmt::format("{}: pushed {} commit{} to {}", name, p.CommitCount,
                             p.CommitCount == 1 ? "" : "s", p.Ref);
      // Only the first line of the commit title is appended.
      if (!p.CommitTitle.empty()) ev.Title += ": " + webapi::FirstLine(p.CommitTitle);
    }
  } else if (e.Note) {
    ev.Kind = "comment";
    ev.Title = "Comment on " + Reference(name, project, e.Note->NoteableType, e.Note->NoteableIID,
                                         e.TargetTitle, ev);
    // A body of only spaces stores no "body". Longer bodies are cut to kMaxBodyBytes by Truncate.
    std::string body(TrimSpace(e.Note->Body));
    if (!body.empty()) ev.Extra["body"] = webapi::Truncate(body, webapi::kMaxBodyBytes);
  } else if (e.TargetType == "MergeRequest") {
    ev.Kind = "merge_request";
    // "accepted" is shown as "merged", and any other action name is shown as it is.
    ev.Title = fmt::format("{}: merge request {}",
                           Reference(name, project, "MergeRequest", e.TargetIID, e.TargetTitle, ev),
                           e.ActionName == "accepted" ? "merged" : e.ActionName);
  } else if (e.TargetType == "Issue" || e.TargetType == "WorkItem") {
    ev.Kind = "issue";
    ev.Title = fmt::format("{}: issue {}",
                           Reference(name, project, "Issue", e.TargetIID, e.TargetTitle, ev),
                           e.ActionName);
  } else {
    ev.Kind = "other";
    // An empty action still gives "name: ", trailing space included.
    ev.Title = name + ": " + e.ActionName;
    if (!e.TargetType.empty()) ev.Title += " " + e.TargetType;
    if (!e.TargetTitle.empty()) ev.Title += " " + e.TargetTitle;
  }
  return ev;
}

}  // namespace qor::gitlab::internal

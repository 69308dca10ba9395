// One feed event into an Event: kind, title and extra members by event type.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/github/github.hpp"

namespace qor::github::internal {

namespace {

// Payload fields are read one by one: a field of an unexpected type stays
// empty or absent and the rest is still read.
std::string Str(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only JSON integers count. A float, string, null or absent member gives nullopt, and so does an
// unsigned value above INT64_MAX instead of wrapping negative.
std::optional<int64_t> Int(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// Only a real JSON true gives true; for example, a "true" string reads as false.
bool Bool(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The member when it is an object; absent otherwise (null included).
const Json* Obj(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// An issue or pull request object.
struct Item {
  int64_t number = 0;
  std::string title, url;
  bool merged = false;
};

// A null object yields number 0 and empty strings. Number 0 then means no number to Target and
// SetNumberAndURL.
Item ReadItem(const Json* o) {
  Item it;
  if (o == nullptr) return it;
  it.number = Int(*o, "number").value_or(0);
  it.title = Str(*o, "title");
  it.url = Str(*o, "html_url");
  it.merged = Bool(*o, "merged");
  return it;
}

// "owner/name#12 Fix the parser".
std::string Target(const std::string& repo, int64_t number, const std::string& title) {
  // Each part is added only when present: repo "owner/name", number 0 and empty title give just
  // "owner/name".
  std::string out = repo;
  if (number != 0) out += fmt::format("#{}", number);
  if (!title.empty()) out += " " + title;
  return out;
}

using Extra = std::map<std::string, Json>;

void SetNumberAndURL(Extra& extra, int64_t number, const std::string& url) {
  // Zero and empty values are left out, so absent members stay absent rather than appearing as 0
  // or "".
  if (number != 0) extra["number"] = number;
  if (!url.empty()) extra["url"] = url;
}

// A comment's or review's body and link.
void SetBodyAndURL(Extra& extra, const Json* o) {
  if (o == nullptr) return;
  // A body that is only whitespace is dropped after trimming. For example, "  nice  " is stored as
  // "nice".
  std::string body(TrimSpace(Str(*o, "body")));
  if (!body.empty()) extra["body"] = webapi::Truncate(body, webapi::kMaxBodyBytes);
  std::string url = Str(*o, "html_url");
  // This overwrites any url already set. Called after SetNumberAndURL, it lets the comment's link
  // replace the issue's or pull request's link.
  if (!url.empty()) extra["url"] = url;
}

std::string Lower(std::string s) { return AsciiLower(s); }

void Push(const std::string& repo, const Json& p, webapi::Event& ev) {
  std::string ref = Str(p, "ref");
  // Only the branch prefix is stripped; a tag ref such as "refs/tags/v1" stays whole.
  if (StartsWith(ref, "refs/heads/")) ref = ref.substr(std::string_view("refs/heads/").size());
  int64_t count = 0;
  const Json* commits = p.is_object() && p.contains("commits") && p["commits"].is_array()
                            ? &p["commits"]
                            : nullptr;
  // The commit count comes from distinct_size first, then size, then the length of commits.
  // distinct_size 1 with size 2 gives 1. A non-integer size such as "many" or a null distinct_size
  // falls through to the next source.
  if (auto d = Int(p, "distinct_size")) {
    count = *d;
  } else if (auto s = Int(p, "size")) {
    count = *s;
  } else if (commits) {
    count = static_cast<int64_t>(commits->size());
  }
  // A count of 0 gives just "pushed"; 1 gives "pushed 1 commit"; 3 gives "pushed 3 commits".
  std::string text = count == 0 ? "pushed" : fmt::format("pushed {} commit{}", count, count == 1 ? "" : "s");
  ev.Kind = "push";
  ev.Title = fmt::format("{}: {} to {}", repo, text, ref);
  // The message comes from the last element of commits, not the first.
  if (commits && !commits->empty()) ev.Title += ": " + webapi::FirstLine(Str(commits->back(), "message"));
  ev.Extra["ref"] = ref;
  if (count > 0) ev.Extra["commits"] = count;
}

void CreateOrDelete(const std::string& type, const std::string& repo, const Json& p,
                    webapi::Event& ev) {
  // Any type other than CreateEvent reads as deleted; Convert calls this only for CreateEvent and
  // DeleteEvent.
  const std::string done = type == "CreateEvent" ? "created" : "deleted";
  const std::string ref_type = Str(p, "ref_type");
  // This replaces the payload's own action set by Convert; an action of "started" becomes
  // "created".
  ev.Extra["action"] = done;
  if (ref_type == "repository") {
    ev.Kind = "repository";
    ev.Title = fmt::format("{}: repository {}", repo, done);
    return;
  }
  // Any ref_type other than repository or tag, including an empty one, gives kind branch. The
  // title still shows the raw ref_type.
  ev.Kind = ref_type == "tag" ? "tag" : "branch";
  const std::string ref = Str(p, "ref");
  ev.Title = fmt::format("{}: {} {} {}", repo, ref_type, ref, done);
  ev.Extra["ref"] = ref;
}

}  // namespace

std::optional<webapi::Event> Convert(const std::string& id, const std::string& type,
                                     const std::string& repo, const Json& payload, Time created) {
  const Json& p = payload;
  webapi::Event ev;
  // The uid is "github:" followed by the feed's id; the connector keys each observation by it.
  ev.UID = "github:" + id;
  ev.TS = created;
  ev.App = "GitHub";
  ev.Extra["repo"] = repo;
  ev.Extra["event_type"] = type;
  // The payload's top-level action is copied first. Several branches below overwrite it with a
  // more exact value.
  const std::string action = Str(p, "action");
  if (!action.empty()) ev.Extra["action"] = action;

  if (type == "PushEvent") {
    Push(repo, p, ev);
  } else if (type == "CreateEvent" || type == "DeleteEvent") {
    CreateOrDelete(type, repo, p, ev);
  } else if (type == "IssuesEvent") {
    Item issue = ReadItem(Obj(p, "issue"));
    ev.Kind = "issue";
    ev.Title = fmt::format("{}: issue {}", Target(repo, issue.number, issue.title), action);
    SetNumberAndURL(ev.Extra, issue.number, issue.url);
  } else if (type == "IssueCommentEvent") {
    Item issue = ReadItem(Obj(p, "issue"));
    ev.Kind = "comment";
    ev.Title = "Comment on " + Target(repo, issue.number, issue.title);
    SetNumberAndURL(ev.Extra, issue.number, issue.url);
    SetBodyAndURL(ev.Extra, Obj(p, "comment"));
  } else if (type == "PullRequestEvent") {
    Item pr = ReadItem(Obj(p, "pull_request"));
    // If the pull_request object has no number, the payload's top-level number is used; number 7
    // with no pull_request number still gives "#7".
    int64_t number = pr.number != 0 ? pr.number : Int(p, "number").value_or(0);
    // Merged needs both action "closed" and merged true. The title and action then say "merged"
    // instead of "closed".
    bool merged = action == "closed" && pr.merged;
    ev.Kind = "pull_request";
    ev.Title = fmt::format("{}: pull request {}", Target(repo, number, pr.title), merged ? "merged" : action);
    SetNumberAndURL(ev.Extra, number, pr.url);
    if (merged) ev.Extra["action"] = "merged";
  } else if (type == "PullRequestReviewEvent") {
    Item pr = ReadItem(Obj(p, "pull_request"));
    const Json* review = Obj(p, "review");
    // The state is lowercased for the action and shown with spaces in the title:
    // "CHANGES_REQUESTED" becomes action "changes_requested" and title text "changes requested".
    std::string state = review ? Lower(Str(*review, "state")) : "";
    ev.Kind = "review";
    ev.Title = "Review of " + Target(repo, pr.number, pr.title);
    if (!state.empty()) {
      std::string words = state;
      std::replace(words.begin(), words.end(), '_', ' ');
      ev.Title += ": " + words;
    }
    if (review) {
      std::string body(TrimSpace(Str(*review, "body")));
      if (!body.empty()) ev.Extra["body"] = webapi::Truncate(body, webapi::kMaxBodyBytes);
    }
    // The payload action such as "created" is kept when the review has no state.
    if (!state.empty()) ev.Extra["action"] = state;
    SetNumberAndURL(ev.Extra, pr.number, pr.url);
    // The review's link is set after SetNumberAndURL, so it replaces the pull request's link.
    if (review) {
      std::string url = Str(*review, "html_url");
      if (!url.empty()) ev.Extra["url"] = url;
    }
  } else if (type == "PullRequestReviewCommentEvent") {
    Item pr = ReadItem(Obj(p, "pull_request"));
    ev.Kind = "comment";
    ev.Title = "Review comment on " + Target(repo, pr.number, pr.title);
    SetNumberAndURL(ev.Extra, pr.number, pr.url);
    SetBodyAndURL(ev.Extra, Obj(p, "comment"));
  } else if (type == "CommitCommentEvent") {
    ev.Kind = "comment";
    ev.Title = repo + ": commit comment";
    SetBodyAndURL(ev.Extra, Obj(p, "comment"));
  } else if (type == "ReleaseEvent") {
    const Json* release = Obj(p, "release");
    // A release event without a release object is dropped entirely.
    if (release == nullptr) return std::nullopt;
    std::string tag = Str(*release, "tag_name");
    std::string name = Str(*release, "name");
    ev.Kind = "release";
    // The release name is preferred, and the tag is used when the name is empty: name "" and tag
    // "v2" give "release v2".
    ev.Title = fmt::format("{}: release {} {}", repo, name.empty() ? tag : name, action);
    // An empty tag is what GitHub said: the member tells a reader so.
    ev.Extra["ref"] = tag;
    std::string url = Str(*release, "html_url");
    if (!url.empty()) ev.Extra["url"] = url;
  } else if (type == "ForkEvent") {
    ev.Kind = "fork";
    ev.Title = repo + ": forked";
    // The target is added only when forkee is an object; a null forkee gives just "forked".
    if (const Json* forkee = Obj(p, "forkee")) ev.Title += " to " + Str(*forkee, "full_name");
  } else if (type == "GollumEvent") {
    ev.Kind = "wiki";
    ev.Title = repo + ": wiki edited";
  } else if (type == "WatchEvent" || type == "MemberEvent" || type == "PublicEvent" ||
             type == "SponsorshipEvent") {
    // These event types are read but not imported.
    return std::nullopt;
  } else {
    std::string name = type;
    // The "Event" suffix is removed, so "DiscussionEvent" becomes "Discussion"; a type without
    // that suffix is kept whole.
    if (EndsWith(name, "Event")) name.resize(name.size() - 5);
    ev.Kind = "other";
    ev.Title = repo + ": " + name;
  }
  return ev;
}

}  // namespace qor::github::internal

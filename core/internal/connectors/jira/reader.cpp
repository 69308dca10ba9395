// Reading Jira's answers: users, times, issues with their comments, work
// logs and change log, and the search pages.
#include <set>

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/answer.hpp"
#include "internal/connectors/jira/jira.hpp"
#include "internal/http/escape.hpp"

namespace qor::jira::internal {

namespace {

using webapi::EachObject;
using webapi::ReadInt;
using webapi::ReadList;
using webapi::ReadObject;
using webapi::ReadString;

// A missing key yields a zero Time, not an error; a present value goes through ParseTime, which
// also yields a zero Time for a non-string or empty value.
Result<Time> EntryTime(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Time();
  return ParseTime(*it);
}

// A text member of a member object: fields.project.key and the like.
Status ReadNested(const Json& obj, const char* outer, const char* key, std::string& out) {
  QOR_ASSIGN_OR_RETURN(const Json* o, ReadObject(obj, outer));
  if (o == nullptr) return OK();
  return ReadString(*o, key, out);
}

// An absent member gives an empty optional. All three ids are read, and any of them may stay
// empty; Is decides later which one identifies the user.
Result<std::optional<User>> ReadUser(const Json& obj, const char* key) {
  QOR_ASSIGN_OR_RETURN(const Json* o, ReadObject(obj, key));
  if (o == nullptr) return std::optional<User>();
  User u;
  QOR_RETURN_IF_ERROR(ReadString(*o, "accountId", u.AccountID));
  QOR_RETURN_IF_ERROR(ReadString(*o, "name", u.Name));
  QOR_RETURN_IF_ERROR(ReadString(*o, "key", u.Key));
  return std::optional<User>(std::move(u));
}

// Keeps only the comments whose author Is me. With an empty me, Is is false for every author, so
// no comment is kept.
Status ReadComments(const Json& fields, const std::optional<User>& me, Issue& issue) {
  QOR_ASSIGN_OR_RETURN(const Json* comment, ReadObject(fields, "comment"));
  if (comment == nullptr) return OK();
  QOR_ASSIGN_OR_RETURN(const Json* list, ReadList(*comment, "comments"));
  return EachObject(list, "comments", [&](const Json& j) -> Status {
    Issue::Comment c;
    QOR_RETURN_IF_ERROR(ReadString(j, "id", c.ID));
    QOR_ASSIGN_OR_RETURN(c.Author, ReadUser(j, "author"));
    // Other people's comments are dropped before their body is read, so a bad body on such a
    // comment cannot fail the issue.
    if (!Is(c.Author, me)) return OK();
    QOR_RETURN_IF_ERROR(ReadString(j, "body", c.Body));
    c.Created = EntryTime(j, "created");
    issue.Comments.push_back(std::move(c));
    return OK();
  });
}

// Same filter as ReadComments, over fields.worklog.worklogs; an unreadable timeSpentSeconds on a
// kept entry fails the whole issue.
Status ReadWorklogs(const Json& fields, const std::optional<User>& me, Issue& issue) {
  QOR_ASSIGN_OR_RETURN(const Json* worklog, ReadObject(fields, "worklog"));
  if (worklog == nullptr) return OK();
  QOR_ASSIGN_OR_RETURN(const Json* list, ReadList(*worklog, "worklogs"));
  return EachObject(list, "worklogs", [&](const Json& j) -> Status {
    Issue::Worklog w;
    QOR_RETURN_IF_ERROR(ReadString(j, "id", w.ID));
    QOR_ASSIGN_OR_RETURN(w.Author, ReadUser(j, "author"));
    if (!Is(w.Author, me)) return OK();
    QOR_RETURN_IF_ERROR(ReadString(j, "comment", w.Comment));
    w.Started = EntryTime(j, "started");
    w.Updated = EntryTime(j, "updated");
    QOR_RETURN_IF_ERROR(ReadInt(j, "timeSpentSeconds", w.TimeSpentSeconds));
    issue.Worklogs.push_back(std::move(w));
    return OK();
  });
}

// Reads the changelog from the issue's top level (ReadIssue passes j, not fields), since it comes
// beside fields when expanded.
Status ReadHistories(const Json& j, const std::optional<User>& me, Issue& issue) {
  QOR_ASSIGN_OR_RETURN(const Json* changelog, ReadObject(j, "changelog"));
  if (changelog == nullptr) return OK();
  QOR_ASSIGN_OR_RETURN(const Json* list, ReadList(*changelog, "histories"));
  return EachObject(list, "histories", [&](const Json& h) -> Status {
    Issue::History hist;
    QOR_RETURN_IF_ERROR(ReadString(h, "id", hist.ID));
    QOR_ASSIGN_OR_RETURN(hist.Author, ReadUser(h, "author"));
    if (!Is(hist.Author, me)) return OK();
    hist.Created = EntryTime(h, "created");
    QOR_ASSIGN_OR_RETURN(const Json* items, ReadList(h, "items"));
    // An error in any item of a kept history fails the whole issue, not just that history.
    QOR_RETURN_IF_ERROR(EachObject(items, "items", [&](const Json& i) -> Status {
      Issue::Item item;
      QOR_RETURN_IF_ERROR(ReadString(i, "field", item.Field));
      QOR_RETURN_IF_ERROR(ReadString(i, "fromString", item.FromString));
      QOR_RETURN_IF_ERROR(ReadString(i, "toString", item.ToString));
      hist.Items.push_back(std::move(item));
      return OK();
    }));
    issue.Histories.push_back(std::move(hist));
    return OK();
  });
}

// True only for exactly five characters: a sign and four digits. "+0200" passes; "+02:00" (six
// characters) and "Z" do not.
bool IsOffset(std::string_view s) {
  if (s.size() != 5 || (s[0] != '+' && s[0] != '-')) return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// When either side has an accountId, only accountIds are compared: {AccountID "x"} against {Key
// "k"} is false even if the keys match. Otherwise a shared non-empty Key, then a shared non-empty
// Name, makes a match. An empty optional on either side never matches.
bool Is(const std::optional<User>& a, const std::optional<User>& b) {
  if (!a || !b) return false;
  if (!a->AccountID.empty() || !b->AccountID.empty()) return a->AccountID == b->AccountID;
  if (!a->Key.empty() && a->Key == b->Key) return true;
  return !a->Name.empty() && a->Name == b->Name;
}

// A non-string or empty value gives a zero Time without an error. Only a non-empty string that no
// known form reads is an error.
Result<Time> ParseTime(const Json& v) {
  if (!v.is_string()) return Time();
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty()) return Time();
  // RFC 3339, with or without a fraction of any length.
  auto t = Time::ParseMoment(s);
  // Jira's own form: an offset of four digits without a colon
  // ("2024-05-10T14:03:27.000+0200"), with or without a fraction.
  if (!t && !Is(t.error(), ErrTimeOutOfRange) && s.size() > 5 &&
      IsOffset(std::string_view(s).substr(s.size() - 5))) {
    // Puts a colon before the last two characters: "…+0200" becomes "…+02" + ":" + "00", that is
    // "…+02:00". It is tried only when the first parse failed for a reason other than range.
    t = Time::ParseMoment(s.substr(0, s.size() - 2) + ":" + s.substr(s.size() - 2));
  }
  if (t) return *t;
  // A date of the right form that a Time cannot hold is not a new form.
  if (Is(t.error(), ErrTimeOutOfRange)) {
    // The error wraps ErrTimeOutOfRange, so callers can still tell it apart from an unknown format
    // with Is.
    return Fail(Error::Wrapping(fmt::format("time {} out of range", Quote(s)), {ErrTimeOutOfRange}));
  }
  return Fail(fmt::format("unknown time format {}", Quote(s)));
}

// Serves as the Keep filter of the issue answer shape in Fetch. The std::less<> comparator lets
// contains take a string_view without building a std::string.
bool IssueMember(std::string_view name) {
  // Every member name ReadIssue and its helpers read, whatever the depth:
  // a name read here but missing below would read as absent.
  static const std::set<std::string, std::less<>> kIssueMembers = {
      "id",         "key",      "fields",    "summary",    "created",  "creator",
      "reporter",   "accountId", "name",     "project",    "issuetype", "status",
      "comment",    "comments", "author",    "body",       "worklog",  "worklogs",
      "started",    "updated",  "timeSpentSeconds", "changelog", "histories", "items",
      "field",      "fromString", "toString"};
  return kIssueMembers.contains(name);
}

// A null answer gives an empty Issue; any other non-object is a type error. Without fields, only
// id, key and the changelog are read. The first failed read stops the whole issue.
Result<Issue> ReadIssue(const Json& j, const std::optional<User>& me) {
  Issue issue;
  if (j.is_null()) return issue;
  if (!j.is_object()) return Fail(JSONTypeError(j, "issue", "object"));
  QOR_RETURN_IF_ERROR(ReadString(j, "id", issue.ID));
  QOR_RETURN_IF_ERROR(ReadString(j, "key", issue.Key));
  QOR_ASSIGN_OR_RETURN(const Json* fields, ReadObject(j, "fields"));
  if (fields != nullptr) {
    const Json& f = *fields;
    QOR_RETURN_IF_ERROR(ReadString(f, "summary", issue.Summary));
    issue.Created = EntryTime(f, "created");
    QOR_ASSIGN_OR_RETURN(issue.Creator, ReadUser(f, "creator"));
    QOR_ASSIGN_OR_RETURN(issue.Reporter, ReadUser(f, "reporter"));
    QOR_RETURN_IF_ERROR(ReadNested(f, "project", "key", issue.Project));
    QOR_RETURN_IF_ERROR(ReadNested(f, "issuetype", "name", issue.IssueType));
    QOR_RETURN_IF_ERROR(ReadNested(f, "status", "name", issue.Status));
    QOR_RETURN_IF_ERROR(ReadComments(f, me, issue));
    QOR_RETURN_IF_ERROR(ReadWorklogs(f, me, issue));
  }
  QOR_RETURN_IF_ERROR(ReadHistories(j, me, issue));
  return issue;
}

namespace {

// One search answer. next_page_token drives the new endpoint's paging, and total drives the old
// one's.
struct SearchPage {
  std::vector<std::string> keys;
  std::string next_page_token;
  int64_t total = 0;
};

// The decoder keeps a reference to out, so the page must outlive the Get that runs it. A null
// answer leaves the page empty, which ends paging.
webapi::Decoder ReadSearch(SearchPage& out) {
  return [&out](const Json& j) -> Status {
    if (j.is_null()) return OK();
    if (!j.is_object()) return Fail(JSONTypeError(j, "search", "object"));
    QOR_ASSIGN_OR_RETURN(const Json* issues, ReadList(j, "issues"));
    QOR_RETURN_IF_ERROR(EachObject(issues, "issues", [&](const Json& i) -> Status {
      std::string key;
      QOR_RETURN_IF_ERROR(ReadString(i, "key", key));
      out.keys.push_back(std::move(key));
      return OK();
    }));
    QOR_RETURN_IF_ERROR(ReadString(j, "nextPageToken", out.next_page_token));
    return ReadInt(j, "total", out.total);
  };
}

}  // namespace

// Collects keys page by page until no more are reported or kMaxKeys is reached. The bound is
// checked before each page, so the list can exceed kMaxKeys by up to one page; reaching the bound
// sets Capped.
Result<Keys> Reader::SearchJQL(const Context& ctx, const std::string& jql) {
  Keys keys;
  std::string token;
  while (keys.List.size() < kMaxKeys) {
    SearchPage page;
    webapi::Values query{{"jql", {jql}}, {"fields", {"summary"}}, {"maxResults", {std::to_string(kPageSize)}}};
    // Once old_search_ is set, this Reader never tries the new endpoint again, for later pages or
    // later searches.
    const bool on_new = !old_search_;
    if (on_new) {
      if (!token.empty()) query["nextPageToken"] = {token};
      auto got = client_.Get(ctx, "rest/api/2/search/jql", query, ReadSearch(page));
      if (!got) {
        // A server without the new endpoint: the old one, for the rest of the Run.
        if (!webapi::IsStatus(got.error(), {404})) return Fail(got.error());
        // A 404 on a later page also switches endpoints. The old endpoint then starts at the count
        // of keys already held.
        old_search_ = true;
        // Drops anything partly decoded from the failed answer, and the token, since the old
        // endpoint pages by startAt.
        page = SearchPage{};
        query.erase("nextPageToken");
      }
    }
    if (old_search_) {
      // startAt is the number of keys collected so far. With total 250 and pages of 100, startAt
      // goes 0, 100, 200; after the third page 250 is not below 250, so paging stops.
      query["startAt"] = {std::to_string(keys.List.size())};
      QOR_RETURN_IF_ERROR(client_.Get(ctx, "rest/api/2/search", query, ReadSearch(page)));
    }
    // An empty page stops paging even if total or a token says there is more, so a server that
    // keeps promising more cannot loop forever.
    const bool listed = !page.keys.empty();
    for (auto& k : page.keys) keys.List.push_back(std::move(k));
    const bool more = listed && (old_search_ ? static_cast<int64_t>(keys.List.size()) < page.total
                                             : !page.next_page_token.empty());
    if (!more) return keys;
    token = std::move(page.next_page_token);
  }
  keys.Capped = true;
  return keys;
}

Result<Keys> Reader::Search(const Context& ctx, Time since) {
  // Whole minutes are rounded down, and one is added so the window never falls short of since. For
  // example, 90 seconds ago gives 1 + 1, so the window is "-2m".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now_().Sub(since)).count() + 1;
  const std::string window = fmt::format("\"-{}m\"", minutes);
  for (;;) {
    std::string jql = fallback_jql_
                          ? "updated >= " + window +
                                " AND (assignee = currentUser() OR reporter = currentUser() OR "
                                "watcher = currentUser())"
                          : "issuekey IN updatedBy(currentUser(), " + window + ")";
    if (!jql_.empty()) jql += " AND (" + jql_ + ")";
    jql += " ORDER BY updated DESC";
    auto keys = SearchJQL(ctx, jql);
    // The error is returned as it is when the fallback is already in use or a user filter jql_ is
    // present; only the bare updatedBy query falls back.
    if (keys || fallback_jql_ || !jql_.empty()) return keys;
    // A server without updatedBy refuses the query: the wider form, for the
    // rest of the Run.
    if (!webapi::IsStatus(keys.error(), {400})) return keys;
    // The loop runs at most twice, since fallback_jql_ is now set.
    fallback_jql_ = true;
  }
}

Result<webapi::Batch> Reader::Fetch(const Context& ctx, Time since) {
  // The user is read once per Reader. A null myself answer still stores a user with empty ids, and
  // then no comment, worklog or history matches.
  if (!me_) {
    User me;
    QOR_RETURN_IF_ERROR(client_.Get(ctx, "rest/api/2/myself", {}, [&](const Json& j) -> Status {
      if (j.is_null()) return OK();
      if (!j.is_object()) return Fail(JSONTypeError(j, "myself", "object"));
      QOR_RETURN_IF_ERROR(ReadString(j, "accountId", me.AccountID));
      QOR_RETURN_IF_ERROR(ReadString(j, "name", me.Name));
      return ReadString(j, "key", me.Key);
    }));
    me_ = std::move(me);
  }
  QOR_ASSIGN_OR_RETURN(Keys keys, Search(ctx, since));
  // A search that hit its key bound marks the whole batch as capped.
  webapi::Batch batch{.Events = {}, .Capped = keys.Capped};
  const webapi::Values query{
      {"fields", {"summary,created,creator,reporter,comment,worklog,project,issuetype,status"}},
      {"expand", {"changelog"}}};
  // Pages overlap when issues are updated while they are read (an issue
  // moves to the top and the next page repeats what it pushed down): each
  // issue is read once a pass.
  std::set<std::string> read;
  static const webapi::AnswerShape kIssueShape{.Keep = &IssueMember, .MaxValues = kMaxIssueValues};
  for (const std::string& key : keys.List) {
    // A key already read this pass is skipped.
    if (!read.insert(key).second) continue;
    Issue issue;
    auto got = client_.Get(
        ctx, "rest/api/2/issue/" + http::PathSegmentEscape(key), query,
        [&](const Json& j) -> Status {
          // issue is only filled when the answer decodes. On failure it stays default and got
          // carries the error.
          QOR_ASSIGN_OR_RETURN(issue, ReadIssue(j, me_));
          return OK();
        },
        &kIssueShape);
    if (!got) {
      // Gone or hidden since the search: the rest of the pass goes on.
      if (webapi::IsStatus(got.error(), {404, 403})) continue;
      // Too large to read: it would fail every pass while it stays in the
      // window (a failed pass does not move it), so it alone is passed
      // over, named once a Run.
      if (Is(got.error(), webapi::ErrAnswerTooLarge)) {
        batch.Skipped.push_back({.Attr = "issue", .Name = key, .Err = got.error()});
        continue;
      }
      return Fail(got.error());
    }
    for (auto& ev : Events(since, issue)) batch.Events.push_back(std::move(ev));
  }
  return batch;
}

}  // namespace qor::jira::internal

// The Jira importer against a scripted Jira over a real socket: reading
// users and times, the entries of one issue by the user inside the window,
// the search with its JQL forms, its fallbacks and its key cap, an entry too
// large to store, and the JQL and e-mail options. What every web importer
// shares is tested in webapi.
#include "internal/connectors/jira/jira.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "testing/log_lines.hpp"

namespace qor::jira {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using internal::User;
using webapifake::FakeService;
using webapifake::Logged;
using webapifake::Reply;

// Every Reader's clock answers this fixed moment. kSince opens the window two hours earlier, so an
// entry at At(m) is inside it for m up to 120: at exactly 120 it equals since and is not before
// it.
const Time kT0 = *Time::Parse("2024-05-10T12:00:00Z");
const Time kSince = kT0.Add(-std::chrono::hours(2));

// A time n minutes before kT0 in Jira's own form.
std::string At(int minutes_before_t0) {
  // Shifts the UTC moment two hours forward and labels it +0200, so the text names the same
  // moment. Example: At(30) gives 2024-05-10T13:30:00.000+0200, which is 11:30 UTC.
  Time t = kT0.Add(-std::chrono::minutes(minutes_before_t0));
  std::string s = t.Add(std::chrono::hours(2)).Format();  // as +02:00 wall time
  // The first 19 characters keep the date and the seconds; the milliseconds and the colon-less
  // offset are Jira's own form.
  return s.substr(0, 19) + ".000+0200";
}

const Json kMe = {{"accountId", "me-1"}, {"name", "me"}};
// Same name as kMe but another account id. Is compares only the account ids when one is present,
// so this user is never taken for me.
const Json kOther = {{"accountId", "other-2"}, {"name", "me"}};

// The handlers run on the service's threads while the test thread may call SetIssue, so the issue
// map is read and written under mu.
struct FakeJira {
  std::mutex mu;
  std::map<std::string, Reply> issues;  // by key; others answer 404
  std::unique_ptr<FakeService> svc;     // last: stops before what its handlers read

  FakeJira() {
    auto f = FakeService::Start();
    EXPECT_TRUE(f.has_value()) << ErrText(f);
    svc = std::move(*f);
    // The only identity the readers learn is kMe's, so kMe's account id is what marks an entry as
    // the user's.
    svc->Replies("GET", "/jira/rest/api/2/myself", {Reply{.Body = kMe.dump()}});
  }
  void SetIssue(const std::string& key, Reply r) {
    std::lock_guard g(mu);
    issues[key] = std::move(r);
    // The reply is looked up at request time under mu, so a later SetIssue for the same key
    // changes what the next fetch receives.
    svc->Handle("GET", "/jira/rest/api/2/issue/" + key, [this, key](const Logged&) {
      std::lock_guard g(mu);
      return issues[key];
    });
  }
  void SetIssue(const std::string& key, const Json& issue) { SetIssue(key, Reply{.Body = issue.dump()}); }
  // The new endpoint lists these keys on one page.
  void Found(std::vector<std::string> keys) {
    Json issues = Json::array();
    // Each listed issue has id "1"; the search only passes keys on, and UIDs take their id from
    // the issue's own answer.
    for (const auto& k : keys) issues.push_back({{"id", "1"}, {"key", k}});
    svc->Replies("GET", "/jira/rest/api/2/search/jql", {Reply{.Body = Json{{"issues", issues}}.dump()}});
  }
};

internal::Reader ReaderFor(const FakeJira& j, std::string jql = "") {
  // No e-mail, so the client sends Bearer with the token. Error texts show paths relative to this
  // /jira/ root.
  auto c = webapi::Client::New(j.svc->URL("/jira/"), std::nullopt, internal::Auth("", "pat"));
  EXPECT_TRUE(c.has_value()) << ErrText(c);
  // The base URL is a different host from the client's address; it appears only in each event's
  // url member, which the fetch test compares as text.
  return internal::Reader(std::move(*c), "https://jira.example.com", std::move(jql), [] { return kT0; });
}

TEST(User, WhoIsMe) {
  struct Case {
    std::optional<User> a, b;
    bool same;
  };
  // Each row is a, b and whether Is should match them. Two empty users never match, and an absent
  // user matches nobody on either side.
  const Case cases[] = {
      {User{.AccountID = "x"}, User{.AccountID = "x"}, true},
      // An account id on either side is the only thing compared.
      {User{.AccountID = "x", .Name = "n", .Key = "k"}, User{.AccountID = "y", .Name = "n", .Key = "k"}, false},
      {User{.AccountID = "x", .Name = "n"}, User{.Name = "n"}, false},
      {User{.Name = "n", .Key = "k"}, User{.Name = "m", .Key = "k"}, true},
      {User{.Name = "n", .Key = "k"}, User{.Name = "n", .Key = "j"}, true},  // key differs, name decides
      {User{.Name = "n"}, User{.Name = "n"}, true},
      {User{}, User{}, false},
      {std::nullopt, User{.Name = "n"}, false},
      {User{.Name = "n"}, std::nullopt, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index in the message names the failing row.
    EXPECT_EQ(internal::Is(cases[i].a, cases[i].b), cases[i].same) << i;
  }
}

TEST(Time, JirasFormsAndTheUnset) {
  struct Case {
    Json value;
    std::string want;  // RFC 3339 in UTC; "" = unset; "!" = unknown; "range" = out of range
  };
  // Colon-less offsets (Jira's form), colon offsets, fractions of any length and Z all read.
  // Example: 14:03:27.123456-0130 is 15:33:27.123456 UTC. A number reads as unset, not as an
  // error, while a two-digit "+02" offset or a month of 13 is an unknown format.
  const Case cases[] = {
      {"2024-05-10T14:03:27.000+0200", "2024-05-10T12:03:27Z"},
      {"2024-05-10T14:03:27.123+0200", "2024-05-10T12:03:27.123Z"},
      {"2024-05-10T14:03:27+0200", "2024-05-10T12:03:27Z"},
      {"2024-05-10T14:03:27.123456-0130", "2024-05-10T15:33:27.123456Z"},
      {"2024-05-10T12:03:27Z", "2024-05-10T12:03:27Z"},
      {"2024-05-10T14:03:27.5+02:00", "2024-05-10T12:03:27.5Z"},
      {nullptr, ""},
      {"", ""},
      {12345, ""},
      {"2024-05-10 14:03", "!"},
      {"2024-05-10T14:03:27+02", "!"},
      {"yesterday", "!"},
      {"2024-13-10T14:03:27.000+0200", "!"},
      // Jira's own form and RFC 3339, naming moments a Time cannot hold.
      {"3000-01-01T00:00:00.000+0000", "range"},
      {"3000-01-01T00:00:00Z", "range"},
      {"0001-01-01T00:00:00.000+0000", "range"},
  };
  for (const Case& c : cases) {
    auto t = internal::ParseTime(c.value);
    if (c.want == "!") {
      EXPECT_EQ(ErrText(t), "unknown time format " + Quote(c.value.get<std::string>())) << c.value;
    } else if (c.want == "range") {
      EXPECT_EQ(ErrText(t), "time " + Quote(c.value.get<std::string>()) + " out of range") << c.value;
      EXPECT_TRUE(Is(t, ErrTimeOutOfRange)) << c.value;
    } else if (c.want.empty()) {
      ASSERT_TRUE(t.has_value()) << c.value;
      EXPECT_TRUE(t->IsZero()) << c.value;
    } else {
      ASSERT_TRUE(t.has_value()) << c.value << ": " << ErrText(t);
      EXPECT_EQ(t->Format(), c.want) << c.value;
    }
  }
}

// Builds one change-log entry; minutes is measured back from kT0 through At.
Json History(const std::string& id, const Json& author, int minutes, Json items) {
  return {{"id", id}, {"author", author}, {"created", At(minutes)}, {"items", std::move(items)}};
}

// One issue with an entry of every kind, inside and outside the window, by
// me and by others.
Json FixtureIssue() {
  // A status item beside an assignee item, so a history using this list is a transition whose
  // fields list both.
  Json items_status = Json::array({{{"field", "status"}, {"fromString", "To Do"}, {"toString", "In Progress"}},
                                   {{"field", "assignee"}, {"fromString", nullptr}, {"toString", "Me"}}});
  // Traced against kSince: the issue was created 30 minutes back by me, and the other reporter
  // does not matter. For comments, c1 is kept, c2 is someone else's, c3 has a null time and is
  // kept but marked, c4 is three hours old, and c5 is kept with its body cut. For work logs, w1
  // started a week ago but was updated 5 minutes ago, so it counts. w2's update at 200 minutes is
  // also outside, so it is dropped. w3 started inside and has no update time.
  return {
      {"id", "10001"},
      {"key", "ABC-1"},
      {"fields",
       {{"summary", "Fix login "},
        {"created", At(30)},
        {"creator", kMe},
        {"reporter", kOther},
        {"project", {{"key", "ABC"}}},
        {"issuetype", {{"name", "Bug"}}},
        {"status", {{"name", "In Progress"}}},
        {"comment",
         {{"comments",
           Json::array({{{"id", "c1"}, {"author", kMe}, {"body", "  looks good \n"}, {"created", At(20)}},
                        {{"id", "c2"}, {"author", kOther}, {"body", "mine"}, {"created", At(20)}},
                        {{"id", "c3"}, {"author", kMe}, {"body", "null time"}, {"created", nullptr}},
                        {{"id", "c4"}, {"author", kMe}, {"body", "too old"}, {"created", At(180)}},
                        {{"id", "c5"}, {"author", kMe}, {"body", std::string(3000, 'x')}, {"created", At(10)}}})}}},
        {"worklog",
         {{"worklogs",
           Json::array({{{"id", "w1"}, {"author", kMe}, {"comment", ""}, {"started", At(7 * 24 * 60)},
                         {"updated", At(5)}, {"timeSpentSeconds", 5400}},
                        {{"id", "w2"}, {"author", kMe}, {"started", At(7 * 24 * 60)}, {"updated", At(200)},
                         {"timeSpentSeconds", 60}},
                        {{"id", "w3"}, {"author", kMe}, {"comment", " fixed "}, {"started", At(15)},
                         {"timeSpentSeconds", 45}}})}}}}},
      {"changelog",
       {{"histories",
         Json::array({History("h1", kMe, 25, items_status),
                      History("h2", kMe, 24, Json::array({{{"field", "labels"}, {"toString", "x"}}})),
                      History("h3", kOther, 23, items_status),
                      History("h4", kMe, 22, Json::array()),
                      History("h5", kMe, 300, items_status),
                      History("h6", kMe, 21,
                              Json::array({{{"field", "Status"}, {"fromString", "A"}, {"toString", "B"}},
                                           {{"field", "labels"}},
                                           {{"field", "status"}, {"fromString", "B"}, {"toString", "C"}}}))})}}}};
}

TEST(Fetch, TheUsersEntriesOfAnIssueInsideTheWindow) {
  FakeJira j;
  j.Found({"ABC-1"});
  j.SetIssue("ABC-1", FixtureIssue());
  internal::Reader r = ReaderFor(j);
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  // A single page with no further token never sets Capped.
  EXPECT_FALSE(b->Capped);

  // The summary keeps its trailing space. The title's base "ABC-1 Fix login " is trimmed, so
  // titles read "ABC-1 Fix login".
  const Json common = {{"issue_type", "Bug"},
                       {"key", "ABC-1"},
                       {"project", "ABC"},
                       {"status", "In Progress"},
                       {"summary", "Fix login "},
                       {"url", "https://jira.example.com/browse/ABC-1"}};
  struct Want {
    std::string uid, kind, title;
    int minutes;
    Json extra;  // members beyond the common ones
    std::string unreadable;  // why Report is to skip it, when it is to
  };
  // Entries come in the order Events builds them: created, histories, comments, then work logs,
  // each in answer order. h3 is someone else's, h4 has no items and h5 is 300 minutes back. w1's
  // timestamp is its start a week back, and its empty comment adds no body. 5400 seconds format as
  // 1h30m0s. c5's 3000 bytes become 1997 bytes plus the three-byte ellipsis, 2000 bytes in all.
  const Want want[] = {
      {"jira:created:10001", "create", "ABC-1 Fix login: created", 30, Json::object()},
      {"jira:history:h1", "transition", "ABC-1 Fix login: To Do → In Progress", 25,
       {{"fields", {"status", "assignee"}}, {"from_status", "To Do"}, {"to_status", "In Progress"}}},
      {"jira:history:h2", "change", "ABC-1 Fix login: changed labels", 24, {{"fields", {"labels"}}}},
      // The last status item wins; the field's case does not matter.
      {"jira:history:h6", "transition", "ABC-1 Fix login: B → C", 21,
       {{"fields", {"Status", "labels", "status"}}, {"from_status", "B"}, {"to_status", "C"}}},
      {"jira:comment:c1", "comment", "Comment on ABC-1 Fix login", 20, {{"body", "looks good"}}},
      // Mine but without a time: named, not dropped without a word.
      {"jira:comment:c3", "comment", "Comment on ABC-1 Fix login", -1, {{"body", "null time"}},
       "created: no time"},
      {"jira:comment:c5", "comment", "Comment on ABC-1 Fix login", 10, {{"body", std::string(1997, 'x') + "…"}}},
      {"jira:worklog:w1", "worklog", "ABC-1 Fix login: logged 1h30m0s", 7 * 24 * 60, {{"time_spent_secs", 5400}}},
      {"jira:worklog:w3", "worklog", "ABC-1 Fix login: logged 45s", 15,
       {{"body", "fixed"}, {"time_spent_secs", 45}}},
  };
  // Checked before indexing, so a short list fails here rather than reading past its end.
  ASSERT_EQ(b->Events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const webapi::Event& ev = b->Events[i];
    const Want& w = want[i];
    EXPECT_EQ(ev.UID, w.uid);
    EXPECT_EQ(ev.Kind, w.kind) << w.uid;
    EXPECT_EQ(ev.Title, w.title) << w.uid;
    EXPECT_EQ(ev.App, "Jira");
    if (w.minutes < 0) {
      EXPECT_TRUE(ev.TS.IsZero()) << w.uid;
    } else {
      EXPECT_EQ(ev.TS, kT0.Add(-std::chrono::minutes(w.minutes))) << w.uid;
    }
    // An empty text in a row means the event must not be marked.
    EXPECT_EQ(ev.Unreadable ? ev.Unreadable->Message() : "", w.unreadable) << w.uid;
    Json expect = common;
    // The row's members are merged over the common ones. Json equality ignores member order, so
    // Extra's map order does not matter.
    expect.update(w.extra);
    EXPECT_EQ(Json(ev.Extra), expect) << w.uid;
  }

  auto issue_req = j.svc->RequestsTo("/jira/rest/api/2/issue/ABC-1");
  ASSERT_EQ(issue_req.size(), 1u);
  // One request per issue: it expands the change log and asks only for the fields read, with %2C
  // as the encoded comma.
  EXPECT_EQ(issue_req[0].Target,
            "/jira/rest/api/2/issue/ABC-1?expand=changelog&fields=summary%2Ccreated%2Ccreator%2Creporter%"
            "2Ccomment%2Cworklog%2Cproject%2Cissuetype%2Cstatus");
  // This covers myself and the search as well as the issue, so every request carries the Bearer
  // header and asks for JSON.
  for (const auto& req : j.svc->Requests()) {
    EXPECT_EQ(req.Headers.Get("Authorization"), "Bearer pat");
    EXPECT_EQ(req.Headers.Get("Accept"), "application/json");
  }
}

// One change of 8,000 fields makes an extra past the store's limit: that
// entry is passed over with a warning and the issue's other entries stored.
TEST(Fetch, AnEntryTooLargeToStoreIsSkippedAndTheOthersStored) {
  Json items = Json::array();
  // 8,000 field names of 17 characters each push the h9 entry's fields array past the store's
  // extra limit.
  for (int i = 0; i < 8000; ++i)
    items.push_back({{"field", "customfield_" + std::to_string(10000 + i)}});
  const Json issue = {
      {"id", "7"},
      {"key", "ABC-7"},
      {"fields",
       {{"summary", "Migration"},
        {"comment",
         {{"comments", {{{"id", "c9"}, {"author", kMe}, {"body", "done"}, {"created", At(5)}}}}}}}},
      {"changelog",
       {{"histories", {{{"id", "h9"}, {"author", kMe}, {"created", At(10)}, {"items", items}}}}}}};
  FakeJira j;
  j.Found({"ABC-7"});
  j.SetIssue("ABC-7", issue);
  internal::Reader r = ReaderFor(j);
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);

  std::vector<std::string> stored;
  // As the pipeline refuses what it cannot store.
  auto emit = [&](const Context&, model::Observation o) -> Status {
    if (auto st = o.Normalize(kT0, "host"); !st) return Fail(connector::Refusal(st.error()));
    stored.push_back(o.Title);
    return OK();
  };
  testutil::LogLines logs;
  ASSERT_TRUE(webapi::Report(Context(), logs.Logger(), "jira", std::move(b->Events), nullptr, emit)
                  .has_value());
  // Only the comment is stored; the history entry appears once in the log under its UID.
  EXPECT_THAT(stored, ElementsAre("Comment on ABC-7 Migration"));
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_THAT(logs.lines[0],
              HasSubstr("msg=\"item refused\" uid=jira:history:h9 err=\"extra is too large"));
}

TEST(Fetch, WhoCreatedTheIssue) {
  struct Case {
    Json creator, reporter;
    bool created;
  };
  const Case cases[] = {
      {kMe, kOther, true},
      {nullptr, kMe, true},        // no creator: the reporter counts
      {kOther, kMe, false},        // someone else's creator is not overruled
      {nullptr, nullptr, false},
  };
  // A fresh FakeJira per row, so no earlier reply or recorded request carries over.
  for (const Case& c : cases) {
    FakeJira j;
    j.Found({"ABC-2"});
    Json issue = {{"id", "2"}, {"key", "ABC-2"}, {"fields", {{"summary", "S"}, {"created", At(5)}}}};
    // Null in a row means the member is left out of the answer, not sent as JSON null.
    if (!c.creator.is_null()) issue["fields"]["creator"] = c.creator;
    if (!c.reporter.is_null()) issue["fields"]["reporter"] = c.reporter;
    j.SetIssue("ABC-2", issue);
    internal::Reader r = ReaderFor(j);
    auto b = r.Fetch(Context(), kSince);
    ASSERT_TRUE(b.has_value()) << ErrText(b);
    EXPECT_EQ(b->Events.size(), c.created ? 1u : 0u) << issue.dump();
  }
}

TEST(Fetch, IssueFailures) {
  FakeJira j;
  j.Found({"GONE-1", "HIDDEN-1", "ABC-2", "BAD-1"});
  // A 404 and a 403 are skipped. A 500 fails the whole Fetch, as the next check shows.
  j.SetIssue("GONE-1", Reply{.Status = 404, .Body = R"({"errorMessages":["Issue does not exist"]})"});
  j.SetIssue("HIDDEN-1", Reply{.Status = 403});
  j.SetIssue("ABC-2", Json{{"id", "2"}, {"key", "ABC-2"}, {"fields", {{"created", At(5)}, {"creator", kMe}}}});
  j.SetIssue("BAD-1", Reply{.Status = 500, .Body = "boom"});
  internal::Reader r = ReaderFor(j);
  // The path in the error is relative to the client's root, without the /jira prefix.
  EXPECT_EQ(ErrText(r.Fetch(Context(), kSince)), "GET /rest/api/2/issue/BAD-1: HTTP 500: boom");

  // Without the failing issue the pass goes on past the skipped ones.
  j.Found({"GONE-1", "HIDDEN-1", "ABC-2"});
  // The same Reader is reused. ABC-2 has no summary, so its base "ABC-2 " trims to "ABC-2" and the
  // title is "ABC-2: created".
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  ASSERT_EQ(b->Events.size(), 1u);
  EXPECT_EQ(b->Events[0].Title, "ABC-2: created");

  // An entry whose time does not read fails that entry only: it is handed
  // on marked, and the issue's other entries come with it.
  Json bad_time = {{"id", "3"}, {"key", "ABC-3"},
                   {"fields", {{"comment", {{"comments", Json::array({{{"id", "c"}, {"author", kMe}, {"created", "2024-05-10 14:03"}},
                                                                     {{"id", "d"}, {"author", kMe}, {"created", At(5)}}})}}}}}};
  j.Found({"ABC-3"});
  j.SetIssue("ABC-3", bad_time);
  // Three fetches on one Reader ask myself once, because the user read on the first is kept in the
  // Reader.
  b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  ASSERT_EQ(b->Events.size(), 2u);
  EXPECT_EQ(b->Events[0].UID, "jira:comment:c");
  ASSERT_TRUE(b->Events[0].Unreadable.has_value());
  // The unreadable text is the ParseTime error itself, quoting the raw value.
  EXPECT_EQ(b->Events[0].Unreadable->Message(), "unknown time format \"2024-05-10 14:03\"");
  EXPECT_EQ(b->Events[1].UID, "jira:comment:d");
  EXPECT_FALSE(b->Events[1].Unreadable.has_value());
  // myself was asked once in the Run.
  EXPECT_EQ(j.svc->RequestsTo("/jira/rest/api/2/myself").size(), 1u);
}

// A user as Jira Cloud writes one into every entry; the reader keeps only
// its account id.
Json CloudUser(const std::string& account_id) {
  // Four avatar links plus profile members make each author large. The answer's size is mostly
  // such repeated users, while the reader keeps only the account id.
  Json avatars = Json::object();
  for (const char* size : {"48x48", "24x24", "16x16", "32x32"}) {
    avatars[size] = "https://avatars.example.net/" + account_id + "/" + size + ".png";
  }
  return {{"self", "https://jira.example.com/rest/api/2/user?accountId=" + account_id},
          {"accountId", account_id},
          {"emailAddress", "build.bot@example.com"},
          {"avatarUrls", avatars},
          {"displayName", "Build Bot"},
          {"active", true},
          {"timeZone", "Europe/Berlin"},
          {"accountType", "atlassian"}};
}

// An issue that automation updates on every build: 10,500 changes of mine
// and two comments, some 9 MB with more values than a page may hold.
std::string LongLivedIssue() {
  const Json me = CloudUser("me-1");
  Json histories = Json::array();
  // Created at i % 100 minutes back, so all 10,500 entries fall inside the 120-minute window and
  // each one becomes a "change" event.
  for (int i = 0; i < 10500; ++i) {
    histories.push_back({{"id", std::to_string(100000 + i)},
                         {"author", me},
                         {"created", At(i % 100)},
                         {"items",
                          {{{"field", "Build"},
                            {"fieldtype", "custom"},
                            {"fieldId", "customfield_10042"},
                            {"from", nullptr},
                            {"fromString", "build-" + std::to_string(i)},
                            {"to", nullptr},
                            {"toString", "build-" + std::to_string(i + 1)}}}}});
  }
  Json comments = {{{"id", "1"}, {"author", me}, {"body", "first"}, {"created", At(50)}},
                   {{"id", "2"}, {"author", me}, {"body", "second"}, {"created", At(40)}}};
  // The issue was created 30 days back, so OPS-1 gives no create event; only its histories and two
  // comments are kept.
  return Json{{"id", "10001"},
              {"key", "OPS-1"},
              {"fields", {{"summary", "Nightly build"}, {"created", At(60 * 24 * 30)}, {"creator", me},
                          {"comment", {{"comments", comments}}}}},
              {"changelog", {{"histories", histories}}}}
      .dump();
}

// Under the byte cap, but more values read than any real change log holds.
std::string TooManyValuesIssue() {
  // Starts the histories with one empty object and appends kMaxIssueValues more, one past the cap.
  // At about three bytes a value, the text is near 3/16 of the byte cap and well under it.
  std::string text = R"({"key":"HUGE-1","changelog":{"histories":[{})";
  for (size_t i = 0; i < kMaxIssueValues; ++i) text += ",{}";
  return text + "]}}";
}

// Created 5 minutes back by me, so it yields exactly one create event; a passing issue after a
// skipped one shows that the pass went on.
const Json kSmallIssue = {{"id", "2"}, {"key", "ABC-2"}, {"fields", {{"created", At(5)}, {"creator", kMe}}}};

TEST(Fetch, ALongLivedIssueIsReadWholeAndOneTooLargeToReadIsSkippedByName) {
  FakeJira j;
  j.Found({"OPS-1", "HUGE-1", "ABC-2"});
  const std::string long_lived = LongLivedIssue();
  // The long-lived answer exceeds the general per-answer value limit, so reading it whole proves
  // issue answers use their own larger cap.
  ASSERT_TRUE(JSONHasMoreValuesThan(long_lived, webapi::kMaxAnswerValues));
  j.SetIssue("OPS-1", Reply{.Body = long_lived});
  j.SetIssue("HUGE-1", Reply{.Body = TooManyValuesIssue()});
  j.SetIssue("ABC-2", kSmallIssue);
  internal::Reader r = ReaderFor(j);
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);

  std::map<std::string, size_t> kinds;
  for (const auto& ev : b->Events) ++kinds[ev.Kind];
  EXPECT_EQ(kinds["change"], 10500u);
  EXPECT_EQ(kinds["comment"], 2u);
  EXPECT_EQ(kinds["create"], 1u);  // ABC-2; OPS-1 was created before the window
  EXPECT_EQ(b->Events.size(), 10503u);
  // OPS-1's events come first and start with its histories, so index 10499 is its last change,
  // just before its two comments.
  EXPECT_EQ(b->Events[10499].Title, "OPS-1 Nightly build: changed Build");

  // HUGE-1 is skipped by name, not failed. The 1048576 in the message is the 16777216-byte cap
  // divided by 16.
  ASSERT_EQ(b->Skipped.size(), 1u);
  EXPECT_EQ(b->Skipped[0].Attr, "issue");
  EXPECT_EQ(b->Skipped[0].Name, "HUGE-1");
  EXPECT_EQ(b->Skipped[0].Err.Message(),
            "GET /rest/api/2/issue/HUGE-1: the answer holds more than 1048576 JSON values");
}

// The issue too large to read is named once a Run, and the passes succeed,
// so the window moves on (the next search looks back one overlap). The
// answer is refused for its bytes, which skips it as a refusal for its values
// does, before a value is read: a sanitized parse of a million values takes
// seconds a pass on a busy machine.
TEST(Run, AnIssueTooLargeToReadIsNamedOnceAndThePassesGoOn) {
  FakeJira j;
  // The body is past the byte cap by its whole padding, so the answer is refused for its bytes
  // before any JSON is read.
  j.SetIssue("HUGE-1", Reply{.Body = R"({"key":"HUGE-1"})" + std::string(webapi::kMaxAnswerBytes, ' ')});
  j.SetIssue("ABC-2", kSmallIssue);
  j.Found({"HUGE-1", "ABC-2"});
  // The timeout only bounds a hung test; the Known callback normally cancels after the third pass.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::atomic<int> passes{0};
  connector::RunOptions ro;
  ro.Interval = std::chrono::milliseconds(1);
  ro.Options = Json{{"url", j.svc->URL("/jira")}, {"token", "t"}};
  // Known is counted as one call per pass here; the third call cancels the Run's context.
  ro.Known = [&, cancel = cancel](const Context&, const std::string&, const std::vector<std::string>&) {
    if (++passes == 3) cancel();
    return Result<std::set<std::string>>(std::set<std::string>{});
  };
  testutil::LogLines logs;
  auto c = New(logs.Logger(), [] { return kT0; });
  ASSERT_TRUE(c->Run(ctx, ro, [](const Context&, model::Observation) { return OK(); }).has_value());
  // Equal to three only if the Run stopped through the third Known call and not through the
  // timeout.
  ASSERT_EQ(passes.load(), 3) << "waited 60 s for three passes";

  auto searches = j.svc->RequestsTo("/jira/rest/api/2/search/jql");
  ASSERT_GE(searches.size(), 2u);
  // The clock stays at kT0, so the second pass's since is kT0 less the one-hour overlap, written
  // as "-61m". The failed issue did not hold the window back.
  EXPECT_THAT(searches[1].Query.find("jql")->second, HasSubstr("\"-61m\""));
  std::lock_guard g(logs.mu);
  // Three passes met HUGE-1, but only one warning was written: the skip is named once a Run.
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_THAT(logs.lines[0], HasSubstr("level=WARN msg=\"item skipped\""));
  EXPECT_THAT(logs.lines[0], HasSubstr(" issue=HUGE-1 "));
  EXPECT_THAT(logs.lines[0], HasSubstr("the answer is larger than 16777216 bytes"));
}

// Pages overlap when issues change while they are paged through: an issue
// listed twice is read once, and its entries come once.
TEST(Fetch, AnIssueOnTwoPagesIsReadOnce) {
  FakeJira j;
  // Both pages list ABC-2, and the second repeats ABC-1 after a new key, as happens when issues
  // change during paging.
  j.svc->Handle("GET", "/jira/rest/api/2/search/jql", [](const Logged& r) {
    if (!r.Query.contains("nextPageToken")) {
      return Reply{.Body = R"({"issues":[{"key":"ABC-1"},{"key":"ABC-2"}],"nextPageToken":"t1"})"};
    }
    return Reply{.Body = R"({"issues":[{"key":"ABC-2"},{"key":"ABC-3"},{"key":"ABC-1"}]})"};
  });
  for (const char* key : {"ABC-1", "ABC-2", "ABC-3"}) {
    j.SetIssue(key, Json{{"id", key}, {"key", key}, {"fields", {{"created", At(5)}, {"creator", kMe}}}});
  }
  internal::Reader r = ReaderFor(j);
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  std::vector<std::string> uids;
  for (const auto& e : b->Events) uids.push_back(e.UID);
  // The events keep the order of each key's first appearance.
  EXPECT_THAT(uids, ElementsAre("jira:created:ABC-1", "jira:created:ABC-2", "jira:created:ABC-3"));
  for (const char* key : {"ABC-1", "ABC-2", "ABC-3"}) {
    EXPECT_EQ(j.svc->RequestsTo(std::string("/jira/rest/api/2/issue/") + key).size(), 1u) << key;
  }
}

// The search pages of one endpoint, each answered by a function of its query.
using PageFn = std::function<Reply(const Logged&)>;

// Names K-from through K-(from+n-1), so pages that follow on give distinct keys.
Json KeysPage(int from, int n) {
  Json issues = Json::array();
  for (int i = 0; i < n; ++i) issues.push_back({{"key", "K-" + std::to_string(from + i)}});
  return issues;
}

TEST(Search, JQLFormsAndTheirFallback) {
  // 2h5m30s before kT0, which the JQL writes as "-126m".
  const Time since = kT0.Add(-(std::chrono::hours(2) + std::chrono::minutes(5) + std::chrono::seconds(30)));
  const std::string window = "\"-126m\"";
  // The narrow form lists the issues the current user updated. The fallback is wider, by update
  // time and the user's roles. Both get ORDER BY updated DESC appended, which is why the option
  // may not hold its own.
  const std::string primary = "issuekey IN updatedBy(currentUser(), " + window + ")";
  const std::string fallback =
      "updated >= " + window + " AND (assignee = currentUser() OR reporter = currentUser() OR watcher = currentUser())";
  const std::string order = " ORDER BY updated DESC";
  // The reply treated as "the function is unknown": a 400 with that message.
  const Reply refused{.Status = 400, .Body = R"({"errorMessages":["Unknown function updatedBy"]})"};
  struct Case {
    std::string name;
    std::string jql_option;
    bool refuse_primary;
    std::vector<std::string> asked;  // jql of each search request, in order
    std::string error;               // "" = the search succeeds
    bool fallback_after;
  };
  // Without an option, a 400 to the primary form retries the fallback in the same pass. With an
  // option set, the 400 is returned and the switch stays off.
  const std::vector<Case> cases = {
      {"the primary form", "", false, {primary + order}, "", false},
      {"the option joined with AND", "project = ABC", false, {primary + " AND (project = ABC)" + order}, "", false},
      {"a 400 falls back in the same pass", "", true, {primary + order, fallback + order}, "", true},
      {"with the option a 400 is final", "project = ABC", true, {primary + " AND (project = ABC)" + order},
       "GET /rest/api/2/search/jql: HTTP 400: {\"errorMessages\":[\"Unknown function updatedBy\"]}", false},
  };
  for (const Case& c : cases) {
    FakeJira j;
    j.svc->Handle("GET", "/jira/rest/api/2/search/jql", [&](const Logged& r) {
      // Only the primary form is refused; any query without updatedBy gets one key.
      if (c.refuse_primary && r.Query.find("jql")->second.find("updatedBy") != std::string::npos) {
        return refused;
      }
      return Reply{.Body = R"({"issues":[{"key":"ABC-1"}]})"};
    });
    internal::Reader r = ReaderFor(j, c.jql_option);
    auto keys = r.Search(Context(), since);
    std::vector<std::string> asked;
    for (const auto& req : j.svc->RequestsTo("/jira/rest/api/2/search/jql")) {
      asked.push_back(req.Query.find("jql")->second);
      // Each request asks only for the summary, 100 keys a page, and no page token on the first
      // page.
      EXPECT_EQ(req.Query.find("fields")->second, "summary");
      EXPECT_EQ(req.Query.find("maxResults")->second, "100");
      EXPECT_FALSE(req.Query.contains("nextPageToken"));
    }
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(keys.has_value()) << c.name << ": " << ErrText(keys);
      EXPECT_THAT(keys->List, ElementsAre("ABC-1")) << c.name;
    } else {
      EXPECT_EQ(ErrText(keys), c.error) << c.name;
    }
    // The switch is on only after the fallback was taken.
    EXPECT_EQ(r.FallbackJQL(), c.fallback_after) << c.name;
  }

  // Once fallen back, later passes use the wider form at once; a 400 to it fails.
  FakeJira j;
  // Replies answer in turn. The first Search takes the refusal and then gets the empty page from
  // the fallback. The second Search sends the fallback at once and receives the last refusal.
  j.svc->Replies("GET", "/jira/rest/api/2/search/jql", {refused, Reply{.Body = R"({"issues":[]})"}, refused});
  internal::Reader r = ReaderFor(j);
  ASSERT_TRUE(r.Search(Context(), since).has_value());
  EXPECT_EQ(ErrText(r.Search(Context(), since)),
            "GET /rest/api/2/search/jql: HTTP 400: {\"errorMessages\":[\"Unknown function updatedBy\"]}");
  auto reqs = j.svc->RequestsTo("/jira/rest/api/2/search/jql");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[2].Query.find("jql")->second, ::testing::StartsWith("updated >= "));
}

TEST(Search, PagingEndpointsAndTheKeyCap) {
  struct Case {
    std::string name;
    PageFn fresh;  // the new endpoint; empty = 404
    PageFn old;    // the old endpoint
    std::vector<std::string> asked;  // "new:<token>" or "old:<startAt>"
    size_t keys;
    bool capped;
  };
  // Tokens are "t1", "t2" and so on, read by skipping the 't'. The last page offers no token.
  auto by_token = [](int pages, int per_page) {
    return [=](const Logged& r) {
      auto it = r.Query.find("nextPageToken");
      int page = it == r.Query.end() ? 0 : std::atoi(it->second.c_str() + 1);
      Json body{{"issues", KeysPage(page * per_page, per_page)}};
      if (page + 1 < pages) body["nextPageToken"] = "t" + std::to_string(page + 1);
      return Reply{.Body = body.dump()};
    };
  };
  // The old endpoint pages by startAt against a total. Example: a total of 250 gives pages at 0,
  // 100 and 200, the last holding 50.
  auto by_start = [](int total, int per_page) {
    return [=](const Logged& r) {
      int start = std::atoi(r.Query.find("startAt")->second.c_str());
      return Reply{.Body = Json{{"issues", KeysPage(start, std::min(per_page, total - start))}, {"total", total}}.dump()};
    };
  };
  // "a page may pass the cap": two pages of 150 reach 300 while more pages are offered, so the
  // search stops capped. "the cap is not hit by the last page": three pages of 100 also reach 300,
  // but no further page is offered, so Capped stays false.
  const std::vector<Case> cases = {
      {"tokens until none is given", by_token(2, 100), nullptr, {"new:", "new:t1"}, 200, false},
      {"an empty page ends paging even with a token",
       [](const Logged&) { return Reply{.Body = R"({"issues":[],"nextPageToken":"t1"})"}; }, nullptr, {"new:"}, 0,
       false},
      {"three full pages reach the cap", by_token(10, 100), nullptr, {"new:", "new:t1", "new:t2"}, 300, true},
      {"a page may pass the cap", by_token(10, 150), nullptr, {"new:", "new:t1"}, 300, true},
      {"the cap is not hit by the last page", by_token(3, 100), nullptr, {"new:", "new:t1", "new:t2"}, 300, false},
      {"a 404 moves to the old endpoint for the same page", nullptr, by_start(250, 100),
       {"new:", "old:0", "old:100", "old:200"}, 250, false},
      {"the old endpoint stops at the cap", nullptr, by_start(1000, 100), {"new:", "old:0", "old:100", "old:200"},
       300, true},
      {"a 404 on a later page moves the rest to the old endpoint",
       [](const Logged& r) {
         // The first page is served by the new endpoint; the 404 on the second moves the search to
         // the old one at startAt 100, the count already gathered.
         if (r.Query.contains("nextPageToken")) return Reply{.Status = 404};
         return Reply{.Body = Json{{"issues", KeysPage(0, 100)}, {"nextPageToken", "t1"}}.dump()};
       },
       by_start(150, 100), {"new:", "new:t1", "old:100"}, 150, false},
  };
  for (const Case& c : cases) {
    FakeJira j;
    std::vector<std::string> asked;
    std::mutex mu;
    // Both endpoints record under mu; their handlers may run on other threads than the test.
    j.svc->Handle("GET", "/jira/rest/api/2/search/jql", [&](const Logged& r) {
      {
        std::lock_guard g(mu);
        auto it = r.Query.find("nextPageToken");
        asked.push_back("new:" + (it == r.Query.end() ? "" : it->second));
      }
      return c.fresh ? c.fresh(r) : Reply{.Status = 404, .Body = "gone"};
    });
    j.svc->Handle("GET", "/jira/rest/api/2/search", [&](const Logged& r) {
      {
        std::lock_guard g(mu);
        asked.push_back("old:" + r.Query.find("startAt")->second);
      }
      // The old endpoint never receives the new endpoint's page token.
      EXPECT_FALSE(r.Query.contains("nextPageToken"));
      return c.old(r);
    });
    internal::Reader r = ReaderFor(j);
    auto keys = r.SearchJQL(Context(), "x");
    ASSERT_TRUE(keys.has_value()) << c.name << ": " << ErrText(keys);
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(keys->List.size(), c.keys) << c.name;
    EXPECT_EQ(keys->Capped, c.capped) << c.name;
    // The old-endpoint switch is on exactly in the rows that served an old endpoint.
    EXPECT_EQ(r.OldSearch(), c.old != nullptr) << c.name;
  }

  // Once on the old endpoint, the new one is not asked again in the Run.
  FakeJira j;
  j.svc->Replies("GET", "/jira/rest/api/2/search/jql", {Reply{.Status = 404}});
  j.svc->Replies("GET", "/jira/rest/api/2/search", {Reply{.Body = R"({"issues":[],"total":0})"}});
  internal::Reader r = ReaderFor(j);
  ASSERT_TRUE(r.SearchJQL(Context(), "x").has_value());
  ASSERT_TRUE(r.SearchJQL(Context(), "x").has_value());
  // After the first 404, the second SearchJQL on this Reader goes straight to the old endpoint.
  EXPECT_EQ(j.svc->RequestsTo("/jira/rest/api/2/search/jql").size(), 1u);
  EXPECT_EQ(j.svc->RequestsTo("/jira/rest/api/2/search").size(), 2u);
  // Other errors of either endpoint fail the search.
  j.svc->Replies("GET", "/jira/rest/api/2/search", {Reply{.Status = 502, .Body = "bad gateway"}});
  // Only a 404 moves a search between endpoints; a 502 on the old one is returned as it stands.
  EXPECT_EQ(ErrText(r.SearchJQL(Context(), "x")), "GET /rest/api/2/search: HTTP 502: bad gateway");
}

// A search that stops at its key cap read the newest issues: the next pass
// searches from the last pass's start again, not from the backfill for ever.
TEST(Run, APassAfterACappedSearchLooksBackOnlyToTheLastPass) {
  FakeJira j;
  std::mutex mu;
  std::vector<std::string> first_pages;  // the jql of each pass's first search
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Each page offers another one, so every pass's search stops at its key cap.
  j.svc->Handle("GET", "/jira/rest/api/2/search/jql", [&, cancel = cancel](const Logged& r) {
    auto token = r.Query.find("nextPageToken");
    // Tokens here are bare numbers, so the first page is 0 and a token names the next page.
    const int page = token == r.Query.end() ? 0 : std::atoi(token->second.c_str());
    if (page == 0) {
      std::lock_guard g(mu);
      first_pages.push_back(r.Query.find("jql")->second);
      // Cancelling once the second pass's first search arrives stops the Run after two passes.
      if (first_pages.size() == 2) cancel();
    }
    // Always one more page: the search stops at its cap.
    Json body{{"issues", KeysPage(page * 100, 100)}, {"nextPageToken", std::to_string(page + 1)}};
    return Reply{.Body = body.dump()};
  });
  connector::RunOptions ro;
  ro.Interval = std::chrono::milliseconds(1);
  ro.Options = Json{{"url", j.svc->URL("/jira")}, {"token", "t"}};
  auto c = New(log::Logger::Discard(), [] { return kT0; });
  ASSERT_TRUE(c->Run(ctx, ro, [](const Context&, model::Observation) { return OK(); }).has_value());
  std::lock_guard g(mu);
  ASSERT_EQ(first_pages.size(), 2u);
  // The first pass reaches back over the backfill, so its window text is not the overlap's.
  EXPECT_THAT(first_pages[0], ::testing::Not(HasSubstr("\"-61m\"")));  // backfill_days back
  // Capped or not, the second pass looks back only to the first pass's start, less the one-hour
  // overlap.
  EXPECT_THAT(first_pages[1], HasSubstr("\"-61m\""));                   // the 1-hour overlap
}

TEST(Options, ASecondOrderByIsRefusedAndTheTokenSentByEmail) {
  auto check = [](Json options) {
    // Decode runs the field reading and then CheckJQL, so an empty message means the options were
    // accepted.
    auto d = webapi::Decode(internal::kService, options);
    return d ? std::string() : d.error().Message();
  };
  EXPECT_EQ(check(Json{{"jql", "project = ABC"}, {"email", "me@example.com"}}), "");
  // Any white space between the two words still makes a second ORDER BY.
  for (const char* jql : {"project = ABC order by created", "x ORDER BY y", "x order  by y",
                          "x ORDER\tBY y", "x Order\n By y"}) {
    EXPECT_EQ(check(Json{{"jql", jql}}), "jql must not contain ORDER BY") << jql;
  }
  // "orderby" has no white space between the words, a lone "order" has no "by" after it, and
  // "border" is followed by nothing, so none counts as ordering.
  for (const char* jql : {"summary ~ orderby", "text ~ \"order\"", "labels = border"}) {
    EXPECT_EQ(check(Json{{"jql", jql}}), "") << jql;
  }

  struct AuthCase {
    std::string email, token, header;
  };
  // The three short pairs encode 3, 4 and 5 bytes: no padding, two '=' and one '=' respectively.
  const AuthCase auths[] = {
      {"", "pat", "Bearer pat"},
      {"me@example.com", "api", "Basic bWVAZXhhbXBsZS5jb206YXBp"},
      {"a", "b", "Basic YTpi"},
      {"a", "bc", "Basic YTpiYw=="},
      {"ab", "cd", "Basic YWI6Y2Q="},
  };
  for (const AuthCase& a : auths) {
    http::ClientRequest req;
    // Auth returns a function that writes the header onto the request it is given.
    internal::Auth(a.email, a.token)(req);
    EXPECT_EQ(req.headers.Get("Authorization"), a.header) << a.email;
  }
}

}  // namespace
}  // namespace qor::jira

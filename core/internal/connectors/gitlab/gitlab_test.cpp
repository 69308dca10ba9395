// The GitLab importer against a scripted GitLab over a real socket: the
// conversion table, the events requests and their paging by X-Next-Page, the
// project lookups and their cache, the cap and the API base. What every web
// importer shares is tested in webapi.
#include "internal/connectors/gitlab/gitlab.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/connectors/webapi/fake/fake_service.hpp"

namespace qor::gitlab {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webapifake::FakeService;
using webapifake::Logged;
using webapifake::Reply;

// Fixed reference instant. Event times and since values are placed relative to it.
const Time kT0 = *Time::Parse("2024-05-10T12:00:00Z");

// Builds one push of one commit to main in project 7, created minutes_before_t0 minutes before
// kT0. Members of more replace or add to these defaults.
Json EventJSON(int64_t id, int minutes_before_t0, Json more = Json::object()) {
  Json e{{"id", id},
         {"project_id", 7},
         {"action_name", "pushed to"},
         {"author", {{"username", "me"}}},
         {"created_at", kT0.Add(-std::chrono::minutes(minutes_before_t0)).Format()},
         {"push_data", {{"commit_count", 1}, {"action", "pushed"}, {"ref_type", "branch"}, {"ref", "main"}}}};
  // Each member of more replaces the default whole, so {"push_data": null} removes the push
  // object.
  for (auto& [k, v] : more.items()) e[k] = v;
  return e;
}

// n push events, newest first, one minute apart from `from` minutes back.
Json Page(int64_t first_id, int n, int from) {
  // Ids run first_id, first_id+1, and so on, each event one minute older than the one before it,
  // matching the newest-first order Fetch expects.
  Json page = Json::array();
  for (int i = 0; i < n; ++i) page.push_back(EventJSON(first_id + i, from + i));
  return page;
}

// Project 7 resolves to group/app with a web link, and events are served by page number from
// pages.
struct FakeGitLab {
  // Pages by number; a page without an entry answers [].
  std::map<int, Reply> pages;
  // Guards pages between SetPage and the events handler.
  std::mutex mu;
  // Last, so the server stops before the pages its handler reads go.
  std::unique_ptr<FakeService> svc;

  FakeGitLab() {
    auto f = FakeService::Start();
    EXPECT_TRUE(f.has_value()) << ErrText(f);
    svc = std::move(*f);
    // Project 7 resolves to group/app and its web link.
    svc->Replies("GET", "/api/v4/projects/7",
                 {Reply{.Body = R"({"id":7,"path_with_namespace":"group/app","web_url":"https://gl/group/app"})"}});
    svc->Handle("GET", "/api/v4/events", [this](const Logged& r) {
      auto it = r.Query.find("page");
      // A request without a page parameter counts as page 1.
      int page = it == r.Query.end() ? 1 : std::atoi(it->second.c_str());
      std::lock_guard g(mu);
      auto p = pages.find(page);
      // An unscripted page answers an empty list, which Fetch takes as a short page and stops.
      return p == pages.end() ? Reply{.Body = "[]"} : p->second;
    });
  }
  void SetPage(int n, Reply r) {
    std::lock_guard g(mu);
    pages[n] = std::move(r);
  }
  // Serializes the events as the body, with optional headers such as X-Next-Page.
  void SetPage(int n, const Json& events, http::Headers headers = {}) {
    SetPage(n, Reply{.Headers = std::move(headers), .Body = events.dump()});
  }
  // Page numbers of the events requests in the order they were logged. This relies on each request
  // carrying page, which Fetch always sets.
  std::vector<int> PagesAsked() const {
    std::vector<int> out;
    for (const auto& r : svc->RequestsTo("/api/v4/events")) {
      // Assumes the page parameter is present; a request without it would dereference the end
      // iterator.
      out.push_back(std::atoi(r.Query.find("page")->second.c_str()));
    }
    return out;
  }
};

// The client is aimed at the fake's API base and sends "glpat-secret" through Auth.
webapi::Client ClientFor(const FakeGitLab& gl) {
  auto c = webapi::Client::New(internal::APIBase(gl.svc->URL()), std::nullopt,
                               internal::Auth("glpat-secret"));
  EXPECT_TRUE(c.has_value()) << ErrText(c);
  return std::move(*c);
}

// Each case goes through the events reader and Fetch, with project 7 seeded in the cache so no
// project request is made. Kind, title and the JSON dump of Extra are then compared.
TEST(Convert, KindsTitlesAndExtrasByEvent) {
  const internal::Project app{.Path = "group/app", .WebURL = "https://gl/group/app"};
  // 3000 bytes, more than the body limit. The expected body is 1997 bytes of 'b' plus the
  // three-byte "…", 2000 bytes in all.
  const std::string long_body(3000, 'b');
  struct Case {
    std::string event;  // JSON members beyond id and created_at
    std::string kind;   // "" = not imported
    std::string title;
    // Expected JSON dump of Extra.
    std::string extra;
    // Project seeded in the cache for id 7.
    internal::Project project;
  };
  // The cases cover each Convert branch: pushes, refs created with and without commits, a push
  // without ref_type, a zero-commit push, a deleted ref, merge requests with and without a project
  // link, issues and work items, three kinds of note, other events, and the three dropped actions.
  const std::vector<Case> cases = {
      {R"({"project_id":7,"action_name":"pushed to","push_data":{"commit_count":3,"action":"pushed","ref_type":"branch","ref":"main","commit_title":"Fix crash\nmore lines"}})",
       "push", "group/app: pushed 3 commits to main: Fix crash",
       R"({"action":"pushed to","commits":3,"project":"group/app","project_id":7,"ref":"main","url":"https://gl/group/app"})",
       app},
      {R"({"project_id":7,"action_name":"pushed new","push_data":{"commit_count":0,"action":"created","ref_type":"tag","ref":"1.2"}})",
       "branch", "group/app: tag 1.2 created",
       R"({"action":"pushed new","project":"group/app","project_id":7,"ref":"1.2","url":"https://gl/group/app"})",
       app},
      {R"({"project_id":7,"action_name":"pushed new","push_data":{"commit_count":2,"action":"created","ref_type":"tag","ref":"1.2"}})",
       "push", "group/app: pushed 2 commits to 1.2",
       R"({"action":"pushed new","commits":2,"project":"group/app","project_id":7,"ref":"1.2","url":"https://gl/group/app"})",
       app},
      {R"({"project_id":7,"action_name":"pushed to","push_data":{"commit_count":1,"action":"pushed","ref":"dev"}})",
       "push", "group/app: pushed 1 commit to dev",
       R"({"action":"pushed to","commits":1,"project":"group/app","project_id":7,"ref":"dev","url":"https://gl/group/app"})",
       app},
      {R"({"project_id":7,"action_name":"pushed to","push_data":{"commit_count":0,"action":"pushed","ref":"dev"}})",
       "push", "group/app: pushed 0 commits to dev",
       R"({"action":"pushed to","commits":0,"project":"group/app","project_id":7,"ref":"dev","url":"https://gl/group/app"})",
       app},
      {R"({"project_id":7,"action_name":"deleted","push_data":{"commit_count":0,"action":"removed","ref_type":"branch","ref":"old"}})",
       "branch", "group/app: branch old deleted",
       R"({"action":"deleted","project":"group/app","project_id":7,"ref":"old","url":"https://gl/group/app"})",
       app},
      {R"({"project_id":7,"action_name":"accepted","target_type":"MergeRequest","target_iid":42,"target_title":"Add login"})",
       "merge_request", "group/app!42 Add login: merge request merged",
       R"({"action":"accepted","iid":42,"project":"group/app","project_id":7,"target_type":"MergeRequest","url":"https://gl/group/app/-/merge_requests/42"})",
       app},
      {R"({"project_id":7,"action_name":"opened","target_type":"MergeRequest","target_iid":42,"target_title":"Add login"})",
       "merge_request", "project 7!42 Add login: merge request opened",
       R"({"action":"opened","iid":42,"project":"project 7","project_id":7,"target_type":"MergeRequest"})",
       internal::Project{.Path = "project 7"}},
      {R"({"project_id":7,"action_name":"closed","target_type":"Issue","target_iid":7,"target_title":"Crash on start"})",
       "issue", "group/app#7 Crash on start: issue closed",
       R"({"action":"closed","iid":7,"project":"group/app","project_id":7,"target_type":"Issue","url":"https://gl/group/app/-/issues/7"})",
       app},
      // A work item reads as an issue, its link under issues too.
      {R"({"project_id":7,"action_name":"opened","target_type":"WorkItem","target_iid":8,"target_title":"Task"})",
       "issue", "group/app#8 Task: issue opened",
       R"({"action":"opened","iid":8,"project":"group/app","project_id":7,"target_type":"WorkItem","url":"https://gl/group/app/-/issues/8"})",
       app},
      {R"({"project_id":7,"action_name":"commented on","target_type":"Note","target_title":"Crash on start","note":{"body":"  me too  ","noteable_type":"Issue","noteable_iid":7}})",
       "comment", "Comment on group/app#7 Crash on start",
       R"({"action":"commented on","body":"me too","iid":7,"project":"group/app","project_id":7,"target_type":"Note","url":"https://gl/group/app/-/issues/7"})",
       app},
      // A note on a commit has no number: no iid and no target link.
      {R"({"project_id":7,"action_name":"commented on","target_type":"DiffNote","target_title":"abc123","note":{"body":")" +
           long_body + R"(","noteable_type":"Commit","noteable_iid":null}})",
       "comment", "Comment on group/app abc123",
       R"({"action":"commented on","body":")" + std::string(1997, 'b') +
           R"(…","project":"group/app","project_id":7,"target_type":"DiffNote","url":"https://gl/group/app"})",
       app},
      // A numbered note target other than a merge request or issue: "#", no link.
      {R"({"project_id":7,"action_name":"commented on","target_type":"Note","note":{"body":" ","noteable_type":"Snippet","noteable_iid":3}})",
       "comment", "Comment on group/app#3",
       R"({"action":"commented on","iid":3,"project":"group/app","project_id":7,"target_type":"Note","url":"https://gl/group/app"})",
       app},
      {R"({"project_id":0,"action_name":"approved","target_type":"Milestone","target_title":"v2"})", "other",
       "GitLab: approved Milestone v2", R"({"action":"approved","target_type":"Milestone"})", internal::Project{}},
      {R"({"project_id":7,"action_name":"","target_type":null})", "other", "group/app: ",
       R"({"action":"","project":"group/app","project_id":7,"url":"https://gl/group/app"})", app},
      {R"({"project_id":7,"action_name":"joined"})", ""},
      {R"({"project_id":7,"action_name":"left"})", ""},
      {R"({"project_id":7,"action_name":"expired"})", ""},
  };
  for (const Case& c : cases) {
    auto j = ParseJSON(c.event);
    ASSERT_TRUE(j.has_value()) << c.event;
    (*j)["id"] = 99;
    (*j)["created_at"] = kT0.Format();
    // A one-entry list, the shape the events endpoint returns.
    Json page = Json::array({*j});
    // Read as the events answer is, so the reader and the conversion meet.
    std::vector<internal::RawEvent> read;
    // A fresh server per case, so each Fetch sees only that case's event.
    auto svc = FakeService::Start();
    ASSERT_TRUE(svc.has_value());
    (*svc)->Replies("GET", "/api/v4/events", {Reply{.Body = page.dump()}});
    auto client = webapi::Client::New(internal::APIBase((*svc)->URL()));
    ASSERT_TRUE(client.has_value());
    // The "project 7" case seeds a project without a WebURL, so neither a project link nor a
    // target link appears.
    internal::ProjectCache cache{{7, c.project}};
    // Since equals the event time. The comparison in Fetch is strict, so the event is kept.
    auto batch = internal::Fetch(Context(), *client, cache, kT0);
    ASSERT_TRUE(batch.has_value()) << ErrText(batch);
    // A dropped action must give no event at all, not an empty one.
    if (c.kind.empty()) {
      EXPECT_TRUE(batch->Events.empty()) << c.event;
      continue;
    }
    ASSERT_EQ(batch->Events.size(), 1u) << c.event;
    const webapi::Event& ev = batch->Events[0];
    EXPECT_EQ(ev.UID, "gitlab:99");
    EXPECT_EQ(ev.App, "GitLab");
    // TS comes from created_at, which each case sets to kT0.
    EXPECT_EQ(ev.TS, kT0);
    EXPECT_EQ(ev.Kind, c.kind) << c.event;
    EXPECT_EQ(ev.Title, c.title) << c.event;
    EXPECT_EQ(Json(ev.Extra).dump(), c.extra) << c.event;
  }
}

TEST(Fetch, RequestShapeAndTheAfterDate) {
  struct Case {
    std::string since;
    std::string after;
  };
  // Midnight and the last millisecond of 10 May both give 9 May. The +03:00 case crosses back into
  // 9 May first, and the leap-day and pre-epoch cases check the day arithmetic.
  const Case cases[] = {
      {"2024-05-10T00:00:00Z", "2024-05-09"},
      {"2024-05-10T23:59:59.999Z", "2024-05-09"},
      // 01:00 on 10 May three hours ahead of UTC is 22:00 UTC on 9 May.
      {"2024-05-10T01:00:00+03:00", "2024-05-08"},
      {"2024-03-01T08:00:00Z", "2024-02-29"},
      {"1969-12-31T12:00:00Z", "1969-12-30"},
  };
  for (const Case& c : cases) {
    FakeGitLab gl;
    webapi::Client client = ClientFor(gl);
    internal::ProjectCache cache;
    ASSERT_TRUE(internal::Fetch(Context(), client, cache, *Time::Parse(c.since)).has_value());
    auto log = gl.svc->Requests();
    ASSERT_EQ(log.size(), 1u);
    // Expected target lists the parameters in name order: after, page, per_page, sort.
    EXPECT_EQ(log[0].Target, "/api/v4/events?after=" + c.after + "&page=1&per_page=100&sort=desc") << c.since;
    EXPECT_EQ(log[0].Headers.Get("PRIVATE-TOKEN"), "glpat-secret");
    EXPECT_EQ(log[0].Headers.Get("Accept"), "application/json");
    EXPECT_EQ(log[0].Headers.Get("User-Agent"), "qorvane (local time tracker)");
    // The token travels only in PRIVATE-TOKEN, never in Authorization.
    EXPECT_FALSE(log[0].Headers.Has("Authorization"));
  }
}

TEST(Fetch, PagingStopsAndTheCap) {
  // Thirty days back, so every scripted event, at most about 35 hours back, is newer than since.
  const Time since = kT0.Add(-std::chrono::hours(24 * 30));
  // A non-empty X-Next-Page, so paging goes on.
  const http::Headers next2{{"X-Next-Page", "2"}};
  // An empty X-Next-Page, GitLab's mark of the last page.
  const http::Headers last{{"X-Next-Page", ""}};
  struct Case {
    std::string name;
    std::function<void(FakeGitLab&)> script;
    std::vector<int> pages;
    size_t events;
    bool capped;
  };
  const std::vector<Case> cases = {
      {"an empty X-Next-Page ends paging after a full page",
       [&](FakeGitLab& gl) { gl.SetPage(1, Page(1000, 100, 0), last); }, {1}, 100, false},
      {"a missing X-Next-Page goes on to the next page",
       [&](FakeGitLab& gl) {
         gl.SetPage(1, Page(1000, 100, 0));
         gl.SetPage(2, Page(2000, 5, 100));
       },
       {1, 2}, 105, false},
      {"a non-empty X-Next-Page goes on",
       [&](FakeGitLab& gl) {
         gl.SetPage(1, Page(1000, 100, 0), next2);
         gl.SetPage(2, Page(2000, 100, 100), last);
       },
       {1, 2}, 200, false},
      {"a page that reaches older events is the last",
       [&](FakeGitLab& gl) {
         Json p = Page(1000, 99, 0);
         // Thirty-one days back, older than since. It is dropped and ends paging even though next2
         // says there is more.
         p.push_back(EventJSON(5, 24 * 60 * 31));  // before since: dropped
         gl.SetPage(1, p, next2);
       },
       {1}, 99, false},
      {"twenty full pages are the cap",
       [&](FakeGitLab& gl) {
         // Page 21 is scripted but must never be asked for: 20 pages give 2000 events and Capped.
         for (int p = 1; p <= 21; ++p) gl.SetPage(p, Page(p * 1000, 100, (p - 1) * 100));
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 2000, true},
      {"a short twentieth page is the end, not the cap",
       [&](FakeGitLab& gl) {
         // 99 events on page 20 make a short page, so the loop ends without the cap.
         for (int p = 1; p <= 19; ++p) gl.SetPage(p, Page(p * 1000, 100, (p - 1) * 100));
         gl.SetPage(20, Page(20000, 99, 1900));
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 1999, false},
      {"a full twentieth page marked last is the end, not the cap",
       [&](FakeGitLab& gl) {
         for (int p = 1; p <= 19; ++p) gl.SetPage(p, Page(p * 1000, 100, (p - 1) * 100));
         // The empty header breaks the loop before the cap check, so Capped stays false despite a
         // full twentieth page.
         gl.SetPage(20, Page(20000, 100, 1900), last);
       },
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 2000, false},
  };
  for (const Case& c : cases) {
    FakeGitLab gl;
    c.script(gl);
    webapi::Client client = ClientFor(gl);
    internal::ProjectCache cache;
    auto b = internal::Fetch(Context(), client, cache, since);
    ASSERT_TRUE(b.has_value()) << c.name << ": " << ErrText(b);
    // Pages asked prove where paging stopped, not just how many events came back.
    EXPECT_EQ(gl.PagesAsked(), c.pages) << c.name;
    EXPECT_EQ(b->Events.size(), c.events) << c.name;
    EXPECT_EQ(b->Capped, c.capped) << c.name;
    // One project, asked once in the whole pass.
    EXPECT_EQ(gl.svc->RequestsTo("/api/v4/projects/7").size(), 1u) << c.name;
  }
}

// A failure on page 2 fails the whole Fetch even though page 1 gave 100 good events.
TEST(Fetch, ErrorsFailThePass) {
  const Time since = kT0.Add(-std::chrono::hours(24));
  struct Case {
    Reply page2;
    std::string error;
  };
  // The cases are a 401 with its hint, a 500 whose body is trimmed, an object where a list
  // belongs, and a string id.
  const Case cases[] = {
      {Reply{.Status = 401, .Body = R"({"message":"401 Unauthorized"})"},
       R"(GET /events: HTTP 401 (the token is wrong or expired): {"message":"401 Unauthorized"})"},
      {Reply{.Status = 500, .Body = "  oops \n"}, "GET /events: HTTP 500: oops"},
      {Reply{.Body = R"({"events":[]})"}, "GET /events: json: cannot unmarshal object"},
      {Reply{.Body = R"([{"id":"12"}])"}, "GET /events: json: cannot unmarshal string into field \"id\""},
  };
  for (const Case& c : cases) {
    FakeGitLab gl;
    // A full page 1 with no X-Next-Page, so Fetch goes on to page 2.
    gl.SetPage(1, Page(1000, 100, 0));
    gl.SetPage(2, c.page2);
    webapi::Client client = ClientFor(gl);
    internal::ProjectCache cache;
    // Only the start of the error text is checked.
    EXPECT_THAT(ErrText(internal::Fetch(Context(), client, cache, since)), ::testing::StartsWith(c.error));
  }
}

TEST(Lookup, CachedOnSuccessAndOnlyAfterA404Or403) {
  FakeGitLab gl;
  // A 404, so the fallback is cached and the project is asked for only once.
  gl.svc->Replies("GET", "/api/v4/projects/1234", {Reply{.Status = 404, .Body = R"({"message":"404 Project Not Found"})"}});
  // A 403, cached the same way as the 404.
  gl.svc->Replies("GET", "/api/v4/projects/55", {Reply{.Status = 403}});
  // A 502 first, then success: the failure is not cached, so the second event gets the real path.
  gl.svc->Replies("GET", "/api/v4/projects/66", {Reply{.Status = 502}, Reply{.Body = R"({"path_with_namespace":"g/later"})"}});
  // A success with an empty path, which is neither used nor cached.
  gl.svc->Replies("GET", "/api/v4/projects/77", {Reply{.Body = R"({"path_with_namespace":"","web_url":"https://x"})"}});
  Json page = Json::array();
  // Each project appears twice in a row, so a second request shows whether the first answer was
  // cached.
  const int64_t projects[] = {1234, 1234, 55, 55, 66, 66, 77, 77, 7, 7};
  for (size_t i = 0; i < std::size(projects); ++i) {
    // Ids from 1, each one minute further back. All of them are within the hour before kT0.
    page.push_back(EventJSON(static_cast<int64_t>(i + 1), static_cast<int>(i), {{"project_id", projects[i]}}));
  }
  // A joined event is not imported, but its project is still looked up.
  page.push_back(EventJSON(50, 20, {{"project_id", 88}, {"action_name", "joined"}, {"push_data", nullptr}}));
  // Eleven events make a short page, so only page 1 is requested.
  gl.SetPage(1, page);
  webapi::Client client = ClientFor(gl);
  internal::ProjectCache cache;
  // Since is one hour before kT0, and the oldest event is 20 minutes back, so every event is
  // compared and kept.
  auto b = internal::Fetch(Context(), client, cache, kT0.Add(-std::chrono::hours(1)));
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  std::vector<std::string> titles;
  for (const auto& e : b->Events) titles.push_back(e.Title);
  // Project 66 shows the fallback first, then "g/later" once the retry succeeds.
  EXPECT_THAT(titles, ElementsAre("project 1234: pushed 1 commit to main", "project 1234: pushed 1 commit to main",
                                  "project 55: pushed 1 commit to main", "project 55: pushed 1 commit to main",
                                  "project 66: pushed 1 commit to main", "g/later: pushed 1 commit to main",
                                  "project 77: pushed 1 commit to main", "project 77: pushed 1 commit to main",
                                  "group/app: pushed 1 commit to main", "group/app: pushed 1 commit to main"));
  // The fallback has no WebURL, so no "url" is stored.
  EXPECT_FALSE(b->Events[0].Extra.contains("url"));
  EXPECT_EQ(gl.svc->RequestsTo("/api/v4/projects/1234").size(), 1u);
  EXPECT_EQ(gl.svc->RequestsTo("/api/v4/projects/55").size(), 1u);
  EXPECT_EQ(gl.svc->RequestsTo("/api/v4/projects/66").size(), 2u);  // the 502 was not kept
  EXPECT_EQ(gl.svc->RequestsTo("/api/v4/projects/77").size(), 2u);  // nor the empty path
  EXPECT_EQ(gl.svc->RequestsTo("/api/v4/projects/88").size(), 1u);
  // The 404 left its fallback in the cache under the project id.
  EXPECT_EQ(cache.at(1234).Path, "project 1234");
  EXPECT_EQ(cache.at(66).Path, "g/later");
  // The empty-path answer left no entry.
  EXPECT_FALSE(cache.contains(77));
}

TEST(Options, TheAPIBaseAndTheDefaultURL) {
  struct Base {
    std::string url, api;
  };
  // With or without a trailing slash, with or without /api/v4, and under a sub-path.
  const Base bases[] = {
      {"https://gitlab.example.com", "https://gitlab.example.com/api/v4"},
      {"https://gitlab.example.com/", "https://gitlab.example.com/api/v4"},
      {"https://h/api/v4/", "https://h/api/v4"},
      {"https://h/api/v4", "https://h/api/v4"},
      {"https://h/gitlab", "https://h/gitlab/api/v4"},
  };
  for (const Base& b : bases) EXPECT_EQ(internal::APIBase(b.url), b.api) << b.url;

  // A null options value decodes, and the account URL falls back to the default.
  auto d = webapi::Decode(internal::kService, Json());
  ASSERT_TRUE(d.has_value()) << ErrText(d);
  EXPECT_EQ(d->Account.URL, "https://gitlab.com");
}

// A redirect to another host would carry PRIVATE-TOKEN along: it is not followed.
TEST(Fetch, ARedirectIsNotFollowed) {
  // A second server stands as the redirect target.
  FakeGitLab elsewhere;
  FakeGitLab gl;
  // A 302 on page 1 that points at the other server's events path.
  gl.SetPage(1, Reply{.Status = 302, .Headers = {{"Location", elsewhere.svc->URL("/api/v4/events")}}});
  webapi::Client client = ClientFor(gl);
  internal::ProjectCache cache;
  auto b = internal::Fetch(Context(), client, cache, kT0);
  ASSERT_FALSE(b.has_value());
  // The redirect status comes back as the error rather than being followed.
  EXPECT_TRUE(webapi::IsStatus(b.error(), {302}));
  // The other server got no request, so the token never reached it.
  EXPECT_TRUE(elsewhere.svc->Requests().empty());
}

}  // namespace
}  // namespace qor::gitlab

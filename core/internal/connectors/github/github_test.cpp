// The GitHub importer against a scripted GitHub over a real socket: the
// conversion table, the requests and their paging, the cap and the default
// address. What every web importer shares is tested in webapi.
#include "internal/connectors/github/github.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/connectors/webapi/fake/fake_service.hpp"

namespace qor::github {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webapifake::FakeService;
using webapifake::Logged;
using webapifake::Reply;

// A fixed reference instant; every event time and since value below is counted in minutes back
// from it.
const Time kT0 = *Time::Parse("2026-03-10T12:00:00Z");

std::string At(int minutes_before_t0) {
  return kT0.Add(-std::chrono::minutes(minutes_before_t0)).Format();
}

// actor and repo id are extra members that ReadEvent ignores; they are included so decoding is
// exercised with surplus fields.
Json EventJSON(const std::string& id, const std::string& type, int minutes_before_t0,
               Json payload = Json::object()) {
  return Json{{"id", id},
              {"type", type},
              {"actor", {{"login", "octo"}}},
              {"repo", {{"id", 1}, {"name", "owner/name"}}},
              {"payload", std::move(payload)},
              {"created_at", At(minutes_before_t0)}};
}

// n push events, newest first, one minute apart from `from` minutes back.
Json Page(int first_id, int n, int from) {
  // Ids run from first_id upward, and event i is from+i minutes back. For example, Page(1000, 100,
  // 0) spans ids 1000 to 1099, from 0 to 99 minutes back.
  Json page = Json::array();
  for (int i = 0; i < n; ++i) {
    page.push_back(EventJSON(std::to_string(first_id + i), "PushEvent", from + i,
                             {{"ref", "refs/heads/main"}, {"size", 1}}));
  }
  return page;
}

struct FakeGitHub {
  // Pages by number; a page without an entry answers [].
  std::map<int, Reply> pages;
  // Guards pages, because the handler runs on the fake server's thread while tests call SetPage.
  std::mutex mu;
  // Last, so the server stops before the pages its handler reads go.
  std::unique_ptr<FakeService> svc;

  FakeGitHub() {
    auto f = FakeService::Start();
    EXPECT_TRUE(f.has_value()) << ErrText(f);
    svc = std::move(*f);
    svc->Replies("GET", "/user", {Reply{.Body = R"({"login":"octo","id":1})"}});
    svc->Handle("GET", "/users/octo/events", [this](const Logged& r) {
      // A request without a page parameter is treated as page 1.
      int page = std::atoi(r.Query.contains("page") ? r.Query.find("page")->second.c_str() : "1");
      std::lock_guard g(mu);
      auto it = pages.find(page);
      // The Reply is copied out while the lock is held.
      return it == pages.end() ? Reply{.Body = "[]"} : it->second;
    });
  }
  void SetPage(int n, Reply r) {
    std::lock_guard g(mu);
    pages[n] = std::move(r);
  }
  void SetPage(int n, const Json& events) { SetPage(n, Reply{.Body = events.dump()}); }

  // Page numbers are returned in request order; each request to the feed is expected to carry a
  // page parameter.
  std::vector<int> PagesAsked() const {
    std::vector<int> out;
    for (const auto& r : svc->RequestsTo("/users/octo/events")) {
      out.push_back(std::atoi(r.Query.find("page")->second.c_str()));
    }
    return out;
  }
};

// Builds a client with the importer's real Auth, so the header checks below see what GitHub would
// see.
webapi::Client ClientFor(const FakeGitHub& gh, std::string token = "ghp_secret") {
  auto c = webapi::Client::New(gh.svc->URL(), std::nullopt, internal::Auth(std::move(token)));
  EXPECT_TRUE(c.has_value()) << ErrText(c);
  return std::move(*c);
}

TEST(Convert, KindsTitlesAndExtrasByEventType) {
  // 3000 bytes, so the body must be truncated. The expected value is 1997 'b' bytes plus a
  // three-byte ellipsis, 2000 bytes in all.
  const std::string long_body(3000, 'b');
  struct Case {
    std::string type;
    std::string payload;  // JSON
    std::string kind;     // "" = not imported
    std::string title;
    std::string extra;  // the extra members beyond repo and event_type
  };
  // The expected extra strings list keys in sorted order, because Extra is a std::map and dumps
  // that way.
  const Case cases[] = {
      {"PushEvent",
       R"({"ref":"refs/heads/main","distinct_size":1,"size":2,"commits":[{"message":"first"},{"message":"\n  \nFix the parser\nbody"}]})",
       "push", "owner/name: pushed 1 commit to main: Fix the parser", R"({"commits":1,"ref":"main"})"},
      {"PushEvent", R"({"ref":"refs/heads/main"})", "push", "owner/name: pushed to main",
       R"({"ref":"main"})"},
      {"PushEvent", R"({"ref":"refs/tags/v1","size":3})", "push", "owner/name: pushed 3 commits to refs/tags/v1",
       R"({"commits":3,"ref":"refs/tags/v1"})"},
      {"PushEvent", R"({"ref":"dev","commits":[{"message":"a"},{"message":"b"}]})", "push",
       "owner/name: pushed 2 commits to dev: b", R"({"commits":2,"ref":"dev"})"},
      {"PushEvent", R"({"ref":"dev","size":"many","distinct_size":null})", "push",
       "owner/name: pushed to dev", R"({"ref":"dev"})"},
      {"CreateEvent", R"({"ref_type":"tag","ref":"2.0","action":"started"})", "tag",
       "owner/name: tag 2.0 created", R"({"action":"created","ref":"2.0"})"},
      {"DeleteEvent", R"({"ref_type":"branch","ref":"old"})", "branch", "owner/name: branch old deleted",
       R"({"action":"deleted","ref":"old"})"},
      {"CreateEvent", R"({"ref_type":"repository","ref":null})", "repository",
       "owner/name: repository created", R"({"action":"created"})"},
      {"IssuesEvent", R"({"action":"opened","issue":{"number":12,"title":"Fix the parser","html_url":"https://i/12"}})",
       "issue", "owner/name#12 Fix the parser: issue opened",
       R"({"action":"opened","number":12,"url":"https://i/12"})"},
      {"IssuesEvent", R"({"action":"closed"})", "issue", "owner/name: issue closed", R"({"action":"closed"})"},
      {"IssueCommentEvent",
       R"({"action":"created","issue":{"number":3,"title":"T","html_url":"https://i/3"},"comment":{"body":"  nice  ","html_url":"https://c/1"}})",
       "comment", "Comment on owner/name#3 T",
       R"({"action":"created","body":"nice","number":3,"url":"https://c/1"})"},
      {"IssueCommentEvent", R"({"issue":{"number":3,"html_url":"https://i/3"},"comment":{"body":"   "}})",
       "comment", "Comment on owner/name#3", R"({"number":3,"url":"https://i/3"})"},
      {"PullRequestEvent",
       R"({"action":"closed","number":7,"pull_request":{"number":7,"title":"Title","merged":true,"html_url":"https://p/7"}})",
       "pull_request", "owner/name#7 Title: pull request merged",
       R"({"action":"merged","number":7,"url":"https://p/7"})"},
      {"PullRequestEvent", R"({"action":"closed","number":7,"pull_request":{"title":"Title","merged":false}})",
       "pull_request", "owner/name#7 Title: pull request closed", R"({"action":"closed","number":7})"},
      {"PullRequestReviewEvent",
       R"({"action":"created","review":{"state":"CHANGES_REQUESTED","body":"x","html_url":"https://r/1"},"pull_request":{"number":7,"title":"T","html_url":"https://p/7"}})",
       "review", "Review of owner/name#7 T: changes requested",
       R"({"action":"changes_requested","body":"x","number":7,"url":"https://r/1"})"},
      {"PullRequestReviewEvent", R"({"action":"created","review":{},"pull_request":{"number":7,"html_url":"https://p/7"}})",
       "review", "Review of owner/name#7", R"({"action":"created","number":7,"url":"https://p/7"})"},
      {"PullRequestReviewCommentEvent",
       R"({"action":"created","pull_request":{"number":8,"title":"T","html_url":"https://p/8"},"comment":{"body":")" +
           long_body + R"(","html_url":"https://c/8"}})",
       "comment", "Review comment on owner/name#8 T",
       R"({"action":"created","body":")" + std::string(1997, 'b') + R"(…","number":8,"url":"https://c/8"})"},
      {"CommitCommentEvent", R"({"comment":{"body":"ok","html_url":"https://c/9"}})", "comment",
       "owner/name: commit comment", R"({"body":"ok","url":"https://c/9"})"},
      {"ReleaseEvent", R"({"action":"published","release":{"tag_name":"v2","name":"","html_url":"https://rel/2"}})",
       "release", "owner/name: release v2 published",
       R"({"action":"published","ref":"v2","url":"https://rel/2"})"},
      {"ReleaseEvent", R"({"action":"published","release":{"tag_name":"v2","name":"Second"}})", "release",
       "owner/name: release Second published", R"({"action":"published","ref":"v2"})"},
      {"ReleaseEvent", R"({"action":"published","release":{"tag_name":"","name":"Draft"}})", "release",
       "owner/name: release Draft published", R"({"action":"published","ref":""})"},
      {"ForkEvent", R"({"forkee":{"full_name":"me/name"}})", "fork", "owner/name: forked to me/name", "{}"},
      {"ForkEvent", R"({"forkee":null})", "fork", "owner/name: forked", "{}"},
      {"GollumEvent", R"({"pages":[]})", "wiki", "owner/name: wiki edited", "{}"},
      {"DiscussionEvent", R"({"action":"created"})", "other", "owner/name: Discussion", R"({"action":"created"})"},
      // A payload that is no object is read as empty.
      {"IssuesEvent", R"([1,2])", "issue", "owner/name: issue ", "{}"},
      {"WatchEvent", R"({"action":"started"})", ""},
      {"MemberEvent", "{}", ""},
      {"PublicEvent", "{}", ""},
      {"SponsorshipEvent", "{}", ""},
      {"ReleaseEvent", R"({"action":"published"})", ""},
  };
  for (const Case& c : cases) {
    auto payload = ParseJSON(c.payload);
    ASSERT_TRUE(payload.has_value()) << c.payload;
    // Every case uses the same id and time, so the uid, app and ts checks below are the same for
    // all cases.
    auto ev = internal::Convert("42", c.type, "owner/name", *payload, kT0);
    if (c.kind.empty()) {
      EXPECT_FALSE(ev.has_value()) << c.type;
      continue;
    }
    ASSERT_TRUE(ev.has_value()) << c.type;
    EXPECT_EQ(ev->UID, "github:42");
    EXPECT_EQ(ev->App, "GitHub");
    EXPECT_EQ(ev->TS, kT0);
    EXPECT_EQ(ev->Kind, c.kind) << c.payload;
    EXPECT_EQ(ev->Title, c.title) << c.payload;
    auto extra = ev->Extra;
    EXPECT_EQ(extra["repo"], "owner/name");
    EXPECT_EQ(extra["event_type"], c.type);
    // repo and event_type are checked above and then erased, so each case's extra lists only its
    // type-specific members.
    extra.erase("repo");
    extra.erase("event_type");
    EXPECT_EQ(Json(extra).dump(), c.extra) << c.type << " " << c.payload;
  }
}

TEST(Fetch, ReadsPagesUntilOlderEventsAndSendsGitHubsHeaders) {
  FakeGitHub gh;
  gh.SetPage(1, Page(1000, 100, 0));
  // Page 2 is short. It holds three events 100 to 102 minutes back, then one 500 minutes back,
  // which is before since, then a WatchEvent.
  Json page2 = Page(2000, 3, 100);
  page2.push_back(EventJSON("old", "PushEvent", 500));  // before since
  page2.push_back(EventJSON("late", "WatchEvent", 101));
  gh.SetPage(2, page2);
  gh.SetPage(3, Page(3000, 100, 200));
  webapi::Client client = ClientFor(gh);
  std::string login;
  // since is 300 minutes back. All of page 1 and the first three events of page 2 are newer,
  // giving 103 events. The old event ends paging, so page 3 is never asked.
  auto b = internal::Fetch(Context(), client, login, kT0.Add(-std::chrono::minutes(300)));
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  EXPECT_EQ(login, "octo");
  EXPECT_EQ(b->Events.size(), 103u);
  EXPECT_FALSE(b->Capped);
  EXPECT_EQ(b->Events.front().UID, "github:1000");
  EXPECT_EQ(b->Events.back().UID, "github:2002");
  EXPECT_THAT(gh.PagesAsked(), ElementsAre(1, 2));

  auto log = gh.svc->Requests();
  // Three requests: the login lookup, then pages 1 and 2.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Target, "/user");
  EXPECT_EQ(log[1].Target, "/users/octo/events?page=1&per_page=100");
  for (const auto& r : log) {
    EXPECT_EQ(r.Headers.Get("Authorization"), "Bearer ghp_secret");
    EXPECT_EQ(r.Headers.Get("Accept"), "application/vnd.github+json");
    EXPECT_EQ(r.Headers.Get("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(r.Headers.Get("User-Agent"), "qorvane (local time tracker)");
    // The token travels only in the Authorization header, never in the request target.
    EXPECT_THAT(r.Target, ::testing::Not(HasSubstr("ghp_secret")));
  }

  // The login is remembered: the next pass asks for events only.
  ASSERT_TRUE(internal::Fetch(Context(), client, login, kT0).has_value());
  // Still one /user request: the login filled in by the first Fetch is reused.
  EXPECT_EQ(gh.svc->RequestsTo("/user").size(), 1u);
}

TEST(Fetch, ThreeFullPagesAreTheCap) {
  FakeGitHub gh;
  // Four full pages exist, and since is 24 hours back, so nothing on them is old enough to stop
  // paging. Only the page cap ends the pass.
  for (int p = 1; p <= 4; ++p) gh.SetPage(p, Page(p * 1000, 100, (p - 1) * 100));
  webapi::Client client = ClientFor(gh);
  std::string login;
  auto b = internal::Fetch(Context(), client, login, kT0.Add(-std::chrono::hours(24)));
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  EXPECT_EQ(b->Events.size(), 300u);
  EXPECT_TRUE(b->Capped);
  EXPECT_THAT(gh.PagesAsked(), ElementsAre(1, 2, 3));

  // A short third page is the end of the feed, not the cap.
  gh.SetPage(3, Page(3000, 99, 200));
  // The same login and client are reused; pages 1 and 2 are still full, so the pass reads page 3
  // and stops on its 99 events.
  auto short_end = internal::Fetch(Context(), client, login, kT0.Add(-std::chrono::hours(24)));
  ASSERT_TRUE(short_end.has_value());
  EXPECT_FALSE(short_end->Capped);
}

TEST(Fetch, FailuresAndThe422OnLaterPages) {
  const Reply unprocessable{.Status = 422, .Body = R"({"message":"In order to keep the API fast..."})"};
  const Time since = kT0.Add(-std::chrono::hours(24));
  {
    FakeGitHub gh;
    gh.SetPage(1, Page(1000, 100, 0));
    // A 422 after page 1 ends paging quietly, keeping page 1's 100 events and not marking the
    // batch capped.
    gh.SetPage(2, unprocessable);
    webapi::Client client = ClientFor(gh);
    std::string login;
    auto b = internal::Fetch(Context(), client, login, since);
    ASSERT_TRUE(b.has_value()) << ErrText(b);
    EXPECT_EQ(b->Events.size(), 100u);
    EXPECT_FALSE(b->Capped);
  }
  {
    FakeGitHub gh;
    // On page 1 the same 422 is an error, because it is not past the end of a feed that was
    // already read.
    gh.SetPage(1, unprocessable);
    webapi::Client client = ClientFor(gh);
    std::string login;
    EXPECT_EQ(ErrText(internal::Fetch(Context(), client, login, since)),
              R"(GET /users/octo/events: HTTP 422: {"message":"In order to keep the API fast..."})");
  }
  {
    FakeGitHub gh;
    gh.SetPage(1, Page(1000, 100, 0));
    // Any other failure on a later page fails the whole pass, and the events already read from
    // page 1 are not returned.
    gh.SetPage(2, Reply{.Status = 500, .Body = "oops"});
    webapi::Client client = ClientFor(gh);
    std::string login;
    EXPECT_EQ(ErrText(internal::Fetch(Context(), client, login, since)),
              "GET /users/octo/events: HTTP 500: oops");
  }
  {
    FakeGitHub gh;
    // An object where the list is expected fails the page.
    gh.SetPage(1, Reply{.Body = R"({"events":[]})"});
    webapi::Client client = ClientFor(gh);
    std::string login;
    EXPECT_THAT(ErrText(internal::Fetch(Context(), client, login, since)),
                ::testing::StartsWith("GET /users/octo/events: json: cannot unmarshal object"));
    // An id given as a number fails the page. This second call reuses the login remembered by the
    // first call, because the lookup succeeded before the events request failed.
    gh.SetPage(1, Reply{.Body = R"([{"id":5,"type":"PushEvent"}])"});
    EXPECT_THAT(ErrText(internal::Fetch(Context(), client, login, since)),
                ::testing::StartsWith("GET /users/octo/events: json: cannot unmarshal number into field \"id\""));
  }
  {
    FakeGitHub gh;
    // An empty login is an error, and the events are never requested.
    gh.svc->Replies("GET", "/user", {Reply{.Body = R"({"login":""})"}});
    webapi::Client client = ClientFor(gh);
    std::string login;
    EXPECT_EQ(ErrText(internal::Fetch(Context(), client, login, since)), "GET /user returned no login");
    EXPECT_TRUE(gh.svc->RequestsTo("/users/octo/events").empty());
  }
}

TEST(Fetch, TheLoginIsOneEscapedPathSegment) {
  FakeGitHub gh;
  gh.svc->Replies("GET", "/user", {Reply{.Body = R"({"login":"a/b c"})"}});
  webapi::Client client = ClientFor(gh);
  std::string login;
  (void)internal::Fetch(Context(), client, login, kT0);
  auto log = gh.svc->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].Target, "/users/a%2Fb%20c/events?page=1&per_page=100");
}

// One ill-formed byte in a repository's name fails no pass: it is read as
// U+FFFD and the event imported.
TEST(Fetch, AnIllFormedByteInAnEventIsReadAsAReplacementCharacter) {
  FakeGitHub gh;
  std::string body = Page(1, 1, 10).dump();
  const std::string name = "owner/name";
  // Puts one ill-formed byte into the repo name inside the raw response body.
  body.replace(body.find(name), name.size(), "owner/\xFFname");
  gh.SetPage(1, Reply{.Body = body});
  webapi::Client client = ClientFor(gh);
  std::string login;
  // since is an hour back, so the single push from 10 minutes back is imported.
  auto b = internal::Fetch(Context(), client, login, kT0.Add(-std::chrono::hours(1)));
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  ASSERT_EQ(b->Events.size(), 1u);
  EXPECT_EQ(b->Events[0].Extra["repo"], "owner/\uFFFDname");
  EXPECT_EQ(b->Events[0].Title, "owner/\uFFFDname: pushed 1 commit to main");
}

TEST(Options, TheDefaultURLIsThePublicAPI) {
  // Decoding null options yields the service's defaults.
  auto d = webapi::Decode(internal::kService, Json());
  ASSERT_TRUE(d.has_value()) << ErrText(d);
  // The address comes from kDefaultURL in the service frame; the backfill of 14 days is what the
  // shared decoder is expected to supply.
  EXPECT_EQ(d->Account.URL, "https://api.github.com");
  EXPECT_EQ(d->Account.BackfillDays, 14);
}

}  // namespace
}  // namespace qor::github

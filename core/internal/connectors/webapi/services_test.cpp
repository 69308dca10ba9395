// Every web service's connector against a scripted stand-in over a real
// socket, from one table: options decoded strictly and refused before
// polling, a refused token logged with its hint and never the token, and
// passes inside the overlap and a restart storing each item once in a real
// store. What each service reads and makes of it is tested beside it.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/connectors/github/github.hpp"
#include "internal/connectors/gitlab/gitlab.hpp"
#include "internal/connectors/jira/jira.hpp"
#include "internal/connectors/mattermost/mattermost.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "internal/connectors/youtrack/youtrack.hpp"
#include "internal/store/store.hpp"
#include "testing/log_lines.hpp"
#include "testing/temp_dir.hpp"

namespace qor::webapi {
namespace {

using testing::HasSubstr;
using webapifake::FakeService;

webapifake::Reply JSON(const Json& j) { return webapifake::Reply{.Body = j.dump()}; }

const Time kT0 = *Time::Parse("2026-03-10T12:00:00Z");

std::string Ago(int minutes) { return kT0.Add(-std::chrono::minutes(minutes)).Format(); }
int64_t AgoMilli(int minutes) { return kT0.Add(-std::chrono::minutes(minutes)).UnixMilli(); }

// Each feed scripts a few of the user's items, all inside the overlap, and
// one item that is not the user's or not imported.
void GitHubFeed(FakeService& f) {
  f.Replies("GET", "/user", {JSON({{"login", "octo"}})});
  auto event = [](const char* id, const char* type, Json payload, int ago) {
    return Json{{"id", id},
                {"type", type},
                {"repo", {{"name", "o/r"}}},
                {"payload", std::move(payload)},
                {"created_at", Ago(ago)}};
  };
  f.Replies(
      "GET", "/users/octo/events",
      {JSON({event("2", "IssuesEvent", {{"action", "opened"}, {"issue", {{"number", 4}}}}, 10),
             event("1", "PushEvent", {{"ref", "refs/heads/main"}, {"size", 1}}, 20),
             event("3", "WatchEvent", Json::object(), 30)})});
}

void GitLabFeed(FakeService& f) {
  f.Replies("GET", "/api/v4/projects/7",
            {JSON({{"path_with_namespace", "group/app"}, {"web_url", "https://gl/group/app"}})});
  const Json push = {{"commit_count", 1}, {"action", "pushed"}, {"ref", "main"}};
  f.Replies(
      "GET", "/api/v4/events",
      {JSON({{{"id", 2},
              {"project_id", 7},
              {"action_name", "opened"},
              {"target_type", "Issue"},
              {"target_iid", 4},
              {"created_at", Ago(10)}},
             {{"id", 1},
              {"project_id", 7},
              {"action_name", "pushed to"},
              {"push_data", push},
              {"created_at", Ago(20)}},
             {{"id", 3}, {"project_id", 7}, {"action_name", "joined"}, {"created_at", Ago(30)}}})});
}

void JiraFeed(FakeService& f) {
  const Json me = {{"accountId", "me"}};
  f.Replies("GET", "/jira/rest/api/2/myself", {JSON(me)});
  f.Replies("GET", "/jira/rest/api/2/search/jql", {JSON({{"issues", {{{"key", "ABC-1"}}}}})});
  const Json comments = {{{"id", "5"}, {"author", me}, {"body", "hi"}, {"created", Ago(20)}},
                         {{"id", "6"}, {"author", {{"accountId", "other"}}}, {"created", Ago(10)}}};
  f.Replies("GET", "/jira/rest/api/2/issue/ABC-1",
            {JSON({{"id", "10"},
                   {"key", "ABC-1"},
                   {"fields",
                    {{"summary", "Login"},
                     {"created", Ago(30)},
                     {"creator", me},
                     {"comment", {{"comments", comments}}}}}})});
}

void MattermostFeed(FakeService& f) {
  f.Replies("GET", "/api/v4/users/me", {JSON({{"id", "u1"}, {"username", "me"}})});
  f.Replies("GET", "/api/v4/users/me/teams", {JSON({{{"id", "t1"}, {"name", "team"}}})});
  f.Replies("GET", "/api/v4/channels/c1",
            {JSON({{"id", "c1"}, {"team_id", "t1"}, {"type", "O"}, {"display_name", "Town"}})});
  auto post = [](const char* id, const char* user, int ago) {
    return Json{{"id", id},
                {"user_id", user},
                {"channel_id", "c1"},
                {"create_at", AgoMilli(ago)},
                {"message", "hello"}};
  };
  f.Replies("POST", "/api/v4/teams/t1/posts/search",
            {JSON({{"order", {"p1", "p2", "p3"}},
                   {"posts",
                    {{"p1", post("p1", "u1", 10)},
                     {"p2", post("p2", "u1", 20)},
                     {"p3", post("p3", "u2", 30)}}}})});
}

void YouTrackFeed(FakeService& f) {
  f.Replies("GET", "/yt/api/users/me", {JSON({{"id", "1-1"}, {"login", "alice"}})});
  auto item = [](const char* id, const char* category, int ago) {
    return Json{{"id", id},
                {"timestamp", AgoMilli(ago)},
                {"author", {{"id", "1-1"}, {"login", "alice"}}},
                {"category", {{"id", category}}},
                {"target", {{"id", "2-7"}, {"idReadable", "ABC-7"}, {"summary", "Fix login"}}},
                {"added", {{{"text", "hi"}}}}};
  };
  f.Replies("GET", "/yt/api/activitiesPage",
            {JSON({{"activities",
                    {item("a1", "IssueCreatedCategory", 20), item("a2", "CommentsCategory", 10)}},
                   {"hasAfter", false}})});
}

struct Case {
  std::string id, title;
  std::unique_ptr<connector::Connector> (*make)(log::Logger, Clock);
  std::string base_path;  // of the url, below the stand-in's address
  bool url_required;      // no default address
  // The first request of a pass, as it is asked and as its failure reads.
  std::string first_path, first_text;
  std::string auth_header, auth_value;  // with the token "tok-secret"
  void (*feed)(FakeService&);
  size_t stored;  // the observations the feed makes
};

const std::string kBearer = "Bearer tok-secret";

const Case kServices[] = {
    {"github", "GitHub activity", &github::New, "", false, "/user", "GET /user", "Authorization",
     kBearer, &GitHubFeed, 2},
    {"gitlab", "GitLab activity", &gitlab::New, "", false, "/api/v4/events", "GET /events",
     "PRIVATE-TOKEN", "tok-secret", &GitLabFeed, 2},
    {"jira", "Jira activity", &jira::New, "/jira", true, "/jira/rest/api/2/myself",
     "GET /rest/api/2/myself", "Authorization", kBearer, &JiraFeed, 2},
    {"mattermost", "Mattermost messages", &mattermost::New, "", true, "/api/v4/users/me",
     "GET /users/me", "Authorization", kBearer, &MattermostFeed, 2},
    {"youtrack", "YouTrack activity", &youtrack::New, "/yt", true, "/yt/api/users/me",
     "GET /api/users/me", "Authorization", kBearer, &YouTrackFeed, 2},
};

std::unique_ptr<FakeService> StartFake() {
  auto f = FakeService::Start();
  EXPECT_TRUE(f.has_value()) << ErrText(f);
  return f ? std::move(*f) : nullptr;
}

// The longest any wait here may take (a loaded, sanitized machine).
constexpr auto kBound = std::chrono::seconds(60);

// A Run that must refuse before polling; one that polls instead ends with
// the bound, and says so.
Status RunOnce(connector::Connector& c, Json options) {
  connector::RunOptions ro;
  ro.Options = std::move(options);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  Status st = c.Run(ctx, ro, [](const Context&, model::Observation) { return OK(); });
  if (ctx.Done()) return Fail("Run polled for 60 s instead of refusing its options");
  return st;
}

TEST(Services, OptionsAreDecodedStrictlyAndRunRefusesBeforePolling) {
  ::unsetenv("QOR_WEBAPI_TEST_UNSET");
  for (const Case& s : kServices) {
    SCOPED_TRACE(s.id);
    auto c = s.make(log::Logger::Discard(), nullptr);
    auto* v = dynamic_cast<connector::OptionsValidator*>(c.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(c->ID(), s.id);
    // The url and the token are looked for only when a Run starts.
    EXPECT_TRUE(v->ValidateOptions(Json()).has_value());
    EXPECT_TRUE(
        v->ValidateOptions(Json{{"token_env", "_TOKEN9"}, {"backfill_days", 3}}).has_value());
    EXPECT_EQ(ErrText(v->ValidateOptions(Json{{"org", "x"}})), R"(json: unknown field "org")");
    EXPECT_EQ(ErrText(v->ValidateOptions(Json{{"backfill_days", -2}})),
              "backfill_days must not be negative");
    EXPECT_EQ(ErrText(v->ValidateOptions(Json{{"token", "a"}, {"token_env", "B"}})),
              "set token or token_env, not both");

    EXPECT_EQ(ErrText(RunOnce(*c, Json{{"org", "x"}})), R"(options: json: unknown field "org")");
    EXPECT_EQ(ErrText(RunOnce(*c, Json{{"url", "http://svc.example.com"}, {"token", "t"}})),
              "options: url \"http://svc.example.com\": plain http is allowed only for this "
              "computer; use "
              "https so the token is not sent unencrypted");
    if (s.url_required) EXPECT_EQ(ErrText(RunOnce(*c, Json{{"token", "t"}})), "url is required");
    EXPECT_EQ(ErrText(RunOnce(*c, Json{{"url", "svc.example.com"}, {"token", "  "}})),
              "no token: set token or token_env");
    EXPECT_EQ(ErrText(RunOnce(
                  *c, Json{{"url", "svc.example.com"}, {"token_env", "QOR_WEBAPI_TEST_UNSET"}})),
              "environment variable QOR_WEBAPI_TEST_UNSET is empty or not set");

    const model::Source src = c->Describe();
    EXPECT_EQ(src.ID, s.id);
    EXPECT_EQ(src.Title, s.title);
    EXPECT_THAT(src.Description, HasSubstr("[connectors." + s.id + ".options]"));
    auto schema = ParseOrderedJSON(src.ExtraSchema);
    ASSERT_TRUE(schema.has_value()) << ErrText(schema);
    EXPECT_EQ((*schema)["type"], "object");
    EXPECT_EQ((*schema)["properties"].begin().key(), "uid");
    EXPECT_FALSE(schema->contains("required"));
  }
}

// Runs c against the stand-in until `passes` passes have asked Known, the
// clock standing at kT0; the store's Known and insert as the runtime wires
// them. Passes that never ask (a service that answers none of them) end
// with the bound, and fail saying what they waited for.
void RunPasses(connector::Connector& c, const Json& options, store::Store& db,
               const std::string& id, int passes) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kBound);
  std::atomic<int> asked{0};
  connector::RunOptions ro;
  ro.Interval = std::chrono::milliseconds(1);
  ro.Options = options;
  ro.Known = [&, cancel = cancel](const Context& kctx, const std::string& field,
                                  const std::vector<std::string>& values) {
    if (++asked > passes) cancel();
    return db.KnownExtraValues(kctx, id, field, values);
  };
  auto emit = [&](const Context& ectx, model::Observation o) -> Status {
    QOR_RETURN_IF_ERROR(o.Normalize(Time::Now(), "host"));
    return db.InsertObservation(ectx, o);
  };
  EXPECT_TRUE(c.Run(ctx, ro, emit).has_value());
  EXPECT_GT(asked.load(), passes) << "waited 60 s for " << passes << " passes to ask which items are stored; "
                                  << asked.load() << " asked";
}

TEST(Services, PassesInsideTheOverlapAndARestartStoreEachItemOnce) {
  for (const Case& s : kServices) {
    SCOPED_TRACE(s.id);
    testutil::TempDir dir("qor-webapi");
    auto st = store::Open(Context(), dir.Join("qor.db"), false);
    ASSERT_TRUE(st.has_value()) << ErrText(st);
    store::Store& db = **st;
    auto fake = StartFake();
    ASSERT_TRUE(fake);
    s.feed(*fake);
    auto c = s.make(log::Logger::Discard(), [] { return kT0; });
    ASSERT_TRUE(db.UpsertSource(Context(), c->Describe()).has_value());
    const Json options = {{"url", fake->URL(s.base_path)}, {"token", "t"}};

    RunPasses(*c, options, db, s.id, 3);
    RunPasses(*c, options, db, s.id, 2);  // a restart reads backfill_days back again

    auto rows = db.ListObservations(Context(), {.Source = s.id, .Limit = 100});
    ASSERT_TRUE(rows.has_value()) << ErrText(rows);
    EXPECT_EQ(rows->size(), s.stored);
    std::set<std::string> extras;
    for (const auto& o : *rows) extras.insert(o.Extra);
    EXPECT_EQ(extras.size(), rows->size());
    ASSERT_TRUE(db.Close().has_value());
  }
}

// The refusal echoes the header that carried the token, as some gateways
// do; Jira with an e-mail sends it in Basic form.
TEST(Services, ARefusedTokenIsLoggedOnceWithItsHintAndNeverTheToken) {
  struct Row {
    const Case& s;
    Json options;  // beside url and token_env
    std::string auth_value;
  };
  std::vector<Row> rows;
  for (const Case& s : kServices) rows.push_back({s, Json::object(), s.auth_value});
  const std::string basic = "bWVAZXhhbXBsZS5jb206dG9rLXNlY3JldA==";  // me@example.com:tok-secret
  const Case& jira = *std::find_if(std::begin(kServices), std::end(kServices),
                                   [](const Case& s) { return s.id == "jira"; });
  rows.push_back({jira, Json{{"email", "me@example.com"}}, "Basic " + basic});
  for (const Row& row : rows) {
    const Case& s = row.s;
    SCOPED_TRACE(s.id + " " + row.auth_value);
    auto fake = StartFake();
    ASSERT_TRUE(fake);
    fake->Handle("GET", s.first_path, [header = s.auth_header](const webapifake::Logged& req) {
      return webapifake::Reply{
          .Status = 401,
          .Body = Json{{"message", "Bad credentials"}, {"echo", req.Headers.Get(header)}}.dump()};
    });
    ::setenv("QOR_WEBAPI_TEST_TOKEN", " tok-secret ", 1);
    testutil::LogLines logs;
    auto c = s.make(logs.Logger(), nullptr);
    connector::RunOptions ro;
    ro.Interval = std::chrono::hours(1);
    ro.Options =
        Json{{"url", fake->URL(s.base_path) + "/"}, {"token_env", "QOR_WEBAPI_TEST_TOKEN"}};
    ro.Options.update(row.options);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Status result;
    std::jthread runner([&, ctx = ctx] {
      result = c->Run(ctx, ro, [](const Context&, model::Observation) { return OK(); });
    });
    const bool logged = logs.WaitFor(1, std::chrono::seconds(30));
    cancel();
    runner.join();
    ::unsetenv("QOR_WEBAPI_TEST_TOKEN");
    ASSERT_TRUE(logged) << "waited 30 s for the refused token to be logged";
    EXPECT_TRUE(result.has_value()) << ErrText(result);
    std::lock_guard g(logs.mu);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_THAT(logs.lines[0], HasSubstr("level=WARN msg=\"collection failed\""));
    EXPECT_THAT(logs.lines[0], HasSubstr("connector=" + s.id));
    EXPECT_THAT(logs.lines[0],
                HasSubstr(s.first_text + ": HTTP 401 (the token is wrong or expired): "));
    EXPECT_THAT(logs.lines[0], HasSubstr("Bad credentials"));
    EXPECT_THAT(logs.lines[0], testing::Not(HasSubstr("tok-secret")));
    EXPECT_THAT(logs.lines[0], testing::Not(HasSubstr(basic)));
    auto asked = fake->RequestsTo(s.first_path);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Headers.Get(s.auth_header), row.auth_value);
  }
}

}  // namespace
}  // namespace qor::webapi

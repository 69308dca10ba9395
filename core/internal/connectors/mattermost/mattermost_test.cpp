// The Mattermost importer against a scripted server over a real socket:
// which posts are the user's, their labels, teams, permalinks and texts, the
// search requests and their page cap, the caches, the failures and the
// skip_text option. What every web importer shares is tested in webapi.
#include "internal/connectors/mattermost/mattermost.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/connectors/webapi/fake/fake_service.hpp"

namespace qor::mattermost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webapifake::FakeService;
using webapifake::Logged;
using webapifake::Reply;

// Every post time is counted back from kT0, and the window opens two hours earlier, so a post made
// more than 120 minutes before kT0 falls before kSince.
const Time kT0 = *Time::Parse("2024-05-10T12:00:00Z");
const Time kSince = kT0.Add(-std::chrono::hours(2));

// A post by me1, the id the scripted /users/me returns: undeleted, not in a thread and of the
// plain type, so by default the reader keeps it. Each member of more replaces or adds the member
// of that name, as p9 to p12 do so that they are dropped.
Json PostJSON(const std::string& id, const std::string& channel, int minutes_before_t0,
              const std::string& message, Json more = Json::object()) {
  Json p{{"id", id},
         {"create_at", kT0.Add(-std::chrono::minutes(minutes_before_t0)).UnixMilli()},
         {"update_at", 0},
         {"delete_at", 0},
         {"user_id", "me1"},
         {"channel_id", channel},
         {"root_id", ""},
         {"message", message},
         {"type", ""}};
  for (auto& [k, v] : more.items()) p[k] = v;
  return p;
}

// The answer's posts member is an object, which keeps no order, so the order list alone carries
// it. Each id in extra_ids is listed without a post, and the reader must pass over it.
Json SearchAnswer(const std::vector<Json>& posts, std::vector<std::string> extra_ids = {}) {
  Json order = Json::array();
  Json by_id = Json::object();
  for (const Json& p : posts) {
    order.push_back(p["id"]);
    by_id[p["id"].get<std::string>()] = p;
  }
  for (auto& id : extra_ids) order.push_back(id);
  return {{"order", order}, {"posts", by_id}};
}

// One scripted server per test. The teams are listed beta before alpha, so the reader's sort by
// name shows. Each channel covers one label case: c-dm's other user is u2 (bob), c-self names the
// user twice and resolves to alice without a request, c-gone's other user u9 answers 404, c-grp
// has no display name, c-foreign sits in team t9 the user is not in, and c-fail answers 500.
struct FakeMattermost {
  std::unique_ptr<FakeService> svc;

  FakeMattermost() {
    auto f = FakeService::Start();
    EXPECT_TRUE(f.has_value()) << ErrText(f);
    svc = std::move(*f);
    svc->Replies("GET", "/api/v4/users/me", {Reply{.Body = R"({"id":"me1","username":"alice"})"}});
    svc->Replies("GET", "/api/v4/users/me/teams",
                 {Reply{.Body = R"([{"id":"t2","name":"beta","display_name":"Beta Team"},
                                    {"id":"t1","name":"alpha","display_name":"Alpha Team"}])"}});
    Channel("c-pub", R"({"id":"c-pub","team_id":"t1","type":"O","name":"town-square","display_name":"Town Square"})");
    Channel("c-priv", R"({"id":"c-priv","team_id":"t2","type":"P","name":"secret-room","display_name":""})");
    Channel("c-dm", R"({"id":"c-dm","team_id":"","type":"D","name":"me1__u2"})");
    Channel("c-self", R"({"id":"c-self","team_id":"","type":"D","name":"me1__me1"})");
    Channel("c-gone", R"({"id":"c-gone","team_id":"","type":"D","name":"u9__me1"})");
    Channel("c-grp", R"({"id":"c-grp","team_id":"","type":"G","name":"abc","display_name":""})");
    Channel("c-foreign", R"({"id":"c-foreign","team_id":"t9","type":"O","name":"x","display_name":"Elsewhere"})");
    svc->Replies("GET", "/api/v4/channels/c-fail", {Reply{.Status = 500}});
    svc->Replies("GET", "/api/v4/users/u2", {Reply{.Body = R"({"id":"u2","username":"bob"})"}});
    svc->Replies("GET", "/api/v4/users/u9", {Reply{.Status = 404}});
  }
  void Channel(const std::string& id, std::string body) {
    svc->Replies("GET", "/api/v4/channels/" + id, {Reply{.Body = std::move(body)}});
  }
  void Search(const std::string& team, std::vector<Reply> pages) {
    svc->Replies("POST", "/api/v4/teams/" + team + "/posts/search", std::move(pages));
  }
};

// The reader talks to the fake's /api/v4 through the default HTTP client, and every request
// carries the bearer header. Permalinks are built from the root, the team name, /pl/ and the post
// id.
internal::Reader ReaderFor(const FakeMattermost& m, bool skip_text = false) {
  auto c = webapi::Client::New(m.svc->URL("/api/v4"), std::nullopt, [](http::ClientRequest& req) {
    req.headers.Set("Authorization", "Bearer mm-token");
  });
  EXPECT_TRUE(c.has_value()) << ErrText(c);
  return internal::Reader(std::move(*c), "https://chat.example.com", skip_text);
}

// Both teams' searches: the direct message p3 comes back in each.
void ScriptFixture(FakeMattermost& m) {
  // Of alpha's answer only p1, p3 to p8 and p13 are kept: p9 is another user's, p10 is deleted,
  // p11 is a system_ post, p12 was made before kSince, and p-missing has no post. p6 trims to
  // nothing, so it keeps no message and gets the default title.
  m.Search("t1", {Reply{.Body = SearchAnswer({PostJSON("p1", "c-pub", 10, "  hello\n\nworld  "),
                                               PostJSON("p3", "c-dm", 30, "dm to bob"),
                                               PostJSON("p4", "c-self", 40, "note to self"),
                                               PostJSON("p5", "c-gone", 50, "to someone gone"),
                                               PostJSON("p6", "c-grp", 60, "   "),
                                               PostJSON("p7", "c-fail", 70, "where"),
                                               PostJSON("p8", "c-foreign", 80, "far"),
                                               PostJSON("p9", "c-pub", 5, "not mine", {{"user_id", "u2"}}),
                                               PostJSON("p10", "c-pub", 5, "deleted", {{"delete_at", 1}}),
                                               PostJSON("p11", "c-pub", 5, "joined", {{"type", "system_join_channel"}}),
                                               PostJSON("p12", "c-pub", 121, "too old"),
                                               PostJSON("p13", "c-pub", 90, std::string(5000, 'x'))},
                                              {"p-missing"})
                                     .dump()}});
  // p3 comes back here too. The copy alpha found first is the one kept, so its permalink goes
  // through alpha.
  m.Search("t2", {Reply{.Body = SearchAnswer({PostJSON("p2", "c-priv", 20, "in thread", {{"root_id", "p0"}}),
                                               PostJSON("p3", "c-dm", 30, "dm to bob")})
                                     .dump()}});
}

TEST(Fetch, TheUsersPostsWithTheirChannelsTeamsAndLinks) {
  FakeMattermost m;
  ScriptFixture(m);
  internal::Reader r = ReaderFor(m);
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  // Each team's answer lists fewer ids than a page holds (alpha lists 13, counting p-missing), so
  // each search stops after page 0.
  EXPECT_FALSE(b->Capped);
  struct Want {
    std::string id, kind, title;
    Json extra;  // beyond post_id
  };
  const std::string pl = "https://chat.example.com/";
  // Events follow the searches' order: alpha's posts in its answer's order, then beta's p2. p13's
  // title keeps all 5000 characters, while its message is cut to 2000 bytes, 1997 x and the
  // three-byte ellipsis.
  const std::vector<Want> want = {
      // alpha's search first: the teams are sorted by name.
      {"p1", "message", "#Town Square: hello",
       {{"channel", "#Town Square"}, {"channel_type", "public"}, {"team", "Alpha Team"},
        {"url", pl + "alpha/pl/p1"}, {"message", "hello\n\nworld"}}},
      {"p3", "message", "@bob: dm to bob",
       {{"channel", "@bob"}, {"channel_type", "direct"}, {"url", pl + "alpha/pl/p3"}, {"message", "dm to bob"}}},
      {"p4", "message", "@alice: note to self",
       {{"channel", "@alice"}, {"channel_type", "direct"}, {"url", pl + "alpha/pl/p4"}, {"message", "note to self"}}},
      {"p5", "message", "@direct message: to someone gone",
       {{"channel", "@direct message"}, {"channel_type", "direct"}, {"url", pl + "alpha/pl/p5"},
        {"message", "to someone gone"}}},
      {"p6", "message", "Message in group message",
       {{"channel", "group message"}, {"channel_type", "group"}, {"url", pl + "alpha/pl/p6"}}},
      {"p7", "message", "#c-fail: where",
       {{"channel", "#c-fail"}, {"channel_type", "public"}, {"url", pl + "alpha/pl/p7"}, {"message", "where"}}},
      // A team the user is not in: neither team nor permalink.
      {"p8", "message", "#Elsewhere: far", {{"channel", "#Elsewhere"}, {"channel_type", "public"}, {"message", "far"}}},
      {"p13", "message", "#Town Square: " + std::string(5000, 'x'),
       {{"channel", "#Town Square"}, {"channel_type", "public"}, {"team", "Alpha Team"},
        {"url", pl + "alpha/pl/p13"}, {"message", std::string(1997, 'x') + "…"}}},
      {"p2", "reply", "#secret-room: in thread",
       {{"channel", "#secret-room"}, {"channel_type", "private"}, {"team", "Beta Team"},
        {"url", pl + "beta/pl/p2"}, {"thread", true}, {"message", "in thread"}}},
  };
  ASSERT_EQ(b->Events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const webapi::Event& ev = b->Events[i];
    EXPECT_EQ(ev.UID, "mattermost:" + want[i].id);
    EXPECT_EQ(ev.Kind, want[i].kind) << want[i].id;
    EXPECT_EQ(ev.Title, want[i].title) << want[i].id;
    EXPECT_EQ(ev.App, "Mattermost");
    // Comparing the whole map also checks what must be absent, such as p8's team and url or p6's
    // message.
    Json extra = want[i].extra;
    extra["post_id"] = want[i].id;
    EXPECT_EQ(Json(ev.Extra), extra) << want[i].id;
  }
  // The event time is the post's create_at: p1 was made ten minutes before kT0.
  EXPECT_EQ(b->Events[0].TS, kT0.Add(-std::chrono::minutes(10)));

  // skip_text: the channel only, and no message kept.
  FakeMattermost m2;
  // A fresh fake and reader, so skip_text is checked against the same answers with empty caches
  // and an empty request log.
  ScriptFixture(m2);
  internal::Reader quiet = ReaderFor(m2, true);
  auto q = quiet.Fetch(Context(), kSince);
  ASSERT_TRUE(q.has_value()) << ErrText(q);
  ASSERT_EQ(q->Events.size(), want.size());
  // With skip_text the title is "Message in " followed by the label, whatever the post's text.
  EXPECT_EQ(q->Events[0].Title, "Message in #Town Square");
  EXPECT_EQ(q->Events[1].Title, "Message in @bob");
  for (const auto& ev : q->Events) EXPECT_FALSE(ev.Extra.contains("message")) << ev.UID;
}

TEST(Fetch, SearchRequestsAndThePageCap) {
  FakeMattermost m;
  m.svc->Replies("GET", "/api/v4/users/me/teams", {Reply{.Body = R"([{"id":"t1","name":"alpha"}])"}});
  Json full = Json::array();
  std::vector<Json> posts;
  // Exactly 100 posts, the per_page the reader asks for, so this page is full and the reader asks
  // for the next one.
  for (int i = 0; i < 100; ++i) posts.push_back(PostJSON("x" + std::to_string(i), "c-pub", 1, "m"));
  const std::string page = SearchAnswer(posts).dump();
  // Page 1 holds one post, fewer than a page, so paging ends after two requests with 101 posts.
  m.Search("t1", {Reply{.Body = page}, Reply{.Body = SearchAnswer({PostJSON("y", "c-pub", 2, "m")}).dump()}});
  internal::Reader r = ReaderFor(m);
  // 00:30 UTC: the search names the previous day.
  const Time since = *Time::Parse("2024-05-10T00:30:00Z");
  // The posts were made at 11:59 on the 10th, after since, so the exact cut in the reader keeps
  // them all.
  auto b = r.Fetch(Context(), since);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  EXPECT_EQ(b->Events.size(), 101u);
  EXPECT_FALSE(b->Capped);
  auto reqs = m.svc->RequestsTo("/api/v4/teams/t1/posts/search");
  ASSERT_EQ(reqs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    auto body = ParseJSON(reqs[i].Body);
    ASSERT_TRUE(body.has_value());
    // The pages' bodies differ only in page. after: names the day before since because the
    // search's after: excludes the day it names.
    EXPECT_EQ(*body, (Json{{"terms", "from:alice after:2024-05-09"},
                           {"is_or_search", false},
                           {"time_zone_offset", 0},
                           {"include_deleted_channels", false},
                           {"page", i},
                           {"per_page", 100}}));
    EXPECT_EQ(reqs[i].Headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].Headers.Get("Authorization"), "Bearer mm-token");
  }
  // The channel was asked once for all 101 posts.
  EXPECT_EQ(m.svc->RequestsTo("/api/v4/channels/c-pub").size(), 1u);

  // Always a full page: twenty pages are asked, the last one page 19.
  m.Search("t1", {Reply{.Body = page}});
  auto capped = r.Fetch(Context(), since);
  ASSERT_TRUE(capped.has_value()) << ErrText(capped);
  EXPECT_TRUE(capped->Capped);
  reqs = m.svc->RequestsTo("/api/v4/teams/t1/posts/search");
  // Two requests come from the first pass and twenty from this one, which shows that the cap is
  // twenty pages, numbered 0 to 19.
  ASSERT_EQ(reqs.size(), 22u);
  EXPECT_EQ((*ParseJSON(reqs.back().Body))["page"], 19);
  // The user is read on the first pass only and kept by the reader, while the teams are read again
  // on each pass.
  EXPECT_EQ(m.svc->RequestsTo("/api/v4/users/me").size(), 1u);
  EXPECT_EQ(m.svc->RequestsTo("/api/v4/users/me/teams").size(), 2u);  // teams every pass
}

TEST(Fetch, FailuresAndWhatIsAskedAgain) {
  {
    FakeMattermost m;
    // This script replaces the constructor's, so /users/me answers with an empty username and the
    // pass fails before any team is asked.
    m.svc->Replies("GET", "/api/v4/users/me", {Reply{.Body = R"({"id":"me1","username":""})"}});
    internal::Reader r = ReaderFor(m);
    EXPECT_EQ(ErrText(r.Fetch(Context(), kSince)), "GET /users/me returned no user");
    EXPECT_TRUE(m.svc->RequestsTo("/api/v4/users/me/teams").empty());
  }
  {
    FakeMattermost m;
    // The error names the path relative to the base URL, adds the hint the client gives a 403, and
    // ends with the answer's body.
    m.svc->Replies("GET", "/api/v4/users/me/teams", {Reply{.Status = 403, .Body = "no"}});
    internal::Reader r = ReaderFor(m);
    EXPECT_EQ(ErrText(r.Fetch(Context(), kSince)),
              "GET /users/me/teams: HTTP 403 (the token lacks a permission, or a rate limit was hit): no");
  }
  {
    // One team's search fails: nothing of the pass is reported.
    FakeMattermost m;
    ScriptFixture(m);
    // alpha's search succeeds first, yet beta's failure still fails the whole Fetch, wrapped with
    // the team's name, and none of alpha's posts are returned.
    m.Search("t2", {Reply{.Status = 500, .Body = "search down"}});
    internal::Reader r = ReaderFor(m);
    EXPECT_EQ(ErrText(r.Fetch(Context(), kSince)), "team beta: POST /teams/t2/posts/search: HTTP 500: search down");
  }
  {
    // Channels and users read once a Run; a failed read is asked again.
    FakeMattermost m;
    ScriptFixture(m);
    internal::Reader r = ReaderFor(m);
    // Two passes on one reader. A successful channel or user read is cached across them, but
    // c-fail's 500 and u9's 404 are not kept, so each pass asks for those again.
    ASSERT_TRUE(r.Fetch(Context(), kSince).has_value());
    ASSERT_TRUE(r.Fetch(Context(), kSince).has_value());
    EXPECT_EQ(m.svc->RequestsTo("/api/v4/channels/c-pub").size(), 1u);
    EXPECT_EQ(m.svc->RequestsTo("/api/v4/channels/c-dm").size(), 1u);
    EXPECT_EQ(m.svc->RequestsTo("/api/v4/users/u2").size(), 1u);
    EXPECT_EQ(m.svc->RequestsTo("/api/v4/users/me1").size(), 0u);  // the own name is known
    EXPECT_EQ(m.svc->RequestsTo("/api/v4/channels/c-fail").size(), 2u);
    EXPECT_EQ(m.svc->RequestsTo("/api/v4/users/u9").size(), 2u);
  }
}

TEST(Options, SkipTextAndTheSchemaLayout) {
  // Decode reads the service's options, and skip_text lands in the connector's own part of them.
  auto d = webapi::Decode(internal::kService, Json{{"skip_text", true}});
  ASSERT_TRUE(d.has_value()) << ErrText(d);
  EXPECT_TRUE(d->Own.SkipText);
  // A skip_text of the wrong type fails with the JSON decoder's text, naming the field and the
  // type it wants.
  EXPECT_EQ(ErrText(webapi::Decode(internal::kService, Json{{"skip_text", "yes"}})),
            R"(json: cannot unmarshal string into field "skip_text" of type bool)");

  auto src = New()->Describe();
  auto schema = ParseJSON(src.ExtraSchema);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)["properties"]["channel_type"]["enum"], Json({"public", "private", "direct", "group"}));
  EXPECT_EQ((*schema)["properties"]["thread"]["type"], "boolean");
  // Two-space indentation, one property a line.
  EXPECT_THAT(src.ExtraSchema, ::testing::StartsWith("{\n  \"type\": \"object\",\n  \"properties\": {\n    \"uid\": {"));
  // Four newlines frame the properties, so the count allows exactly one line per property.
  EXPECT_EQ(std::count(src.ExtraSchema.begin(), src.ExtraSchema.end(), '\n'),
            static_cast<long>((*schema)["properties"].size() + 4));
  EXPECT_THAT(src.ExtraSchema, HasSubstr("\n    \"channel_type\": {\"type\": \"string\", \"enum\": [\"public\",\"private\",\"direct\",\"group\"]},\n"));
}

}  // namespace
}  // namespace qor::mattermost

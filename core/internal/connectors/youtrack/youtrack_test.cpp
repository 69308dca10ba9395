// The YouTrack importer against a scripted server over a real socket: the
// tolerant reading of added and removed values, the conversion of activity
// items by category, the activities requests with their cursor, the author
// filter dropped after a 400, the item cap and the query option. What every
// web importer shares is tested in webapi.
#include "internal/connectors/youtrack/youtrack.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/connectors/webapi/fake/fake_service.hpp"

namespace qor::youtrack {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webapifake::FakeService;
using webapifake::Logged;
using webapifake::Reply;

const Time kT0 = *Time::Parse("2024-05-10T12:00:00Z");
// Two hours before kT0: Item's default of 10 minutes before kT0 falls inside the window, and 121
// minutes before falls 1 minute outside it.
const Time kSince = kT0.Add(-std::chrono::hours(2));

// Every expected title starts "ABC-7 Fix login", and every expected Extra holds this issue's key,
// summary and project.
const Json kIssue = {{"id", "2-7"}, {"idReadable", "ABC-7"}, {"summary", "Fix login"}, {"project", {{"shortName", "ABC"}}}};

// Makes an activity by the user that /users/me reports (id 1-1, login alice), with its timestamp
// in Unix milliseconds; each key in more replaces the default whole, so a "target" override drops
// kIssue entirely.
Json Item(const std::string& id, const std::string& category, Json more = Json::object(), int minutes_before_t0 = 10) {
  Json a{{"id", id},
         {"$type", "Activity"},
         {"timestamp", kT0.Add(-std::chrono::minutes(minutes_before_t0)).UnixMilli()},
         {"author", {{"id", "1-1"}, {"login", "alice"}}},
         {"category", {{"id", category}}},
         {"target", kIssue},
         {"added", Json::array()},
         {"removed", Json::array()}};
  for (auto& [k, v] : more.items()) a[k] = v;
  return a;
}

// One activitiesPage body; hasAfter and afterCursor decide whether Fetch asks for another page.
Json PageOf(Json items, bool has_after = false, std::string cursor = "") {
  return {{"activities", std::move(items)}, {"hasAfter", has_after}, {"afterCursor", cursor}};
}

// A scripted server whose /users/me always answers as the author Item uses by default, so items
// count as the user's own unless a case changes the author.
struct FakeYouTrack {
  std::unique_ptr<FakeService> svc;
  FakeYouTrack() {
    auto f = FakeService::Start();
    EXPECT_TRUE(f.has_value()) << ErrText(f);
    svc = std::move(*f);
    svc->Replies("GET", "/yt/api/users/me", {Reply{.Body = R"({"id":"1-1","login":"alice","$type":"Me"})"}});
  }
  // The replies are served to successive activitiesPage requests in the order given.
  void Pages(std::vector<Reply> pages) { svc->Replies("GET", "/yt/api/activitiesPage", std::move(pages)); }
  std::vector<Logged> PageRequests() const { return svc->RequestsTo("/yt/api/activitiesPage"); }
};

// The client's base URL ends in /yt/, so requests arrive at /yt/api/..., while error texts name
// /api/... paths. The root is a separate fixed host used only for issue links, and the clock is
// fixed at kT0, so the links and the window end do not depend on the fake server's port or on real
// time.
internal::Reader ReaderFor(const FakeYouTrack& y, std::string query = "") {
  auto c = webapi::Client::New(y.svc->URL("/yt/"), std::nullopt, [](http::ClientRequest& req) {
    req.headers.Set("Authorization", "Bearer perm:yt");
  });
  EXPECT_TRUE(c.has_value()) << ErrText(c);
  return internal::Reader(std::move(*c), "https://yt.example.com", std::move(query), [] { return kT0; });
}

// A lone object with no label field and a non-object array each become one value labelled by its
// raw JSON text. An object inside an array with only an id gets an empty label, and null, "" and
// [] give no values at all.
TEST(Values, AddedAndRemovedReadWhateverTheyHold) {
  struct Case {
    std::string json;
    std::vector<std::string> labels;  // "" for a value without a label
  };
  const Case cases[] = {
      {R"([{"name":"Open","$type":"StateBundleElement"},{"login":"bob"},{"id":"x"}])", {"Open", "bob", ""}},
      {R"({"name":"Critical"})", {"Critical"}},
      {R"({"idReadable":"ABC-2","name":""})", {"ABC-2"}},
      {R"("a bare text")", {"a bare text"}},
      {R"("")", {}},
      {"null", {}},
      {"[]", {}},
      {"42", {"42"}},
      {"true", {"true"}},
      {R"({"id":"1-2"})", {R"({"id":"1-2"})"}},
      {R"([1,"two"])", {R"([1,"two"])"}},
  };
  for (const Case& c : cases) {
    auto j = ParseJSON(c.json);
    ASSERT_TRUE(j.has_value()) << c.json;
    std::vector<std::string> labels;
    for (const auto& v : internal::ReadValues(*j)) labels.push_back(internal::Label(v));
    EXPECT_EQ(labels, c.labels) << c.json;
  }
  // The joined label skips empty labels: "b" has only an id, so the result is "a, c".
  EXPECT_EQ(internal::Label(internal::ReadValues(*ParseJSON(R"([{"name":"a"},{"id":"b"},{"text":"c"}])"))), "a, c");
  auto text = internal::ReadValues(Json("bare"));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].Text, "bare");
  // A bare scalar other than a string is kept as its JSON text in Presentation; a bare string goes
  // to Text.
  auto raw = internal::ReadValues(Json(42));
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].Presentation, "42");
}

// All cases are sent on one page, and each case's outcome is looked up by its uid rather than its
// position.
TEST(Fetch, ItemsByCategory) {
  const Json state = {{"name", "State"}, {"presentation", ""}};
  const Json comment_target = {{"id", "4-1"}, {"text", "  from the target "}, {"issue", kIssue}};
  struct Case {
    std::string name;
    Json item;
    // An empty kind means the item must yield no event at all.
    std::string kind;  // "" = no event
    std::string title;
    // Merged over the common key, url, summary and project, so a case can only add or override
    // keys; "a field without a name" has no field key.
    Json extra;  // beyond key, url, summary and project
  };
  // Work time comes from the added value's minutes, or else from the target's, and hours do not
  // roll into days: 90 min gives 1h30m0s and 5400 s, 1500 min gives 25h0m0s, 0 gives "0s", and no
  // duration gives "logged time" with no time_spent_secs. A 3000-byte comment is cut to 1997 bytes
  // plus the three-byte UTF-8 "…", 2000 bytes in all. A field counts as a state either by the name
  // "State" in any letter case (here the Cyrillic "СТАТУС") or when a value's $type is
  // StateBundleElement, but only in CustomFieldCategory.
  const std::vector<Case> cases = {
      {"a comment", Item("c1", "CommentsCategory", {{"target", comment_target}, {"added", {{{"text", " nice "}}}}}),
       "comment", "Comment on ABC-7 Fix login", {{"body", "nice"}}},
      {"a comment's body from the target",
       Item("c2", "CommentsCategory", {{"target", comment_target}, {"added", {{{"id", "4-1"}}}}}), "comment",
       "Comment on ABC-7 Fix login", {{"body", "from the target"}}},
      {"a long comment", Item("c3", "CommentsCategory", {{"added", {{{"text", std::string(3000, 'y')}}}}}), "comment",
       "Comment on ABC-7 Fix login", {{"body", std::string(1997, 'y') + "…"}}},
      {"a comment without added value", Item("c4", "CommentsCategory", {{"removed", {{{"text", "gone"}}}}}), ""},
      {"ninety minutes of work",
       Item("w1", "WorkItemCategory",
            {{"added", {{{"text", "coding"}, {"duration", {{"minutes", 90}, {"presentation", "1h 30m"}}}}}}}),
       "worklog", "ABC-7 Fix login: logged 1h30m0s", {{"time_spent_secs", 5400}, {"body", "coding"}}},
      {"a day of work", Item("w2", "WorkItemCategory", {{"added", {{{"duration", {{"minutes", 1500}}}}}}}), "worklog",
       "ABC-7 Fix login: logged 25h0m0s", {{"time_spent_secs", 90000}}},
      {"the duration of the target",
       Item("w3", "WorkItemCategory",
            {{"target", {{"id", "5-1"}, {"issue", kIssue}, {"duration", {{"minutes", 45}}}, {"text", "t"}}},
             {"added", {{{"name", "w"}}}}}),
       "worklog", "ABC-7 Fix login: logged 45m0s", {{"time_spent_secs", 2700}, {"body", "t"}}},
      {"zero minutes", Item("w4", "WorkItemCategory", {{"added", {{{"duration", {{"minutes", 0}}}}}}}), "worklog",
       "ABC-7 Fix login: logged 0s", {{"time_spent_secs", 0}}},
      {"no duration at all", Item("w5", "WorkItemCategory", {{"added", {{{"text", "x"}}}}}), "worklog",
       "ABC-7 Fix login: logged time", {{"body", "x"}}},
      {"work without added value", Item("w6", "WorkItemCategory"), ""},
      {"an issue created", Item("i1", "IssueCreatedCategory", {{"added", {kIssue}}}), "create",
       "ABC-7 Fix login: created", Json::object()},
      {"created without values", Item("i2", "IssueCreatedCategory"), "create", "ABC-7 Fix login: created",
       Json::object()},
      {"a creation taken back", Item("i3", "IssueCreatedCategory", {{"removed", {kIssue}}}), ""},
      {"a state field", Item("s1", "CustomFieldCategory", {{"field", state}, {"targetMember", "__CUSTOM_FIELD__State_3"},
                                                             {"removed", {{{"name", "Open"}}}}, {"added", {{{"name", "Fixed"}}}}}),
       "transition", "ABC-7 Fix login: Open → Fixed", {{"field", "State"}, {"from_status", "Open"}, {"to_status", "Fixed"}}},
      {"статус in capitals",
       Item("s2", "CustomFieldCategory", {{"field", {{"name", "СТАТУС"}}}, {"added", {{{"name", "Готово"}}}}}),
       "transition", "ABC-7 Fix login:  → Готово", {{"field", "СТАТУС"}, {"from_status", ""}, {"to_status", "Готово"}}},
      {"a state bundle element under another name",
       Item("s3", "CustomFieldCategory",
            {{"field", {{"presentation", "Stage"}}}, {"added", {{{"name", "Review"}, {"$type", "StateBundleElement"}}}}}),
       "transition", "ABC-7 Fix login:  → Review", {{"field", "Stage"}, {"from_status", ""}, {"to_status", "Review"}}},
      {"another custom field",
       Item("p1", "CustomFieldCategory", {{"field", {{"name", "Priority"}}}, {"added", {{{"name", "Critical"}}}}}),
       "change", "ABC-7 Fix login: changed Priority", {{"field", "Priority"}}},
      {"a state name outside custom fields",
       Item("p2", "SummaryCategory", {{"field", state}, {"added", "New title"}}), "change",
       "ABC-7 Fix login: changed summary", {{"field", "summary"}}},
      {"a tag", Item("t1", "TagsCategory", {{"targetMember", "tags"}, {"added", {{{"name", "urgent"}}}}}), "change",
       "ABC-7 Fix login: changed tags", {{"field", "tags"}}},
      {"a link without a name", Item("l1", "LinksCategory", {{"added", {{{"idReadable", "ABC-8"}}}}}), "change",
       "ABC-7 Fix login: changed links", {{"field", "links"}}},
      {"a resolution", Item("r1", "IssueResolvedCategory", {{"added", "1715000000000"}}), "change",
       "ABC-7 Fix login: changed resolved", {{"field", "resolved"}}},
      {"a field without a name", Item("n1", "CustomFieldCategory", {{"field", {{"name", ""}}}}), "change",
       "ABC-7 Fix login: changed issue", Json::object()},
      {"the field's member when the field has no names",
       Item("n2", "CustomFieldCategory", {{"field", {{"name", ""}}}, {"targetMember", "estimation"}}), "change",
       "ABC-7 Fix login: changed estimation", {{"field", "estimation"}}},
      {"someone else's item", Item("o1", "TagsCategory", {{"author", {{"id", "1-9"}, {"login", "alice"}}}}), ""},
      {"my login when the author has no id", Item("o2", "TagsCategory", {{"author", {{"login", "alice"}}}}), "change",
       "ABC-7 Fix login: changed tags", {{"field", "tags"}}},
      {"no author", Item("o3", "TagsCategory", {{"author", nullptr}}), ""},
      {"before the window", Item("o4", "TagsCategory", Json::object(), 121), ""},
      {"no readable issue id", Item("o5", "TagsCategory", {{"target", {{"id", "9-9"}}}}), ""},
      {"no id", Item("", "TagsCategory"), ""},
  };
  // The items go in the cases' order; the oldest-first order does not matter here because all
  // share one timestamp except the out-of-window one.
  Json items = Json::array();
  for (const Case& c : cases) items.push_back(c.item);
  FakeYouTrack y;
  // hasAfter defaults to false, so exactly one activities request is made.
  y.Pages({Reply{.Body = PageOf(items).dump()}});
  internal::Reader r = ReaderFor(y);
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  // Keyed by UID; an event that no case expects shows only through the count check at the end.
  std::map<std::string, webapi::Event> by_uid;
  for (auto& ev : b->Events) by_uid[ev.UID] = ev;
  size_t imported = 0;
  for (const Case& c : cases) {
    const std::string uid = "youtrack:" + c.item["id"].get<std::string>();
    auto it = by_uid.find(uid);
    if (c.kind.empty()) {
      EXPECT_EQ(it, by_uid.end()) << c.name;
      continue;
    }
    ++imported;
    ASSERT_NE(it, by_uid.end()) << c.name;
    const webapi::Event& ev = it->second;
    EXPECT_EQ(ev.Kind, c.kind) << c.name;
    EXPECT_EQ(ev.Title, c.title) << c.name;
    EXPECT_EQ(ev.App, "YouTrack");
    // Every imported case uses the default of 10 minutes before kT0, so TS must be the item's own
    // timestamp.
    EXPECT_EQ(ev.TS, kT0.Add(-std::chrono::minutes(10))) << c.name;
    // The url is the Reader's root followed by "/issue/" and the readable issue id.
    Json extra = {{"key", "ABC-7"}, {"url", "https://yt.example.com/issue/ABC-7"}, {"summary", "Fix login"}, {"project", "ABC"}};
    extra.update(c.extra);
    EXPECT_EQ(Json(ev.Extra), extra) << c.name;
  }
  // Catches events beyond those the cases expect, such as duplicates or events for skipped items.
  EXPECT_EQ(b->Events.size(), imported);
}

TEST(Fetch, RequestsCursorAndTheItemCap) {
  // The exact fields parameter: added asks for duration and date, while removed asks for neither.
  const std::string fields =
      "activities(id,timestamp,author(id,login),category(id),field(name,presentation),targetMember,target(id,"
      "idReadable,summary,text,project(shortName),issue(id,idReadable,summary,project(shortName)),duration(minutes,"
      "presentation),date),added(id,name,login,text,idReadable,presentation,duration(minutes,presentation),date),"
      "removed(id,name,login,text,idReadable,presentation)),hasAfter,afterCursor";
  // The ten categories named on every activities request.
  const std::string categories =
      "IssueCreatedCategory,IssueResolvedCategory,CustomFieldCategory,SummaryCategory,DescriptionCategory,"
      "CommentsCategory,WorkItemCategory,LinksCategory,TagsCategory,ProjectCategory";
  FakeYouTrack y;
  // The first page offers cursor c1; the second still says hasAfter but has an empty cursor, so
  // paging stops after two requests.
  y.Pages({Reply{.Body = PageOf({Item("a1", "TagsCategory")}, true, "c1").dump()},
           Reply{.Body = PageOf({Item("a2", "TagsCategory")}, true, "").dump()}});
  internal::Reader r = ReaderFor(y, "project: ABC");
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  EXPECT_EQ(b->Events.size(), 2u);
  EXPECT_FALSE(b->Capped);
  auto me = y.svc->RequestsTo("/yt/api/users/me");
  ASSERT_EQ(me.size(), 1u);
  // The user is read once per Fetch here, asking for id and login, with the comma percent-encoded
  // as %2C.
  EXPECT_EQ(me[0].Target, "/yt/api/users/me?fields=id%2Clogin");
  auto reqs = y.PageRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // $top is kPageSize, author is the id from /users/me, start is since in milliseconds, end is the
  // clock plus one minute, and issueQuery is the query as given.
  const http::Query want{{"$top", "100"},
                         {"author", "1-1"},
                         {"categories", categories},
                         {"end", std::to_string(kT0.Add(std::chrono::minutes(1)).UnixMilli())},
                         {"fields", fields},
                         {"issueQuery", "project: ABC"},
                         {"start", std::to_string(kSince.UnixMilli())}};
  EXPECT_EQ(reqs[0].Query, want);
  // The next page repeats every parameter and adds the previous page's afterCursor.
  http::Query second = want;
  second.emplace("cursor", "c1");
  EXPECT_EQ(reqs[1].Query, second);
  EXPECT_EQ(reqs[0].Headers.Get("Authorization"), "Bearer perm:yt");

  struct Stop {
    std::string name;
    Json page;
    size_t pages;
  };
  // Any one of these ends the pass after a single request without capping it: hasAfter false, an
  // empty cursor, or a page with no items.
  const Stop stops[] = {
      {"no more after", PageOf({Item("a", "TagsCategory")}, false, "c"), 1},
      {"an empty cursor", PageOf({Item("a", "TagsCategory")}, true, ""), 1},
      {"an empty page", PageOf(Json::array(), true, "c"), 1},
  };
  for (const Stop& s : stops) {
    FakeYouTrack y2;
    y2.Pages({Reply{.Body = s.page.dump()}});
    internal::Reader r2 = ReaderFor(y2);
    auto got = r2.Fetch(Context(), kSince);
    ASSERT_TRUE(got.has_value()) << s.name;
    EXPECT_EQ(y2.PageRequests().size(), s.pages) << s.name;
    EXPECT_FALSE(got->Capped) << s.name;
    // With an empty query, the issueQuery parameter is left out entirely.
    EXPECT_FALSE(y2.PageRequests()[0].Query.contains("issueQuery")) << s.name;
  }

  // A server that always offers more: 30 full pages, then the pass stops,
  // and the next one goes on from the newest item read (someone else's
  // items count: they were read too).
  Json full = Json::array();
  // 100 items from 110 down to 11 minutes before kT0, oldest first, all inside the two-hour
  // window.
  for (int i = 0; i < 100; ++i) full.push_back(Item("f" + std::to_string(i), "TagsCategory", Json::object(), 110 - i));
  Json last = full;
  // The newest item of the last page, 3 minutes before kT0, is someone else's, so it gives no
  // event but is still the newest item read.
  last[99] = Item("f99", "TagsCategory", {{"author", {{"id", "1-9"}}}}, 3);
  FakeYouTrack y3;
  // 30 pages of 100 make 3000, which is kMaxItems, so the pass stops after 30 requests even though
  // the server still offers more.
  std::vector<Reply> pages(29, Reply{.Body = PageOf(full, true, "more").dump()});
  pages.push_back(Reply{.Body = PageOf(last, true, "more").dump()});
  y3.Pages(pages);
  internal::Reader r3 = ReaderFor(y3);
  auto capped = r3.Fetch(Context(), kSince);
  ASSERT_TRUE(capped.has_value()) << ErrText(capped);
  EXPECT_TRUE(capped->Capped);
  EXPECT_EQ(y3.PageRequests().size(), 30u);
  // Resume is the newest timestamp read, kT0 minus 3 minutes, taken from the skipped item.
  EXPECT_EQ(capped->Resume, kT0.Add(-std::chrono::minutes(3)));
  // A pass that reached the end of the feed sets no Resume.
  EXPECT_FALSE(b->Resume.has_value());
}

TEST(Fetch, TheAuthorFilterDroppedAfterA400) {
  const Reply refused{.Status = 400, .Body = R"({"error":"bad_request","error_description":"author"})"};
  FakeYouTrack y;
  // Any request carrying an author parameter is refused; without one, the server returns two
  // items, one of them by bob.
  y.svc->Handle("GET", "/yt/api/activitiesPage", [&](const Logged& r) {
    if (r.Query.contains("author")) return refused;
    return Reply{.Body = PageOf({Item("a1", "TagsCategory"),
                                 Item("a2", "TagsCategory", {{"author", {{"id", "1-9"}, {"login", "bob"}}}})})
                             .dump()};
  });
  internal::Reader r = ReaderFor(y);
  auto b = r.Fetch(Context(), kSince);
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  // With the server-side filter off, the Reader drops other authors' items itself.
  ASSERT_EQ(b->Events.size(), 1u);  // bob's item is filtered here
  EXPECT_EQ(b->Events[0].UID, "youtrack:a1");
  EXPECT_TRUE(r.NoAuthorFilter());
  // A second Fetch on the same Reader keeps the filter off: three requests in all, namely the
  // refused one, its retry, and the second pass.
  ASSERT_TRUE(r.Fetch(Context(), kSince).has_value());
  auto reqs = y.PageRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].Query.contains("author"));
  EXPECT_FALSE(reqs[1].Query.contains("author"));
  EXPECT_FALSE(reqs[2].Query.contains("author"));  // never again in the Run

  struct Case {
    std::string name;
    std::vector<Reply> pages;
    std::string error;
  };
  // Only a 400 on the first page, with the filter on, drops the filter. A 400 on a later page, or
  // one after the filter is already dropped, fails the Fetch with the server's text, and a 401
  // gets a hint about the token.
  const std::vector<Case> cases = {
      {"a 400 on a later page", {Reply{.Body = PageOf({Item("a", "TagsCategory")}, true, "c").dump()}, refused},
       R"(GET /api/activitiesPage: HTTP 400: {"error":"bad_request","error_description":"author"})"},
      {"a 400 without the filter", {refused, refused},
       R"(GET /api/activitiesPage: HTTP 400: {"error":"bad_request","error_description":"author"})"},
      {"a refused token", {Reply{.Status = 401}}, "GET /api/activitiesPage: HTTP 401 (the token is wrong or expired)"},
  };
  for (const Case& c : cases) {
    FakeYouTrack y2;
    y2.Pages(c.pages);
    internal::Reader r2 = ReaderFor(y2);
    EXPECT_EQ(ErrText(r2.Fetch(Context(), kSince)), c.error) << c.name;
  }
  // When /users/me fails, Fetch stops before any activities request.
  FakeYouTrack y3;
  y3.svc->Replies("GET", "/yt/api/users/me", {Reply{.Status = 503, .Body = "down"}});
  internal::Reader r3 = ReaderFor(y3);
  EXPECT_EQ(ErrText(r3.Fetch(Context(), kSince)), "GET /api/users/me: HTTP 503: down");
  EXPECT_TRUE(y3.PageRequests().empty());
}

TEST(Options, TheQueryIsTrimmedAndTheSchemaLaidOutAPropertyALine) {
  auto d = webapi::Decode(internal::kService,
                          Json{{"query", "  project: ABC \n"}, {"url", "yt.example.com/"}});
  ASSERT_TRUE(d.has_value()) << ErrText(d);
  EXPECT_EQ(d->Own.Query, "project: ABC");
  EXPECT_EQ(d->Account.URL, "https://yt.example.com/");

  // New with its defaults exposes the schema through Describe.
  auto src = New()->Describe();
  auto schema = ParseJSON(src.ExtraSchema);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)["properties"]["time_spent_secs"]["type"], "integer");
  EXPECT_EQ((*schema)["properties"].size(), 10u);
  // Two-space indentation, one property a line.
  EXPECT_THAT(src.ExtraSchema, ::testing::StartsWith("{\n  \"type\": \"object\",\n  \"properties\": {\n    \"uid\": {"));
  // The four extra newlines are those after "{", the type line, the properties line and the
  // closing "  }"; the last "}" ends the text, so each property must sit on one line.
  EXPECT_EQ(std::count(src.ExtraSchema.begin(), src.ExtraSchema.end(), '\n'),
            static_cast<long>((*schema)["properties"].size() + 4));
}

}  // namespace
}  // namespace qor::youtrack

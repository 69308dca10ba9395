/*
 * Tests the configuration, status and connector routes against a FakeService served by a
 * LiveServer, checking each answer as parsed JSON. The configuration tests pin the secret rule in
 * both directions. GET shows each stored secret, at any depth of an options table, as kMask. A PUT
 * that sends kMask back restores the value stored at the same place, and drops the mask where
 * nothing was stored. PUT lays its body over the live configuration, refuses bad bodies before
 * anything changes, and answers with the masked result. The status and connector tests fix the
 * reported fields, their key order, and how importer errors are masked and cut.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/api/testutil_test.hpp"
#include "internal/base/text.hpp"
#include "internal/config/mask.hpp"
#include "internal/store/store.hpp"

namespace qor::api {
namespace {

using testing::ErrorOf;
using testing::FakeService;
using testing::LiveServer;

// Held as a std::string so it can be joined into the raw JSON literals below with +.
const std::string kMask(kSecretMask);

// A body that does not parse fails the current test and yields an empty Json, so later comparisons
// fail instead of dereferencing an empty optional.
Json BodyOf(const http::Response& res) {
  auto v = ParseJSON(res.body);
  EXPECT_TRUE(v.has_value()) << res.body;
  return v ? *v : Json();
}

// The parse result is dereferenced unchecked, so every literal given here must be valid JSON.
config::AnyTable Options(const char* json) { return config::AnyTable::Of(*ParseJSON(json)); }

// A configuration holding a secret of every kind.
config::Config WithSecrets() {
  // Starts from the defaults so that only the fields set below differ from a fresh configuration.
  config::Config cfg = config::Defaults();
  cfg.Sinks.ClickHouse.Password = "ch-pass";
  cfg.Sinks.ClickHouse.User = "alice";
  cfg.Sinks.ClickHouse.PasswordEnv = "CH_PASSWORD";
  cfg.AI.External.APIKey = "sk-123";
  cfg.AI.External.ExtraBody = Options(R"({"top_k": 5, "seed": 1})");
  // Connector entries are brace-built as {enabled, interval_secs, options}, the order the PUT
  // cases below rely on. The token is a secret key, while user and token_env are plain values.
  cfg.Connectors["github"] = {true, 600, Options(R"({"token": "ghp_x", "user": "al", "token_env": "GH"})")};
  // Each jira key exercises one edge of the key rule. Client_Secret differs in case and carries a
  // prefix. api_key holds a number, password is empty, and note is no secret at all.
  cfg.Connectors["jira"] = {true, 300, Options(R"({"Client_Secret": "s", "api_key": 42, "password": "",
                                                   "note": "n"})")};
  return cfg;
}

TEST(ConfigRoutes, GetConfigShowsStoredSecretsAsTheMask) {
  FakeService svc;
  svc.SetLive(WithSecrets());
  LiveServer srv(New(svc));
  // The secrets set by WithSecrets are stored in the live configuration; only the answer is
  // expected to carry the mask.
  Json got = BodyOf(srv.Do("GET", "/api/config"));

  EXPECT_EQ(got["sinks"]["clickhouse"]["password"], kMask);
  EXPECT_EQ(got["sinks"]["clickhouse"]["password_env"], "CH_PASSWORD") << "names of variables are no secrets";
  EXPECT_EQ(got["ai"]["external"]["api_key"], kMask);
  // The name of the key variable comes from the defaults and is shown unmasked, like password_env.
  EXPECT_EQ(got["ai"]["external"]["api_key_env"], "QOR_AI_API_KEY");
  EXPECT_EQ(got["connectors"]["github"]["options"],
            Json::parse(R"({"token": ")" + kMask + R"(", "user": "al", "token_env": "GH"})"));
  EXPECT_EQ(got["connectors"]["jira"]["options"],
            Json::parse(R"({"Client_Secret": ")" + kMask + R"(", "api_key": 42, "password": "", "note": "n"})"))
      << "a number under a secret key and an empty secret are shown as they are";
  EXPECT_EQ(svc.Config(), WithSecrets()) << "masking works on a copy";

  // A configuration without secrets has nothing to mask. The secret members are left out of the
  // answer entirely rather than shown as the mask or as empty text.
  svc.SetLive(config::Defaults());
  got = BodyOf(srv.Do("GET", "/api/config"));
  EXPECT_FALSE(got["sinks"]["clickhouse"].contains("password"));
  EXPECT_FALSE(got["ai"]["external"].contains("api_key"));
}

// The key rule holds below the top of an options table too, and what GET
// showed comes back whole when sent again.
TEST(ConfigRoutes, SecretsAreMaskedAtEveryDepthAndRestored) {
  // The stored options place secret keys inside nested objects, inside a list and inside a list
  // within a list. The string "token" appears as a list element, not a key, and a top-level token
  // is empty, so neither may be masked.
  config::Config cfg = config::Defaults();
  const char* stored = R"({"url": "u", "nested": {"token": "t1", "deeper": {"my_password": "p1", "n": 1}},
                           "list": [{"api_key": "k1"}, [{"secret": "s1"}], "token"], "token": ""})";
  cfg.Connectors["mine"] = {true, 0, Options(stored)};
  FakeService svc;
  svc.SetLive(cfg);
  LiveServer srv(New(svc));
  // The raw response is kept so that its body can be sent back unchanged below.
  http::Response got = srv.Do("GET", "/api/config");
  EXPECT_EQ(BodyOf(got)["connectors"]["mine"]["options"],
            Json::parse(R"({"url": "u", "nested": {"token": ")" + kMask + R"(", "deeper": {"my_password": ")" + kMask +
                        R"(", "n": 1}}, "list": [{"api_key": ")" + kMask + R"("}, [{"secret": ")" + kMask +
                        R"("}], "token"], "token": ""})"));
  // No stored secret value may appear anywhere in the text, not just at the positions checked
  // above.
  EXPECT_EQ(got.body.find("t1"), std::string::npos) << got.body;
  // Sending the GET body back whole must restore each masked value from the same path in the
  // stored options.
  http::Response put = srv.Do("PUT", "/api/config", {}, got.body);
  ASSERT_EQ(put.status, 200) << put.body;
  // The restored options equal the stored ones exactly, including the empty top-level token.
  EXPECT_EQ(svc.Config().Connectors["mine"].Options.Get(), *ParseJSON(stored));

  // A nested mask with nothing stored at its place is dropped.
  put = srv.Do("PUT", "/api/config", {},
               R"({"connectors": {"mine": {"options": {"nested": {"token": ")" + kMask + R"(", "x": 1},
                   "list": [{}, {"api_key": ")" + kMask + R"("}]}}}})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The sent options replace the stored ones whole, so url, deeper and the top-level token are
  // gone. Each mask is looked up at the same path in the stored table: nested.token finds "t1". At
  // list[1] the stored table holds an array, not an object with api_key, so that mask is dropped
  // and leaves {}.
  EXPECT_EQ(svc.Config().Connectors["mine"].Options.Get(), Json::parse(R"({"nested": {"token": "t1", "x": 1}, "list": [{}, {}]})"));
}

TEST(ConfigRoutes, PutLaysTheBodyOverTheLiveConfiguration) {
  struct Case {
    std::string name;
    std::string body;
    std::function<void(config::Config&)> expect;  // edits WithSecrets() into the expected result
  };
  // Each expect edits a copy of the starting configuration. When a connector entry is named, it is
  // replaced whole: interval_secs falls back to 0 and options to empty unless the body gives them.
  // In the jira case, the token mask has nothing stored and is dropped, note keeps the literal
  // mask because note is no secret key, and api_key gets back its stored number.
  std::vector<Case> cases = {
      {"empty body changes nothing", "", [](config::Config&) {}},
      {"a section is overlaid field by field", R"({"sinks": {"clickhouse": {"enabled": true}}})",
       [](config::Config& c) { c.Sinks.ClickHouse.Enabled = true; }},
      {"a named connector entry is replaced whole", R"({"connectors": {"github": {"enabled": true}}})",
       [](config::Config& c) { c.Connectors["github"] = {true, 0, {}}; }},
      {"a new connector entry joins the others", R"({"connectors": {"mine": {"enabled": true, "interval_secs": 9}}})",
       [](config::Config& c) { c.Connectors["mine"] = {true, 9, {}}; }},
      {"a list is replaced", R"({"ai": {"classify_sources": ["window", "git"]}})",
       [](config::Config& c) { c.AI.ClassifySources = {"window", "git"}; }},
      {"a map member replaces the keys it names", R"({"ai": {"external": {"extra_body": {"seed": 7}}}})",
       [](config::Config& c) { c.AI.External.ExtraBody = Options(R"({"top_k": 5, "seed": 7})"); }},
      {"null clears lists, maps and paused_until only",
       R"({"recording": {"exclude_apps": null, "paused_until": null, "paused": null, "idle_secs": null},
           "ai": {"external": {"extra_body": null, "model": null}}, "battery": null})",
       [](config::Config& c) {
         // Only the list, the map and the optional time are cleared by null. paused, idle_secs,
         // model and the whole battery section keep their values.
         c.Recording.ExcludeApps.clear();
         c.Recording.PausedUntil.reset();
         c.AI.External.ExtraBody.Reset();
       }},
      {"null clears the connector map", R"({"connectors": null})",
       [](config::Config& c) { c.Connectors.clear(); }},
      {"secrets sent back as the mask are kept",
       R"({"sinks": {"clickhouse": {"password": ")" + kMask + R"("}}, "ai": {"external": {"api_key": ")" + kMask +
           R"("}}, "connectors": {"github": {"enabled": false, "options": {"token": ")" + kMask + R"("}}}})",
       [](config::Config& c) { c.Connectors["github"] = {false, 0, Options(R"({"token": "ghp_x"})")}; }},
      {"a masked secret the connector never had is dropped, a mask elsewhere kept",
       R"({"connectors": {"jira": {"options": {"token": ")" + kMask + R"(", "note": ")" + kMask +
           R"(", "api_key": ")" + kMask + R"("}}}})",
       [](config::Config& c) {
         // api_key takes its stored value, of whatever type it was.
         c.Connectors["jira"] = {false, 0, Options((R"({"note": ")" + kMask + R"(", "api_key": 42})").c_str())};
       }},
      {"new secrets replace stored ones; text merely holding the mask is taken as is",
       R"({"sinks": {"clickhouse": {"password": "new"}}, "ai": {"external": {"api_key": "x)" + kMask + R"("}}})",
       [](config::Config& c) {
         // A value that merely contains the mask, here "x" followed by it, is not the mask, so it
         // is stored verbatim as the new key.
         c.Sinks.ClickHouse.Password = "new";
         c.AI.External.APIKey = "x" + kMask;
       }},
  };
  // Each case gets a fresh service and server, so no case sees another's changes.
  for (const Case& c : cases) {
    FakeService svc;
    config::Config start = WithSecrets();
    // The start is paused with a PausedUntil set, so the null case has a time to clear and the
    // other cases show that it survives.
    start.Recording.Paused = true;
    start.Recording.PausedUntil = *Time::FromUnix(4102444800);
    svc.SetLive(start);
    LiveServer srv(New(svc));

    // The Content-Type header is sent here, while other tests omit it, so the route accepts the
    // body either way.
    http::Response res = srv.Do("PUT", "/api/config", {{"Content-Type", "application/json"}}, c.body);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    EXPECT_EQ(svc.updates(), 1) << c.name << ": every accepted body goes through UpdateConfig";

    config::Config want = start;
    c.expect(want);
    // Both sides are compared as indented JSON text, so a mismatch prints the two configurations
    // in full.
    EXPECT_EQ(config::ToJSONText(svc.Config(), 2), config::ToJSONText(want, 2)) << c.name;
    // The answer is the expected configuration put through MaskConfig, the same masking GET uses.
    EXPECT_EQ(BodyOf(res), Json::parse(config::ToJSONText(config::MaskConfig(want)))) << c.name << ": answered masked";
  }
}

// A full GET-then-PUT round trip must leave every secret intact and answer exactly the text GET
// gave.
TEST(ConfigRoutes, ConfigFromGetSentBackKeepsEverySecret) {
  FakeService svc;
  svc.SetLive(WithSecrets());
  LiveServer srv(New(svc));
  http::Response got = srv.Do("GET", "/api/config");
  http::Response put = srv.Do("PUT", "/api/config", {}, got.body);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(svc.Config(), WithSecrets());
  EXPECT_EQ(put.body, got.body);
}

TEST(ConfigRoutes, RefusedBodiesChangeNothing) {
  struct Case {
    std::string name, body;
    std::string error_start;
    // True only when the body decodes and reaches UpdateConfig, which then refuses it; the live
    // configuration must stay unchanged either way.
    bool reaches_update;
  };
  // All decode failures share the "invalid JSON body: " prefix. The size case sends 3 << 20, that
  // is 3,145,728 characters, over the 2 MiB bound. The depth case nests 1 << 19, that is 524,288,
  // brackets.
  std::vector<Case> cases = {
      {"unknown key", R"({"bogus": 1})", "invalid JSON body: ", false},
      {"unknown key deep inside", R"({"recording": {"idle_secs": 5, "bogus": 1}})", "invalid JSON body: ", false},
      {"unknown key in a connector entry", R"({"connectors": {"github": {"enabld": true}}})", "invalid JSON body: ",
       false},
      {"wrong type", R"({"recording": {"idle_secs": "5"}})", "invalid JSON body: ", false},
      {"not an object", R"([1, 2])", "invalid JSON body: ", false},
      {"malformed", R"({"recording": )", "invalid JSON body: ", false},
      {"garbage after the value", R"({"ui": {"language": "de"}} trailing)", "invalid JSON body: ", false},
      {"a second value", R"({"ui": {"language": "de"}}{"ui": {"language": "fr"}})", "invalid JSON body: ", false},
      {"over 2 MiB", R"({"ui": {"language": ")" + std::string(3 << 20, 'x') + R"("}})", "invalid JSON body: ",
       false},
      {"nested too deep to copy safely",
       R"({"connectors": {"x": {"options": {"k": )" + std::string(1 << 19, '[') + std::string(1 << 19, ']') + "}}}}",
       "invalid JSON body: ", false},
      {"refused by validation", R"({"ai": {"context": {"max_items": 99}}})", "ai.context.max_items = 99: want 0 to 50",
       true},
  };
  // Every case starts from WithSecrets so that the final comparison proves nothing was written.
  for (const Case& c : cases) {
    FakeService svc;
    svc.SetLive(WithSecrets());
    // As `qor serve` runs it: an oversized body reaches the API, which
    // words the refusal.
    http::ServerOptions options;
    options.oversized_to_handler = true;
    LiveServer srv(New(svc), options);
    http::Response res = srv.Do("PUT", "/api/config", {}, c.body);
    EXPECT_EQ(res.status, 400) << c.name;
    // rfind with start 0 matches only at the beginning, so this checks that the error starts with
    // error_start.
    EXPECT_EQ(ErrorOf(res).rfind(c.error_start, 0), 0u) << c.name << ": " << ErrorOf(res);
    EXPECT_EQ(svc.updates(), c.reaches_update ? 1 : 0) << c.name;
    EXPECT_EQ(svc.Config(), WithSecrets()) << c.name;
  }
}

// The body is laid over the configuration as the runtime holds it when the
// change runs, so a pause set meanwhile by another request survives a
// settings save that does not name recording.
TEST(ConfigRoutes, PutKeepsChangesMadeWhileItWasOnTheWay) {
  FakeService svc;
  // The hook edits the live configuration just before the PUT body is laid over it, standing in
  // for another request that arrives meanwhile.
  svc.before_change = [](config::Config& live) { live.Recording.Paused = true; };
  LiveServer srv(New(svc));
  http::Response res = srv.Do("PUT", "/api/config", {}, R"({"ui": {"language": "de"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  config::Config now = svc.Config();
  EXPECT_TRUE(now.Recording.Paused);
  EXPECT_EQ(now.UI.Language, "de");
}

TEST(StatusRoute, ReportsTheTrackerSummary) {
  FakeService svc;
  config::Config cfg = config::Defaults();
  cfg.UI.Language = "de";
  cfg.Connectors["window"].Enabled = true;
  svc.SetLive(cfg);
  // The recording state is kept apart from the configuration and is reported as given.
  svc.recording.Paused = true;
  svc.recording.IdleSecs = 300;
  // Two stored observations make the reported count 2.
  for (int i = 0; i < 2; ++i) {
    model::Observation o;
    o.TS = *Time::FromUnix(1700000000 + i);
    o.Host = "h";
    o.Source = "window";
    o.Kind = "focus";
    o.Extra = "{}";
    ASSERT_TRUE(svc.Store().InsertObservation(Context::Background(), o).has_value());
  }
  LiveServer srv(New(svc));
  // Truncated to milliseconds, so a "now" reported with millisecond precision still compares as
  // not before it.
  Time before = Time::Now().TruncateMilli();
  http::Response res = srv.Do("GET", "/api/status");
  ASSERT_EQ(res.status, 200) << res.body;

  // The ordered parse keeps the members in the sequence the route wrote them, which the plain Json
  // type would not.
  auto ordered = ParseOrderedJSON(res.body);
  ASSERT_TRUE(ordered.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "now", "data_dir", "tracking", "recording", "observations",
                                            "ai", "language", "edition"}));
  Json got = BodyOf(res);
  EXPECT_EQ(got["version"], "1.2.3");
  auto now = Time::Parse(got["now"].get<std::string>());
  ASSERT_TRUE(now.has_value()) << got["now"];
  EXPECT_FALSE(now->Before(before));
  EXPECT_EQ(got["data_dir"], svc.DataDir());
  // Tracking is reported on because the window connector is enabled in the configuration.
  EXPECT_EQ(got["tracking"], true);
  EXPECT_EQ(got["recording"], Json::parse(DumpJSON(recording::ToJSON(svc.recording))));
  EXPECT_EQ(got["observations"], 2);
  // With the default configuration and no AI manager given, both the provider and the state are
  // reported as off.
  EXPECT_EQ(got["ai"]["provider"], "off");
  EXPECT_EQ(got["ai"]["state"], "off");
  EXPECT_EQ(got["language"], "de");
  EXPECT_EQ(got["edition"], "direct");
}

TEST(StatusRoute, StoreFailureAnswers500WithItsText) {
  FakeService svc;
  // Once the store is closed, counting the observations fails while the status is built.
  ASSERT_TRUE(svc.Store().Close().has_value());
  LiveServer srv(New(svc));
  http::Response res = srv.Do("GET", "/api/status");
  EXPECT_EQ(res.status, 500);
  // The same count is run again here to obtain the exact error text the route must pass through.
  auto want = svc.Store().CountObservations(Context::Background());
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(ErrorOf(res), want.error().Message());
}

TEST(StatusRoute, ReportsTheAIManagersStatus) {
  FakeService svc;
  testutil::TempDir dir("qor-status-ai");
  config::Config cfg = config::Defaults();
  cfg.AI.Provider = "external";
  // Nothing listens there: the manager's own probe reports it.
  cfg.AI.External.BaseURL = "http://127.0.0.1:1/v1";
  cfg.AI.External.Model = "user-model";
  // The manager's folders live in a temporary directory, and its hardware is fixed so its
  // behaviour does not depend on the test machine.
  auto m = ai::NewManager({.Config = dir.path() + "/config", .Data = dir.path()}, log::Logger::Discard(), cfg,
                          {.Hardware = engine::Hardware{.OS = "linux", .Arch = "amd64"}});
  ASSERT_TRUE(m.has_value()) << ErrText(m);
  svc.SetAI(std::move(*m));
  LiveServer srv(New(svc));
  Json got = BodyOf(srv.Do("GET", "/api/status"));
  EXPECT_EQ(got["ai"]["provider"], "external") << got.dump();
  // The probe of the unreachable address is what makes the state "error"; the configured model is
  // still reported beside it.
  EXPECT_EQ(got["ai"]["state"], "error") << got.dump();
  EXPECT_EQ(got["ai"]["model"], "user-model") << got.dump();
}

TEST(ConnectorsRoute, ListsConnectorsWithMaskedOptions) {
  FakeService svc;
  LiveServer srv(New(svc));
  // With no connectors the answer is an empty list, not a missing member.
  EXPECT_EQ(BodyOf(srv.Do("GET", "/api/connectors")), Json::parse(R"({"connectors": []})"));

  // Entries are built as {id, title, external, enabled, interval_secs, options}. An empty title
  // and empty options are left out of the answer, as the second entry shows.
  svc.connector_list = {
      {"github", "GitHub", false, true, 300, Options(R"({"token": "ghp_x", "user": "al"})")},
      {"mine", "", true, false, 0, {}},
  };
  Json got = BodyOf(srv.Do("GET", "/api/connectors"));
  EXPECT_EQ(got, Json::parse(R"({"connectors": [
      {"id": "github", "title": "GitHub", "external": false, "enabled": true, "interval_secs": 300,
       "options": {"token": ")" + kMask + R"(", "user": "al"}},
      {"id": "mine", "external": true, "enabled": false, "interval_secs": 0}]})"));
}

// A failing importer says why, and what it says passes the same masks as
// everything shown: its own secrets (at any depth) and the secrets of
// addresses, cut to a bound. A pass that went well carries no error.
TEST(ConnectorsRoute, LastPassesShowTheirErrorWithSecretsAndAddressesMasked) {
  FakeService svc;
  LiveServer srv(New(svc));
  const Time at = *Time::Parse("2025-05-12T10:04:00Z");
  // The github error holds credentials in the address's user part, in its query, and echoed in a
  // JSON body. The nested api_key value is masked as well, because it is among the importer's own
  // secrets.
  svc.connector_list = {
      {"github", "GitHub", false, true, 300,
       Options(R"({"token": "ghp_SECRET", "nested": [{"api_key": "k-SECRET"}], "user": "al"})"),
       connector::PassOutcome{
           .At = at,
           .OK = false,
           .Error = R"(GET https://x:pw@api.example.com/events?access_token=ghp_SECRET: HTTP 401 (the token is wrong or expired): {"echo":"Bearer ghp_SECRET","k":"k-SECRET"})",
           .Failures = 3}},
      {"gitlab", "GitLab", false, true, 300, {}, connector::PassOutcome{.At = at, .OK = true}},
      {"jira", "Jira", false, true, 300, {},
       connector::PassOutcome{.At = at, .OK = false, .Error = std::string(5000, 'x'), .Failures = 1}},
      {"mine", "", true, true, 0, {}},
      {"youtrack", "YouTrack", false, true, 300, {},
       connector::PassOutcome{.At = at,
                              .OK = false,
                              .Error = "Get \"http://127.0.0.1:9/api\": Failed to connect",
                              .Failures = 1,
                              .ReasonKind = "cannot_connect",
                              .ReasonHost = "127.0.0.1:9"}},
  };
  Json got = BodyOf(srv.Do("GET", "/api/connectors"));
  ASSERT_EQ(got["connectors"].size(), 5u) << got.dump();
  // The address's user part is shown as "…@" and its query as "…", which also cuts the colon after
  // it. The echoed secrets become kMask.
  EXPECT_EQ(got["connectors"][0]["last_pass"],
            Json::parse(R"({"at": "2025-05-12T10:04:00Z", "ok": false, "error": "GET https://…@api.example.com/events?… HTTP 401 (the token is wrong or expired): {\"echo\":\"Bearer )" +
                        kMask + R"(\",\"k\":\")" + kMask + R"(\"}", "failures": 3})"));
  EXPECT_EQ(got["connectors"][1]["last_pass"], Json::parse(R"({"at": "2025-05-12T10:04:00Z", "ok": true, "failures": 0})"));
  // A 5000-character error is cut to at most kMaxShownError and ends with an ellipsis to show that
  // it was cut.
  const std::string cut = got["connectors"][2]["last_pass"]["error"];
  EXPECT_LE(cut.size(), kMaxShownError);
  EXPECT_TRUE(EndsWith(cut, "…")) << cut;
  EXPECT_FALSE(got["connectors"][3].contains("last_pass")) << "no pass yet";
  // What reached no server says which and where, beside the raw error.
  EXPECT_EQ(got["connectors"][4]["last_pass"]["reason"],
            Json::parse(R"({"kind": "cannot_connect", "host": "127.0.0.1:9"})"));
  // ReasonKind and ReasonHost are given only for youtrack, so only that entry carries a reason.
  EXPECT_FALSE(got["connectors"][0]["last_pass"].contains("reason")) << "an answer with an error status has none";
  const std::string body = got.dump();
  // No piece of any secret may survive anywhere in the answer.
  EXPECT_EQ(body.find("SECRET"), std::string::npos) << body;
}

}  // namespace
}  // namespace qor::api

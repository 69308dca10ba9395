// The web connectors' base: account checks, base URLs, the client against a
// scripted service over a real socket, and the polling frame's mark.
#include "internal/connectors/webapi/webapi.hpp"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "internal/tz/zone.hpp"
#include "testing/log_lines.hpp"

namespace qor::webapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using webapifake::FakeService;
using webapifake::Reply;

std::unique_ptr<FakeService> StartFake() {
  auto f = FakeService::Start();
  EXPECT_TRUE(f.has_value()) << ErrText(f);
  return f ? std::move(*f) : nullptr;
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Each case either parses and has its four parts compared, or fails with its exact error text. The
// expected error texts show the input quoted back with user information shown as "…@", a non-empty
// query as "?…" and a non-empty fragment as "#…", while a bare "?" or "#" is echoed unchanged.
TEST(ParseBaseURL, AcceptsAndRefusesAsTheRulesSay) {
  struct Case {
    std::string in;
    // An empty expectation means the input must be accepted; any other value is the whole error
    // text, compared exactly.
    std::string err;  // "" = accepted
    std::string scheme = "", host = "", port = "", path = "";
  };
  // The three suffixes follow the quoted input, so each expected error is built as the quoted
  // input plus one of them.
  const std::string want = ": want https://host[/path]";
  const std::string creds = ": must not contain credentials, a query or a fragment";
  const std::string plain =
      ": plain http is allowed only for this computer; use https so the token is not sent "
      "unencrypted";
  const Case cases[] = {
      {"https://api.example.com", "", "https", "api.example.com", "", ""},
      {"HTTPS://Example.com/jira///", "", "https", "Example.com", "", "/jira"},
      {"https://example.com/a%20b/", "", "https", "example.com", "", "/a b"},
      // The path is kept decoded: an escaped "/" is one again.
      {"https://example.com/a%2Fb", "", "https", "example.com", "", "/a/b"},
      {"  https://example.com:8443/x  ", "", "https", "example.com", "8443", "/x"},
      {"https://example.com:/x", "", "https", "example.com", "", "/x"},
      {"https://b\xc3\xbc"
       "cher.de",
       "", "https", "b\xc3\xbc"
       "cher.de"},
      // An escaped name is read as its bytes (refused before as "%" in a host).
      {"https://b%C3%BC"
       "cher.de",
       "", "https", "b\xc3\xbc"
       "cher.de"},
      {"http://localhost:8080", "", "http", "localhost", "8080", ""},
      {"http://LocalHost", "", "http", "LocalHost", "", ""},
      {"http://127.0.0.1:9/api", "", "http", "127.0.0.1", "9", "/api"},
      {"http://127.200.3.4", "", "http", "127.200.3.4", "", ""},
      {"HTTP://[::1]:3000/", "", "http", "::1", "3000", ""},
      {"http://[::ffff:127.0.0.1]", "", "http", "::ffff:127.0.0.1", "", ""},
      // A zone inside brackets is written "%25".
      {"https://[fe80::1%25en0]:8443/x", "", "https", "fe80::1%en0", "8443", "/x"},
      {"http://192.168.1.5", "url \"http://192.168.1.5\"" + plain},
      {"http://localhost.example.com", "url \"http://localhost.example.com\"" + plain},
      {"http://[::2]", "url \"http://[::2]\"" + plain},
      {"http://[fe80::1%25lo]", "url \"http://[fe80::1%25lo]\"" + plain},
      {"ftp://example.com", "url \"ftp://example.com\"" + want},
      {"https://", "url \"https://\"" + want},
      {"https:///path", "url \"https:///path\"" + want},
      {"https:example.com", "url \"https:example.com\"" + want},
      {"example.com/x", "url \"example.com/x\"" + want},
      {"https://user:pw@example.com", "url \"https://…@example.com\"" + creds},
      {"user:pw@mm.example/x", "url \"…@mm.example/x\"" + want},
      {"http://user:pw@192.168.1.5", "url \"http://…@192.168.1.5\"" + creds},
      {"https://@example.com", "url \"https://@example.com\"" + creds},
      {"https://example.com/?a=1", "url \"https://example.com/?…\"" + creds},
      {"https://gl.example/?private_token=glpat-x#y", "url \"https://gl.example/?…\"" + creds},
      {"ftp://u:p@example.com/?k=v", "url \"ftp://…@example.com/?…\"" + want},
      {"https://example.com/?", "url \"https://example.com/?\"" + creds},
      {"https://example.com/#top", "url \"https://example.com/#…\"" + creds},
      {"https://example.com/#", "url \"https://example.com/#\"" + creds},
      {"https://example.com:x/", "url \"https://example.com:x/\": invalid port \":x\" after host"},
      {"https://[::1]x/", "url \"https://[::1]x/\": invalid port \"x\" after host"},
      {"https://exa mple.com", "url \"https://exa mple.com\": invalid character \" \" in host name"},
      {"https://a<b.com", "url \"https://a<b.com\": invalid character \"<\" in host name"},
      {"https://a:b:1/", "url \"https://a:b:1/\": invalid character \":\" in host name"},
      // User information is checked before the rule refuses it at all.
      {"https://a b@example.com", "url \"https://…@example.com\": invalid userinfo"},
      {"https://example.com/%zz", "url \"https://example.com/%zz\": invalid URL escape \"%zz\""},
      {"https://example.com/%4", "url \"https://example.com/%4\": invalid URL escape \"%4\""},
      {"https://[::1/", "url \"https://[::1/\": missing ']' in host"},
      {"https://exa\tmple.com", "url \"https://exa\\tmple.com\": invalid control character in URL"},
      {"://example.com", "url \"://example.com\": missing protocol scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The parser takes the raw string, and surrounding spaces are trimmed, as the ":8443/x" case
    // with padding shows.
    auto u = ParseBaseURL(c.in);
    if (c.err.empty()) {
      // ASSERT stops only this test's remaining checks, and ErrText prints the reason the parse
      // failed.
      ASSERT_TRUE(u.has_value()) << ErrText(u);
      EXPECT_EQ(u->Scheme, c.scheme);
      EXPECT_EQ(u->Host, c.host);
      EXPECT_EQ(u->Port, c.port);
      EXPECT_EQ(u->Path, c.path);
    } else {
      EXPECT_EQ(ErrText(u), c.err);
    }
  }
}

// Check normalises the account in place and returns the first problem it finds. The last two cases
// pin the order: both token fields set is refused before the token_env name is checked, and the
// URL is checked before backfill_days.
TEST(Account, CheckNormalisesAndRefusesInOrder) {
  struct Case {
    Account in;
    // The default URL is used only when the account's URL is empty or blank.
    std::string default_url;
    std::string err;
    std::string url = "";
    // The expected backfill defaults to kDefaultBackfillDays, so an account that leaves
    // BackfillDays at zero is expected to get that default.
    int64_t backfill = kDefaultBackfillDays;
  };
  const Case cases[] = {
      {{.URL = "example.com/"}, "https://d", "", "https://example.com/"},
      {{.URL = "//example.com/jira"}, "", "", "https://example.com/jira"},
      {{.URL = "   "}, "https://api.default", "", "https://api.default"},
      {{.URL = ""}, "", "", ""},
      {{.BackfillDays = 3}, "", "", "", 3},
      {{.BackfillDays = -1}, "", "backfill_days must not be negative"},
      {{.TokenEnv = "_TOKEN9"}, "", ""},
      {{.TokenEnv = "9TOKEN"}, "", "token_env \"9TOKEN\" is not an environment variable name"},
      {{.TokenEnv = "MY-TOKEN"}, "", "token_env \"MY-TOKEN\" is not an environment variable name"},
      {{.TokenEnv = "T\xc3\x96KEN"}, "", "token_env \"TÖKEN\" is not an environment variable name"},
      // Both set fails before the name is looked at.
      {{.Token = "t", .TokenEnv = "9bad"}, "", "set token or token_env, not both"},
      // The URL is checked first.
      {{.URL = "http://10.0.0.1", .BackfillDays = -1}, "",
       "url \"http://10.0.0.1\": plain http is allowed only for this computer; use https so the "
       "token is not sent unencrypted"},
  };
  for (const Case& c : cases) {
    // The case is copied because Check rewrites URL and BackfillDays and the table is const.
    Account a = c.in;
    Status st = a.Check(c.default_url);
    // URL and TokenEnv are streamed so a failing row can be told apart in the output.
    EXPECT_EQ(ErrText(st), c.err) << c.in.URL << "|" << c.in.TokenEnv;
    // The normalised fields are compared only on success, since a refused account's fields are not
    // checked.
    if (c.err.empty()) {
      EXPECT_EQ(a.URL, c.url);
      EXPECT_EQ(a.BackfillDays, c.backfill);
    }
  }
}

// Ready yields the secret or an error, reading either the Token option or the named environment
// variable, each with surrounding whitespace trimmed.
TEST(Account, SecretComesFromTheVariableOrTheOption) {
  // The three variables give a value of only spaces, a padded value ending in a newline, and one
  // that is surely absent.
  ScopedEnv blank("QOR_WEBAPI_TEST_BLANK", "   ");
  ScopedEnv set("QOR_WEBAPI_TEST_SET", " from-env\n");
  ScopedEnv unset("QOR_WEBAPI_TEST_UNSET", nullptr);
  struct Case {
    Account a;
    std::string token, err;
  };
  // The option " @keychain " is trimmed to the keychain marker, and Ready reports this message
  // instead of a token.
  const std::string keychain =
      "the token is kept in the OS keychain, which cannot be read now: unlock it or enter the "
      "token again";
  // A blank variable and a blank option both give "no token". Only a variable that is unset gets
  // the message that names it. A missing URL is reported even when a token is set.
  const Case cases[] = {
      {{.URL = "https://x", .Token = "  tok  "}, "tok", ""},
      {{.URL = "https://x", .Token = "   "}, "", "no token: set token or token_env"},
      {{.URL = "https://x", .Token = " @keychain "}, "", keychain},
      {{.URL = "https://x", .TokenEnv = "QOR_WEBAPI_TEST_SET"}, "from-env", ""},
      {{.URL = "https://x", .TokenEnv = "QOR_WEBAPI_TEST_BLANK"}, "", "no token: set token or token_env"},
      {{.URL = "https://x", .TokenEnv = "QOR_WEBAPI_TEST_UNSET"}, "",
       "environment variable QOR_WEBAPI_TEST_UNSET is empty or not set"},
      {{.Token = "tok"}, "", "url is required"},
  };
  for (const Case& c : cases) {
    // Ready is called on the const case, and it returns either the trimmed token or an error.
    auto t = c.a.Ready();
    EXPECT_EQ(ErrText(t), c.err) << c.a.Token << c.a.TokenEnv;
    if (c.err.empty()) {
      EXPECT_EQ(*t, c.token);
    }
  }
}

// The client joins the base path with each relative or absolute reference, merges query
// parameters, and applies the per-request hook after its own default headers.
TEST(Client, RequestShapeUnderABasePath) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // Replies scripts the answers the fake gives to one method and path. The client requests are
  // checked later through Requests.
  fake->Replies("GET", "/jira/rest/api/2/myself", {Reply{.Body = R"({"name":"me"})"}});
  fake->Replies("POST", "/jira/rest/search", {Reply{.Body = "{}"}});
  fake->Replies("GET", "/user", {Reply{.Body = "{}"}});
  // Trailing slashes of the base path are dropped. The third argument runs on every request, so
  // its Accept header replaces the client's default.
  auto c = Client::New(fake->URL("/jira///"), std::nullopt, [](http::ClientRequest& r) {
    r.headers.Set("Authorization", "Bearer secret");
    r.headers.Set("Accept", "application/vnd.test+json");
  });
  ASSERT_TRUE(c.has_value()) << ErrText(c);
  std::string name;
  // Get takes a reference that may carry its own query, a map from names to lists of values, and a
  // callback that receives the decoded JSON body.
  auto got = c->Get(Context::Background(), "/rest/api/2/myself?z=last",
                    {{"b", {"2", "1"}}, {"a b", {"x&y"}}}, [&](const Json& j) -> Status {
                      name = j.value("name", "");
                      return OK();
                    });
  ASSERT_TRUE(got.has_value()) << ErrText(got);
  EXPECT_EQ(name, "me");
  // A reference without a leading slash is still joined under the base path, and the body is
  // serialised as JSON.
  ASSERT_TRUE(c->Post(Context::Background(), "rest/search", Json{{"q", "<a&b>"}}).has_value());

  // With no hook there is no Authorization header, and Accept keeps the default of
  // application/json.
  auto plain = Client::New(fake->URL());
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(plain->Get(Context::Background(), "user").has_value());

  auto log = fake->Requests();
  // In the first target the parameters {"b":["2","1"],"a b":["x&y"]} and the reference's "z=last"
  // become "a+b=x%26y&b=2&b=1&z=last". A space becomes "+", "&" becomes "%26", and the names are
  // sorted, with the reference's z included.
  ASSERT_EQ(log.size(), 3u);
  // Names sorted, values of one name in their order, the reference's own
  // query kept.
  EXPECT_EQ(log[0].Target, "/jira/rest/api/2/myself?a+b=x%26y&b=2&b=1&z=last");
  EXPECT_EQ(log[0].Headers.Get("Accept"), "application/vnd.test+json");
  // The User-Agent is set by the client itself and does not depend on the hook.
  EXPECT_EQ(log[0].Headers.Get("User-Agent"), "qorvane (local time tracker)");
  EXPECT_EQ(log[0].Headers.Get("Authorization"), "Bearer secret");
  // A GET carries no body, so it has no Content-Type.
  EXPECT_FALSE(log[0].Headers.Has("Content-Type"));
  EXPECT_EQ(log[1].Target, "/jira/rest/search");
  EXPECT_EQ(log[1].Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(log[1].Body, R"({"q":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(log[2].Target, "/user");
  EXPECT_EQ(log[2].Headers.Get("Accept"), "application/json");
  EXPECT_FALSE(log[2].Headers.Has("Authorization"));
}

// The base path "/base dir" is sent as "/base%20dir", an escaped "%2F" in the reference stays one
// segment, a space inside a segment is encoded, and an empty trailing "?" adds no query.
TEST(Client, PathSegmentsKeepTheirEscapes) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  auto c = Client::New(fake->URL("/base dir"));
  ASSERT_TRUE(c.has_value());
  (void)c->Get(Context::Background(), "users/a%2Fb/ev ents?");
  auto log = fake->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Target, "/base%20dir/users/a%2Fb/ev%20ents");
}

// Any answer outside 2xx becomes a StatusError that carries the method, the path without its
// query, the code and a trimmed, cut body. 401 and 403 get a hint in parentheses.
TEST(Client, AnswersOutside2xxAreStatusErrors) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The HTML body of 5013 bytes, padded with whitespace, exercises the trim and the 300-byte cut.
  const std::string html = "<html>" + std::string(5000, 'x') + "</html>";
  fake->Replies("GET", "/user", {Reply{.Status = 401, .Body = ""}});
  fake->Replies("GET", "/missing", {Reply{.Status = 404, .Body = "\n " + html + " \n"}});
  fake->Replies("GET", "/limited", {Reply{.Status = 403, .Body = R"({"message":"rate"})"}});
  // The 302 points at /user so the test can see whether the client followed it; /user's request
  // count stays at one.
  fake->Replies("GET", "/moved", {Reply{.Status = 302, .Headers = {{"Location", "/user"}}}});
  auto c = Client::New(fake->URL(), std::nullopt,
                       [](http::ClientRequest& r) { r.headers.Set("Authorization", "Bearer s3cr3t"); });
  ASSERT_TRUE(c.has_value());
  const Context ctx;

  // The 401 answer has an empty body, so the message ends after the hint with no ": " part.
  auto unauthorized = c->Get(ctx, "user", {}, [](const Json&) { return OK(); });
  EXPECT_EQ(ErrText(unauthorized), "GET /user: HTTP 401 (the token is wrong or expired)");
  // IsStatus matches the error's code against any code in the list.
  EXPECT_TRUE(IsStatus(unauthorized.error(), {401}));
  // Through a wrapping, as a connector's pass wraps it.
  EXPECT_TRUE(IsStatus(Wrap(unauthorized.error(), "pass"), {404, 401}));
  EXPECT_FALSE(IsStatus(unauthorized.error(), {422}));
  // A plain error whose text looks the same does not match, because IsStatus looks at the error's
  // type and not its text.
  EXPECT_FALSE(IsStatus(Error("GET /user: HTTP 401"), {401}));

  auto missing = c->Get(ctx, "/missing?page=2");
  ASSERT_FALSE(missing.has_value());
  // As returns a pointer to the StatusError inside the error, or null when there is none.
  const StatusError* se = As<StatusError>(missing.error());
  ASSERT_NE(se, nullptr);
  // The query "?page=2" is not part of the recorded Path.
  EXPECT_EQ(se->Path, "/missing");
  // Leading and trailing whitespace is trimmed before the cut, so the body starts with "<html>"
  // and ends in "…" within 300 bytes.
  EXPECT_LE(se->Body.size(), 300u);
  EXPECT_TRUE(se->Body.starts_with("<html>xxx"));
  EXPECT_TRUE(se->Body.ends_with("…"));
  EXPECT_EQ(ErrText(missing), "GET /missing: HTTP 404: " + se->Body);

  // A short JSON body is appended unchanged after the 403 hint.
  EXPECT_EQ(ErrText(c->Get(ctx, "limited")),
            "GET /limited: HTTP 403 (the token lacks a permission, or a rate limit was hit): "
            "{\"message\":\"rate\"}");

  // A redirect is not followed: the token stays where it was sent.
  auto moved = c->Get(ctx, "moved");
  // The 302 comes back as an error of its own, rather than as the answer at /user.
  EXPECT_TRUE(IsStatus(moved.error(), {302}));
  EXPECT_EQ(fake->RequestsTo("/user").size(), 1u);
  // The test checks that no request target carries the bearer secret.
  for (const auto& r : fake->Requests()) EXPECT_THAT(r.Target, ::testing::Not(HasSubstr("s3cr3t")));
}

// Some gateways write the request's Authorization into their refusal: the
// error reads "…" where the token or its Basic form stood, also where the
// 300-byte cut would have left a piece of it.
TEST(Client, AnErrorBodyNeverShowsTheToken) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The fourth argument to Client::New gives the client the raw token to redact in error bodies,
  // along with what the Authorization header holds.
  const std::string token = "jira-SECRET789";
  const std::string basic = "bWVAZXhhbXBsZS5jb206amlyYS1TRUNSRVQ3ODk=";  // me@example.com:token
  struct Case {
    std::string name, auth, body, want;
  };
  // In "at the cut", 290 bytes of x plus the 14-byte token make 304 bytes. Redacting first gives
  // 290 x and "…", which fits the 300-byte cut, instead of ending in a piece of the token.
  const Case cases[] = {
      {"bearer echoed", "Bearer " + token, R"({"error": "denied", "echo": "Bearer jira-SECRET789"})",
       R"({"error": "denied", "echo": "Bearer …"})"},
      {"token alone, twice", "Bearer " + token, token + " and " + token, "… and …"},
      {"basic echoed", "Basic " + basic, "{\"echo\": \"Basic " + basic + "\"}", R"({"echo": "Basic …"})"},
      {"the e-mail and token decoded", "Basic " + basic, "me@example.com:" + token, "me@example.com:…"},
      {"at the cut", "Bearer " + token, std::string(290, 'x') + token, std::string(290, 'x') + "…"},
  };
  for (const Case& c : cases) {
    // The same path is scripted again for each case, and the expected bodies rely on the latest
    // script being the one served.
    fake->Replies("GET", "/user", {Reply{.Status = 401, .Body = c.body}});
    // A fresh client is built per case because the Authorization value differs between Bearer and
    // Basic.
    auto client = Client::New(
        fake->URL(), std::nullopt,
        [auth = c.auth](http::ClientRequest& r) { r.headers.Set("Authorization", auth); }, token);
    ASSERT_TRUE(client.has_value()) << ErrText(client);
    auto got = client->Get(Context(), "user");
    EXPECT_EQ(ErrText(got), "GET /user: HTTP 401 (the token is wrong or expired): " + c.want) << c.name;
    // The ternary keeps a successful answer from reaching error(); in that case the null pointer
    // fails the ASSERT below.
    const StatusError* se = got ? nullptr : As<StatusError>(got.error());
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->Body, c.want) << c.name;
  }
}

// Get without a callback returns the answer's headers. Has tells an empty header from a missing
// one, and lookups ignore case, as "x-total" shows.
TEST(Client, AnswerHeadersComeBackAnEmptyOneIncluded) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  fake->Replies("GET", "/last", {Reply{.Headers = {{"X-Next-Page", ""}, {"X-Total", "7"}}, .Body = "[]"}});
  fake->Replies("GET", "/plain", {Reply{.Body = "[]"}});
  auto c = Client::New(fake->URL());
  ASSERT_TRUE(c.has_value());
  // No callback is passed, so the body "[]" is not decoded and only the headers come back.
  auto last = c->Get(Context(), "last");
  ASSERT_TRUE(last.has_value()) << ErrText(last);
  EXPECT_TRUE(last->Has("X-Next-Page"));
  EXPECT_EQ(last->Get("X-Next-Page"), "");
  EXPECT_EQ(last->Get("x-total"), "7");
  auto plain = c->Get(Context(), "plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Has("X-Next-Page"));
}

TEST(Client, AnswerCapAndDecoding) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // A body of exactly kMaxAnswerBytes is accepted, and one byte more is refused. The error text
  // puts that cap at 16777216 bytes.
  const std::string exact(kMaxAnswerBytes, 'a');
  fake->Replies("GET", "/exact", {Reply{.Body = exact}});
  fake->Replies("GET", "/over", {Reply{.Body = exact + "a"}});
  fake->Replies("GET", "/empty", {Reply{.Body = ""}});
  fake->Replies("GET", "/list", {Reply{.Body = "[1]"}});
  // 1.5 MB of empty objects: under the byte cap, yet half a million tree
  // nodes.
  std::string tiny = "[";
  // The array of kMaxAnswerValues empty objects plus the array itself is one value over the cap.
  // With the cap of 500000 named in the error, that makes 500001 values, in about 1.5 MB.
  for (size_t i = 0; i < kMaxAnswerValues; ++i) tiny += i == 0 ? "{}" : ",{}";
  fake->Replies("GET", "/tiny", {Reply{.Body = tiny + "]"}});
  auto c = Client::New(fake->URL());
  ASSERT_TRUE(c.has_value());
  const Context ctx;

  auto ok = c->Get(ctx, "exact");
  EXPECT_TRUE(ok.has_value()) << ErrText(ok);

  const std::string too_large = "GET /over: the answer is larger than 16777216 bytes";
  EXPECT_EQ(ErrText(c->Get(ctx, "over", {}, [](const Json&) { return OK(); })), too_large);
  // The byte cap applies even when no callback would decode the body.
  EXPECT_EQ(ErrText(c->Get(ctx, "over")), too_large);  // also without a target

  // An empty body is fine without a target and a decoding error with one.
  EXPECT_TRUE(c->Get(ctx, "empty").has_value());
  EXPECT_THAT(ErrText(c->Get(ctx, "empty", {}, [](const Json&) { return OK(); })),
              ::testing::StartsWith("GET /empty: "));
  // An error returned by the callback is prefixed with the method and path.
  EXPECT_EQ(ErrText(c->Get(ctx, "list", {}, [](const Json&) { return Fail("not a list of events"); })),
            "GET /list: not a list of events");

  bool decoded = false;
  // The value count is checked before the callback runs, so decoded stays false.
  EXPECT_EQ(ErrText(c->Get(ctx, "tiny", {}, [&](const Json&) { decoded = true; return OK(); })),
            "GET /tiny: the answer holds more than 500000 JSON values");
  EXPECT_FALSE(decoded);
  // Both caps report the same ErrAnswerTooLarge, so callers can match either one with Is.
  EXPECT_TRUE(Is(c->Get(ctx, "over").error(), ErrAnswerTooLarge));

  // Read with a shape, the same values under a member that is not read are
  // never built, and the cap counts what is read.
  fake->Replies("GET", "/wide", {Reply{.Body = R"({"read":[1,2],"other":)" + tiny + "]}"}});
  // Keep chooses which top-level members are built, and MaxValues replaces the default value cap
  // for this call. The kept part fits a cap of 5 but not 4.
  AnswerShape shape{.Keep = [](std::string_view name) { return name == "read"; }, .MaxValues = 5};
  Json seen;
  auto wide = c->Get(ctx, "wide", {}, [&](const Json& j) { seen = j; return OK(); }, &shape);
  ASSERT_TRUE(wide.has_value()) << ErrText(wide);
  // Only the kept member reaches the callback; the half a million objects under "other" never
  // appear in the tree.
  EXPECT_EQ(seen, Json::parse(R"({"read":[1,2]})"));
  shape.MaxValues = 4;
  auto over = c->Get(ctx, "wide", {}, [&](const Json&) { return OK(); }, &shape);
  EXPECT_EQ(ErrText(over), "GET /wide: the answer holds more than 4 JSON values");
  EXPECT_TRUE(Is(over.error(), ErrAnswerTooLarge));
  // Without one, the answer's values count.
  EXPECT_EQ(ErrText(c->Get(ctx, "wide", {}, [&](const Json&) { return OK(); })),
            "GET /wide: the answer holds more than 500000 JSON values");
}

TEST(Client, IllFormedBytesInAnAnswerAreReadAsReplacementCharacters) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The lone \xFF byte inside a JSON string is not valid UTF-8, yet the decode succeeds.
  fake->Replies("GET", "/events", {Reply{.Body = "[{\"repo\":{\"name\":\"owner/\xFFname\"}}]"}});
  fake->Replies("GET", "/bad", {Reply{.Status = 500, .Body = "broken \xFF\xFE"}});
  auto c = Client::New(fake->URL());
  ASSERT_TRUE(c.has_value());
  std::string name;
  auto got = c->Get(Context(), "events", {}, [&](const Json& j) -> Status {
    name = j[0]["repo"]["name"].get<std::string>();
    return OK();
  });
  ASSERT_TRUE(got.has_value()) << ErrText(got);
  // The bad byte turns into U+FFFD and the rest of the string is kept.
  EXPECT_EQ(name, "owner/\uFFFDname");
  // Nor does an error answer carry a raw byte into the log.
  EXPECT_EQ(ErrText(c->Get(Context(), "bad")), "GET /bad: HTTP 500: broken \uFFFD\uFFFD");
}

// Cancelling the context stops a request that is waiting on a slow answer, instead of waiting for
// the answer.
TEST(Client, CancellingTheContextAbortsARequestInFlight) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The 20-second delay makes sure the request is still open when the cancel arrives.
  fake->Replies("GET", "/slow", {Reply{.Body = "{}", .Delay = std::chrono::seconds(20)}});
  auto c = Client::New(fake->URL());
  ASSERT_TRUE(c.has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread waits until the fake has logged the request, so the cancel reaches a request in
  // flight. The jthread joins when the test ends.
  std::jthread canceller([&, cancel = cancel] {
    while (fake->Requests().empty()) std::this_thread::yield();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->Get(ctx, "slow");
  // The error must match ErrCanceled, not a timeout or a status error.
  EXPECT_TRUE(Is(r, ErrCanceled)) << ErrText(r);
  // Ten seconds is well under the 20-second delay, so finishing in time shows the client did not
  // wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The timestamp is 1700000000 plus minute × 60 seconds. The "uid" entry in Extra is expected to be
// replaced by the event's UID when reported.
Event Ev(std::string uid, int minute, std::string title = "t") {
  return Event{.UID = std::move(uid),
               .TS = *Time::FromUnix(1700000000 + minute * 60),
               .Kind = "k",
               .App = "App",
               .Title = std::move(title),
               .Extra = {{"z", 1}, {"uid", "overwritten"}, {"a", "x"}}};
}

// Records each observation handed to the emit function and can make one chosen call fail.
struct Emitted {
  std::vector<model::Observation> obs;
  // Calls are counted across every emit, including a failing one, so with fail_at = 1 the second
  // call fails.
  int fail_at = -1;  // the emit with this index fails
  int calls = 0;
  // The returned function captures this, so the Emitted object must outlive it.
  connector::Emit Func() {
    return [this](const Context&, model::Observation o) -> Status {
      // The post-increment compares the count before it is raised, so the first call is index 0.
      if (calls++ == fail_at) return Fail("store is full");
      obs.push_back(std::move(o));
      return OK();
    };
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& o : obs) out.push_back(o.Title);
    return out;
  }
};

TEST(Report, SortsSkipsAndKeysEachEventOnce) {
  // There are two events with uid x:2 at minutes 5 and 10, one with an empty uid, and x:1 at
  // minute 0, deliberately out of order.
  std::vector<Event> events = {Ev("x:2", 5, "B"), Ev("x:1", 0, "A"), Ev("", 5, "C"), Ev("x:2", 10, "D")};
  std::vector<std::string> asked;
  // Known is asked about the "uid" field with every uid in input order, the empty one and the
  // duplicate included, as checked below.
  connector::KnownFunc none = [&](const Context&, const std::string& field,
                                  const std::vector<std::string>& values) -> Result<std::set<std::string>> {
    EXPECT_EQ(field, "uid");
    asked = values;
    return std::set<std::string>{};
  };
  Emitted e;
  ASSERT_TRUE(Report(Context(), log::Logger::Discard(), "svc", events, none, e.Func()).has_value());
  EXPECT_THAT(asked, ElementsAre("x:2", "x:1", "", "x:2"));
  // After sorting by time, A (minute 0) and B (minute 5) are emitted. C is dropped for its empty
  // uid, and D is dropped as the later x:2.
  EXPECT_THAT(e.Titles(), ElementsAre("A", "B"));
  EXPECT_EQ(e.obs[0].Source, "svc");
  EXPECT_EQ(e.obs[0].Kind, "k");
  EXPECT_EQ(e.obs[0].App, "App");
  // Extra is serialised with its keys sorted, and "uid" holds the event's UID instead of
  // "overwritten".
  EXPECT_EQ(e.obs[0].Extra, R"({"a":"x","uid":"x:1","z":1})");
  EXPECT_EQ(e.obs[0].TS, *Time::FromUnix(1700000000));
  // Report does not fill in a host.
  EXPECT_TRUE(e.obs[0].Host.empty());

  // Because x:1 is already known, only B is new.
  connector::KnownFunc knows_one = [](const Context&, const std::string&,
                                      const std::vector<std::string>&) -> Result<std::set<std::string>> {
    return std::set<std::string>{"x:1"};
  };
  Emitted only_b;
  ASSERT_TRUE(Report(Context(), log::Logger::Discard(), "svc", events, knows_one, only_b.Func()).has_value());
  EXPECT_THAT(only_b.Titles(), ElementsAre("B"));

  Emitted no_known;  // without Known every uid is new
  ASSERT_TRUE(Report(Context(), log::Logger::Discard(), "svc", events, nullptr, no_known.Func()).has_value());
  EXPECT_THAT(no_known.Titles(), ElementsAre("A", "B"));

  connector::KnownFunc broken = [](const Context&, const std::string&,
                                   const std::vector<std::string>&) -> Result<std::set<std::string>> {
    return Fail("database is locked");
  };
  Emitted never;
  // A Known failure is wrapped with "check reported events: " and stops the call before any emit.
  EXPECT_EQ(ErrText(Report(Context(), log::Logger::Discard(), "svc", events, broken, never.Func())),
            "check reported events: database is locked");
  EXPECT_EQ(never.calls, 0);

  Emitted long_title;
  ASSERT_TRUE(Report(Context(), log::Logger::Discard(), "svc", {Ev("x:9", 0, std::string(400, 'y'))}, nullptr, long_title.Func())
                  .has_value());
  // 297 bytes of y plus the 3-byte "…" make the 300-byte title.
  EXPECT_EQ(long_title.obs[0].Title, std::string(297, 'y') + "…");
}

TEST(Report, AnItemRefusedForItsContentIsSkippedWithOneWarningAndAStoreFailureEndsTheCall) {
  std::vector<Event> events = {Ev("x:1", 0, "A"), Ev("x:2", 1, "B"), Ev("x:3", 2, "C")};
  // x:2 is too large to store, every time it comes.
  auto refusing = [](std::vector<std::string>& stored, std::string broken_uid) -> connector::Emit {
    // The emit captures stored by reference, so stored must outlive every function this returns.
    return [&stored, broken_uid](const Context&, model::Observation o) -> Status {
      if (o.Extra.find(broken_uid) != std::string::npos) {
        return Fail(connector::Refusal(Error("extra is too large (70000 bytes, limit is 65536)")));
      }
      if (o.Title == "store down") return Fail("disk I/O error");
      stored.push_back(o.Title);
      return OK();
    };
  };
  testutil::LogLines log;
  // Refused is shared by both passes, which lets the second refusal of x:2 pass without another
  // warning.
  Refused refused;
  std::vector<std::string> stored;
  for (int pass = 0; pass < 2; ++pass) {
    auto st = Report(Context(), log.Logger(), "svc", events, nullptr, refusing(stored, "x:2"), &refused);
    ASSERT_TRUE(st.has_value()) << ErrText(st);
  }
  // With no Known, each pass emits all three, and x:2 is skipped each time without stopping the
  // pass.
  EXPECT_THAT(stored, ElementsAre("A", "C", "A", "C"));
  // Two passes refuse x:2, yet only one WARN line is written, because the refusal is remembered in
  // refused.
  ASSERT_EQ(log.lines.size(), 1u) << "warned once however many passes refuse it";
  EXPECT_THAT(log.lines[0], HasSubstr("level=WARN msg=\"item refused\" uid=x:2 err=\"extra is too large"));

  // Any other emit error is the store's and ends the call at once.
  stored.clear();
  std::vector<Event> down = {Ev("x:1", 0, "A"), Ev("x:4", 1, "store down"), Ev("x:5", 2, "E")};
  // A plain emit error comes back unwrapped, and E after it is never tried.
  EXPECT_EQ(ErrText(Report(Context(), log.Logger(), "svc", down, nullptr, refusing(stored, "none"), &refused)),
            "disk I/O error");
  EXPECT_THAT(stored, ElementsAre("A"));
  // The store failure adds no warning line.
  EXPECT_EQ(log.lines.size(), 1u);
}

// The newline becomes a space and \xFF becomes the 3-byte U+FFFD before truncation, so the cut
// counts the cleaned bytes.
TEST(Report, TitlesAreCleanedBeforeTheCut) {
  Emitted e;
  const std::string title = "a\nb\xFF" + std::string(400, 'y');
  ASSERT_TRUE(Report(Context(), log::Logger::Discard(), "svc", {Ev("x:1", 0, title)}, nullptr, e.Func())
                  .has_value());
  ASSERT_EQ(e.obs.size(), 1u);
  EXPECT_TRUE(e.obs[0].Title.starts_with("a b\uFFFDyyy")) << e.obs[0].Title;
  EXPECT_LE(e.obs[0].Title.size(), kMaxTitleBytes);
}

// A fetch whose calls are scripted, recording each since; the context is
// cancelled after the last scripted call so Poll returns.
struct ScriptedFetch {
  // The steps are served in order and since records every mark Poll passes in. cancel is set by
  // the test before Poll starts.
  std::vector<std::function<Result<Batch>()>> steps;
  std::vector<Time> since;
  CancelFunc cancel;
  Fetch Func() {
    return [this](const Context&, Time s) -> Result<Batch> {
      since.push_back(s);
      // The index of this call is its position in since.
      size_t i = since.size() - 1;
      // Calling the last step cancels the context, so with five steps Poll makes exactly five
      // fetches.
      if (i + 1 >= steps.size()) cancel();
      // The index is clamped so that any call after the script runs out reuses the last step.
      return steps[std::min(i, steps.size() - 1)]();
    };
  }
};

TEST(Poll, TheMarkMovesOnlyAfterAWholeGoodPass) {
  const Time t0 = *Time::FromUnix(1700000000);
  // Each clock read moves an hour ahead, so pass i sees t0 plus i hours.
  std::atomic<int> tick{0};
  // Each pass reads the clock once: pass i sees t0 + i hours.
  Clock clock = [&] { return t0.Add(std::chrono::hours(tick++)); };
  const Duration overlap = std::chrono::minutes(10);
  Emitted e;
  e.fail_at = 1;  // the second new event of pass 3 cannot be stored

  ScriptedFetch f;
  Batch three{.Events = {Ev("u:1", 0, "one"), Ev("u:2", 1, "two"), Ev("u:3", 2, "three")}};
  // Pass 3 emits u:1 as emit call 0 and fails on u:2 as call 1. Pass 4 then gets the same batch
  // with u:1 already stored.
  f.steps = {
      [] { return Result<Batch>(Fail("network down")); },  // pass 0: fails
      [] { return Result<Batch>(Batch{}); },                // pass 1: good
      [] { return Result<Batch>(Batch{.Capped = true}); },  // pass 2: capped, newest first
      [&] { return Result<Batch>(three); },                 // pass 3: emit fails on u:2
      [&] { return Result<Batch>(three); },                 // pass 4: u:2 and u:3 left
  };
  std::set<std::string> stored;
  connector::RunOptions run;
  run.Interval = std::chrono::milliseconds(1);
  // A uid counts as known when it appears quoted in the Extra of any stored observation, so pass 4
  // skips u:1.
  run.Known = [&](const Context&, const std::string&, const std::vector<std::string>& v) {
    std::set<std::string> out;
    for (const auto& x : v) {
      for (const auto& o : e.obs) {
        if (o.Extra.find("\"" + x + "\"") != std::string::npos) out.insert(x);
      }
    }
    return Result<std::set<std::string>>(out);
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  f.cancel = cancel;
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink and the later read both lock mu. The debug level shows that good passes log nothing
  // at all.
  auto logger = log::Logger::ToSink(
      [&](std::string_view l) {
        std::lock_guard g(mu);
        lines.emplace_back(l);
      },
      log::Level::kDebug);
  // The mark moves to the pass's start minus Overlap only after a whole good pass. Before any good
  // pass, the fetch starts from the 2-day backfill.
  Poll(ctx, logger, run, {.SourceID = "svc", .BackfillDays = 2, .Overlap = overlap, .Now = clock},
       f.Func(), e.Func());

  // The five fetches match the five steps, the last of which cancels.
  ASSERT_EQ(f.since.size(), 5u);
  // With no mark yet, the start is 2 calendar days back from t0 in the local zone.
  EXPECT_EQ(f.since[0], internal::Backfill(t0, 2, *tz::Local()));
  // The failed first pass set no mark: backfill again from the new now.
  EXPECT_EQ(f.since[1], internal::Backfill(t0.Add(std::chrono::hours(1)), 2, *tz::Local()));
  // Pass 1 succeeded at t0+1h.
  EXPECT_EQ(f.since[2], t0.Add(std::chrono::hours(1)).Add(-overlap));
  // Pass 2 hit the paging cap of a newest-first feed: keeping the mark
  // would only read the same newest pages again, so it moves like any other.
  EXPECT_EQ(f.since[3], t0.Add(std::chrono::hours(2)).Add(-overlap));
  // Pass 3 failed in the emit: the mark stays.
  EXPECT_EQ(f.since[4], t0.Add(std::chrono::hours(2)).Add(-overlap));
  // Pass 3 stored "one", and pass 4 stored "two" and "three" as emit calls 2 and 3.
  EXPECT_THAT(e.Titles(), ElementsAre("one", "two", "three"));

  std::lock_guard g(mu);
  // Only the two failing passes log: the fetch error in pass 0 and the store error in pass 3.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("msg=\"collection failed\" err=\"network down\""));
  EXPECT_THAT(lines[1], HasSubstr("err=\"store is full\""));
}

// A capped fetch of a feed read oldest first says where it stopped: the
// next pass reads on from there rather than the same first pages again, but
// never from later than the pass's own start.
TEST(Poll, ACappedOldestFirstPassGoesOnFromItsResumeMomentCappedAtNow) {
  const Time t0 = *Time::FromUnix(1700000000);
  std::atomic<int> tick{0};
  Clock clock = [&] { return t0.Add(std::chrono::hours(tick++)); };
  const Duration overlap = std::chrono::minutes(10);
  const Time stopped_at = t0.Add(std::chrono::minutes(30));
  // A resume moment far in the future stands in for a bad one, which Poll must not take as the
  // next start.
  const Time glitch = t0.Add(std::chrono::hours(24 * 3650));  // ten years ahead
  ScriptedFetch f;
  f.steps = {
      [] { return Result<Batch>(Batch{}); },                                       // pass 0 at t0
      [&] { return Result<Batch>(Batch{.Capped = true, .Resume = stopped_at}); },  // pass 1 at t0+1h
      [] { return Result<Batch>(Batch{.Capped = true}); },                          // pass 2: no resume
      [&] { return Result<Batch>(Batch{.Capped = true, .Resume = glitch}); },      // pass 3 at t0+3h
      [] { return Result<Batch>(Batch{}); },
  };
  Emitted e;
  connector::RunOptions run;
  run.Interval = std::chrono::milliseconds(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  f.cancel = cancel;
  Poll(ctx, log::Logger::Discard(), run,
       {.SourceID = "svc", .BackfillDays = 2, .Overlap = overlap, .Now = clock, .Order = Feed::kOldestFirst},
       f.Func(), e.Func());
  ASSERT_EQ(f.since.size(), 5u);
  // The good pass at t0 sets the mark to t0 minus the overlap.
  EXPECT_EQ(f.since[1], t0.Add(-overlap));
  // A resume moment is used as it is, with no overlap subtracted.
  EXPECT_EQ(f.since[2], stopped_at);
  EXPECT_EQ(f.since[3], stopped_at);  // a cap without a resume moment keeps the mark
  // Pass 3's resume lies after its own start at t0+3h, so Poll caps it at that start and subtracts
  // the overlap as after a good pass.
  EXPECT_EQ(f.since[4], t0.Add(std::chrono::hours(3)).Add(-overlap));
}

TEST(Backfill, CalendarDaysInTheZone) {
  // Load returns a Result holding a pointer-like zone, hence the double dereference below.
  auto berlin = tz::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.has_value()) << ErrText(berlin);
  // 2024-03-31 12:00 CEST is 10:00 UTC; a day back is 2024-03-30 12:00 CET,
  // 11:00 UTC: 23 hours earlier, not 24.
  const Time now = *Time::Parse("2024-03-31T10:00:00Z");
  // Days are counted on the zone's calendar at the same wall time, so one day across the clock
  // change is 23 hours.
  EXPECT_EQ(internal::Backfill(now, 1, **berlin), *Time::Parse("2024-03-30T11:00:00Z"));
  // Going 31 days back crosses a leap-day February and lands at 11:00 UTC, the same wall time in
  // standard time.
  EXPECT_EQ(internal::Backfill(now, 31, **berlin), *Time::Parse("2024-02-29T11:00:00Z"));
}

TEST(Text, FirstLineAndTruncate) {
  // FirstLine skips blank and whitespace-only lines and trims the first line that has text.
  EXPECT_EQ(FirstLine("\n \t\n  word \nnext"), "word");
  EXPECT_EQ(FirstLine(""), "");
  EXPECT_EQ(FirstLine(" \n\t\n"), "");
  // A "\r\n" ending is removed along with the line break.
  EXPECT_EQ(FirstLine("Fix the parser\r\n\r\nLonger text"), "Fix the parser");

  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const std::string a2000(2000, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The limit counts bytes, and it includes the 3-byte "…". For example, 2001 bytes cut to 2000
  // keep 1997 a's plus "…".
  const Case cases[] = {
      {a2000, 2000, a2000},
      {a2000 + "b", 2000, std::string(1997, 'a') + "…"},
      // Byte 1997 falls inside the character that starts at 1996: cut before it.
      {std::string(1996, 'a') + euro + "tail", 2000, std::string(1996, 'a') + "…"},
      {std::string(1995, 'a') + euro + "tail", 2000, std::string(1995, 'a') + "…"},
      {std::string(1994, 'a') + euro + "tail", 2000, std::string(1994, 'a') + euro + "…"},
      {"hello", 5, "hello"},
      {"hello!", 5, "he…"},
  };
  for (const Case& c : cases) {
    // A 3-byte euro at 1994 to 1996 ends before byte 1997 and is kept. One starting at 1995 or
    // 1996 would be split at 1997, so the cut moves back to its first byte. "hello!" at 5 gives
    // "he" plus "…".
    std::string got = Truncate(c.in, c.n);
    EXPECT_EQ(got, c.want) << c.in.size();
    // The result never exceeds the limit.
    EXPECT_LE(got.size(), c.n);
  }
}

}  // namespace
}  // namespace qor::webapi

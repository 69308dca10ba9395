#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/api/testutil_test.hpp"

namespace qor::api {
namespace {

using testing::ErrorOf;
using testing::FakeService;
using testing::LiveServer;

void ExpectSecurityHeaders(const http::Response& res, const std::string& what) {
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(res.headers.Get("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY") << what;
  EXPECT_EQ(res.headers.Get("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'")
      << what;
}

void ExpectJSONHeaders(const http::Response& res, const std::string& what) {
  EXPECT_EQ(res.ContentType(), "application/json") << what;
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store") << what;
}

TEST(Frame, UnknownEndpointsUnderApiAnswerTheJSON404) {
  FakeService svc;
  LiveServer srv(New(svc));
  struct Case {
    std::string method, path;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/status"},   // a known path with another method
           {"GET", "/api/"},
           {"DELETE", "/api/config"},
           {"GET", "/api/status/"},   // a trailing slash is another path
           {"PUT", "/api/nothing/here"},
       }) {
    std::string what = c.method + " " + c.path;
    http::Response res = srv.Do(c.method, c.path);
    EXPECT_EQ(res.status, 404) << what;
    EXPECT_EQ(ErrorOf(res), "no such endpoint: " + what);
    ExpectJSONHeaders(res, what);
  }
}

TEST(Frame, EveryAnswerCarriesTheSecurityHeaders) {
  FakeService svc;
  LiveServer srv(New(svc));
  struct Case {
    std::string method, path, body;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/status", "", 200},
           {"GET", "/api/config", "", 200},
           {"PUT", "/api/config", "{", 400},
           {"GET", "/api/connectors", "", 200},
           {"PATCH", "/api/config", "", 404},
           {"GET", "/", "", 200},
           {"GET", "/no/such/file.js", "", 404},
       }) {
    std::string what = c.method + " " + c.path;
    http::Response res = srv.Do(c.method, c.path, {}, c.body);
    EXPECT_EQ(res.status, c.status) << what;
    ExpectSecurityHeaders(res, what);
  }
}

TEST(Frame, JSONAnswersAndHeadThroughGet) {
  FakeService svc;
  LiveServer srv(New(svc));

  http::Response get = srv.Do("GET", "/api/status");
  ASSERT_EQ(get.status, 200);
  ExpectJSONHeaders(get, "GET");
  ASSERT_FALSE(get.body.empty());
  EXPECT_EQ(get.body.back(), '\n');
  EXPECT_EQ(get.body.find('\n'), get.body.size() - 1) << "compact JSON, one line";

  http::Response head = srv.Do("HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  ExpectJSONHeaders(head, "HEAD");
  ExpectSecurityHeaders(head, "HEAD");
  EXPECT_EQ(head.body, "");
}

TEST(Frame, TextIsEscapedForHTMLAndInvalidUTF8IsReplaced) {
  FakeService svc;
  LiveServer srv(New(svc));

  svc.version = "<b>Tom & Jerry</b>";
  http::Response res = srv.Do("GET", "/api/status");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("version":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"), std::string::npos)
      << res.body;

  svc.version = "bad \xff\xfe byte";
  res = srv.Do("GET", "/api/status");
  ASSERT_EQ(res.status, 200);
  auto v = ParseJSON(res.body);
  ASSERT_TRUE(v.has_value()) << res.body;
  std::string version = (*v)["version"].get<std::string>();
  EXPECT_EQ(version.find('\xff'), std::string::npos);
  EXPECT_NE(version.find("\xEF\xBF\xBD"), std::string::npos) << version;
}

TEST(Frame, DecodeLaysTheBodyOverStartingValues) {
  struct Case {
    std::string name, body;
    bool strict;
    bool ok;
    bool enabled;     // expected after decoding
    int64_t minutes;  // expected after decoding
    std::string error_part;
  };
  const std::string big = "{\"enabled\":true,\"pad\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}";
  std::vector<Case> cases = {
      {"empty body keeps the starting values", "", true, true, false, 7, ""},
      {"blank body", " \n\t ", true, true, false, 7, ""},
      {"null", "null", true, true, false, 7, ""},
      {"named member overwrites, others kept", R"({"enabled":true})", true, true, true, 7, ""},
      {"white space after the value", "{\"minutes\":3} \r\n\t", true, true, false, 3, ""},
      {"a second value after the first", R"({"minutes":3} {"enabled":true})", true, false, false, 7, ""},
      {"garbage after the value", R"({"minutes":3}x)", true, false, false, 7, ""},
      {"garbage after null", "null;", true, false, false, 7, ""},
      {"wrong type", R"({"enabled":1})", true, false, false, 7, "enabled"},
      {"malformed", R"({"enabled":)", true, false, false, 7, ""},
      {"unknown key refused when strict", R"({"bogus":1})", true, false, false, 7, "unknown field \"bogus\""},
      {"unknown key skipped when lenient", R"({"bogus":1,"enabled":true})", false, true, true, 7, ""},
      {"lenient still checks types", R"({"bogus":1,"minutes":"x"})", false, false, false, 7, "minutes"},
      {"over the cap", big, false, false, false, 7, "too large"},
      {"nested too deep", "{\"x\":" + std::string(600, '[') + std::string(600, ']') + "}", false, false, false, 7,
       "depth"},
      {"brackets inside strings do not count", R"({"bogus":")" + std::string(600, '[') + R"(\"","enabled":true})",
       false, true, true, 7, ""},
  };
  for (const Case& c : cases) {
    bool enabled = false;
    int64_t minutes = 7;
    JsonFields fields;
    fields.Field("enabled", &enabled).Field("minutes", &minutes);
    http::Request req;
    req.body = c.body;
    http::Response res;
    bool ok = DecodeBody(res, req, fields, c.strict);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(enabled, c.enabled) << c.name;
      EXPECT_EQ(minutes, c.minutes) << c.name;
      EXPECT_TRUE(res.body.empty()) << c.name << ": nothing answered";
    } else {
      EXPECT_EQ(res.status, 400) << c.name;
      std::string err = ErrorOf(res);
      EXPECT_EQ(err.rfind("invalid JSON body: ", 0), 0u) << c.name << ": " << err;
      EXPECT_NE(err.find(c.error_part), std::string::npos) << c.name << ": " << err;
    }
  }
}

}  // namespace
}  // namespace qor::api

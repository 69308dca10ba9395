/*
 * Tests the router's matching and fallback, and the header list's case-insensitive names and kept
 * order. Each router result is checked through the body that a handler writes.
 */
#include "internal/http/http.hpp"

#include <gtest/gtest.h>

namespace qor::http {
namespace {

// The body names the route that ran, followed by each path value as " key=value". One string
// therefore shows both which route matched and what it captured.
Handler Named(std::string name) {
  return [name](Request& req, Response& res) {
    res.body = name;
    for (const auto& [k, v] : req.path_values) res.body += " " + k + "=" + v;
  };
}

TEST(Router, MatchesMethodAndPathOrFallsBack) {
  Router r;
  r.Handle("GET", "/api/status", Named("status"));
  r.Handle("PUT", "/api/config", Named("put-config"));
  r.Handle("GET", "/api/observations/{id}/screenshot", Named("shot"));
  // Registered after the {id} route, which also matches this path, so the "latest" case shows that
  // literal routes win regardless of registration order.
  r.Handle("GET", "/api/observations/latest/screenshot", Named("latest"));
  r.Fallback([](Request& req, Response& res) {
    res.status = 404;
    res.body = "fallback " + req.method + " " + req.path;
  });

  struct Case {
    std::string method, path, want;
  };
  const Case cases[] = {
      {"GET", "/api/status", "status"},
      {"HEAD", "/api/status", "status"},
      {"POST", "/api/status", "fallback POST /api/status"},
      {"GET", "/api/status/", "fallback GET /api/status/"},
      {"GET", "/api/", "fallback GET /api/"},
      {"GET", "/api/config", "fallback GET /api/config"},
      {"DELETE", "/api/config", "fallback DELETE /api/config"},
      {"PUT", "/api/config", "put-config"},
      {"GET", "/api/observations/42/screenshot", "shot id=42"},
      // A literal route wins over a path value whatever the order of
      // registration.
      {"GET", "/api/observations/latest/screenshot", "latest"},
      {"GET", "/api/observations//screenshot", "fallback GET /api/observations//screenshot"},
      {"GET", "/api/observations/1/2/screenshot",
       "fallback GET /api/observations/1/2/screenshot"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.path;
  }
}

TEST(Router, WithoutFallbackAnswersPlainNotFound) {
  Router r;
  r.Handle("GET", "/x", Named("x"));
  Request req;
  req.method = "POST";
  req.path = "/x";
  Response res;
  // Goes through AsHandler, which routes the same way as Serve. With no fallback set, a known path
  // under another method gets the plain NotFound answer.
  r.AsHandler()(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.ContentType(), "text/plain; charset=utf-8");
}

TEST(Headers, NamesAreCaseInsensitiveAndOrderKept) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("X-One", "1");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set removes both earlier Set-Cookie fields, whatever their case, and leaves one.
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Get("missing"), "");
  // Only the field written by Set remains once X-One is deleted.
  EXPECT_EQ(h.size(), 1u);
}

}  // namespace
}  // namespace qor::http

/*
 * Tests HandlerFS by calling the handler directly with hand-built requests over a small in-memory
 * tree. The cases cover path cleaning, content types, cache headers, the fixed page when
 * index.html is absent, and the tree built into the binary. The last test puts the handler behind
 * a real http::Server on a loopback port to check Range answers and HEAD.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/client.hpp"
#include "internal/http/server.hpp"
#include "internal/webui/webui.hpp"

namespace qor::webui {
namespace {

// Both strings are compared byte for byte with response bodies.
const std::string kIndex = "<!doctype html><div id=\"root\"></div>";
const std::string kScript = "console.log('qor');";

const std::vector<embed::File>& Tree() {
  // Static, so the tree outlives every handler built over it, since HandlerFS keeps only a
  // reference.
  static const std::vector<embed::File> tree = {
      {"index.html", kIndex},
      {"assets/index-3f2a.js", kScript},
      {"assets/Rubik-Variable-9c1d.woff2", "wOF2"},
      {"favicon.svg", "<svg/>"},
  };
  return tree;
}

const std::vector<embed::File>& TreeWithoutIndex() {
  static const std::vector<embed::File> tree = {{"assets/index-3f2a.js", kScript}};
  return tree;
}

// target mirrors path. No server sits in between, so the response is exactly what the handler
// alone wrote.
http::Response Serve(const http::Handler& h, std::string method, std::string path, http::Headers headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  req.headers = std::move(headers);
  http::Response res;
  h(req, res);
  return res;
}

TEST(WebUI, ServesTheTreeWithoutFallback) {
  http::Handler h = HandlerFS(Tree());
  const std::string kPage = "text/html; charset=utf-8";
  const std::string kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string method, path;
    int status;
    std::string body, content_type, cache_control;
  };
  // "/assets/../index.html" cleans to index.html. "/assets/./x/..//" cleans to "assets", a
  // directory, so it is 404. Doubled slashes collapse. "/today" is 404 because unknown paths never
  // fall back to the index. An empty cache_control means the handler set no header.
  for (const Case& c : std::vector<Case>{
           {"GET", "/", 200, kIndex, kPage, "no-cache"},
           {"GET", "/index.html", 200, kIndex, kPage, "no-cache"},
           {"POST", "/", 200, kIndex, kPage, "no-cache"},
           {"GET", "/assets/../index.html", 200, kIndex, kPage, "no-cache"},
           {"GET", "/assets/./x/..//", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
           {"GET", "/assets/index-3f2a.js", 200, kScript, "text/javascript; charset=utf-8", kImmutable},
           {"GET", "//assets//index-3f2a.js", 200, kScript, "text/javascript; charset=utf-8", kImmutable},
           {"GET", "/assets/Rubik-Variable-9c1d.woff2", 200, "wOF2", "font/woff2", kImmutable},
           {"GET", "/favicon.svg", 200, "<svg/>", "image/svg+xml", ""},
           {"GET", "/assets/", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
           {"GET", "/assets", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
           {"GET", "/today", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
           {"GET", "/assets/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
       }) {
    std::string what = c.method + " " + c.path;
    http::Response res = Serve(h, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(res.body, c.body) << what;
    EXPECT_EQ(res.ContentType(), c.content_type) << what;
    EXPECT_EQ(res.headers.Get("Cache-Control"), c.cache_control) << what;
  }
}

TEST(WebUI, TreeWithoutIndexAnswersTheFixedPageAndStillServesAssets) {
  // Without index.html, "/" and "/index.html" answer the same fixed page, and files in the tree
  // are still served.
  http::Handler h = HandlerFS(TreeWithoutIndex());
  http::Response page = Serve(h, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.ContentType(), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-cache");
  EXPECT_NE(page.body.find("<title>qor</title>"), std::string::npos);
  EXPECT_NE(page.body.find("The UI is not built into this binary"), std::string::npos);
  EXPECT_NE(page.body.find("/api/"), std::string::npos);
  EXPECT_EQ(Serve(h, "GET", "/index.html").body, page.body);
  EXPECT_EQ(Serve(h, "GET", "/assets/index-3f2a.js").body, kScript);
}

TEST(WebUI, BuiltInTreeAlwaysAnswersTheRoot) {
  // Whichever tree is built in, the root answers 200 with either the real index or the fixed page.
  http::Response res = Serve(Handler(), "GET", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.ContentType(), "text/html; charset=utf-8");
  EXPECT_FALSE(res.body.empty());
}

// Through the real server: ranges are answered by the handler (the server
// must not slice them again) and HEAD carries no body.
TEST(WebUI, RangesAndHeadOverTheServer) {
  // Port 0 lets the system choose a free port, which is then read back through Port() to build the
  // URL.
  auto l = http::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value()) << ErrText(l);
  std::string base = "http://127.0.0.1:" + std::to_string(l->Port());
  http::Server server(HandlerFS(Tree()));
  ASSERT_TRUE(server.Serve(std::move(*l)).has_value());
  http::Client client;
  const std::string url = base + "/assets/index-3f2a.js";  // "console.log('qor');", 19 bytes
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // Over the 19 bytes: "0-6" gives 7 bytes; "12-" runs to 18; "-3" is the last three, 16-18;
  // "8-100" is clipped to 8-18; "19-" starts past the end, so 416. Two ranges are not sliced, and
  // the whole file comes back as a plain 200 with no Content-Range.
  for (const Case& c : std::vector<Case>{
           {"bytes=0-6", 206, "console", "bytes 0-6/19"},
           {"bytes=12-", 206, "'qor');", "bytes 12-18/19"},
           {"bytes=-3", 206, "');", "bytes 16-18/19"},
           {"bytes=8-100", 206, "log('qor');", "bytes 8-18/19"},
           {"bytes=19-", 416, "", "bytes */19"},
           // Malformed or unsatisfiable alike, the answer names the size.
           {"bytes=5-2", 416, "", "bytes */19"},
           {"bytes=0-1,4-5", 200, kScript, ""},
       }) {
    auto res = client.Get(Context::Background(), url, {{"Range", c.range}});
    ASSERT_TRUE(res.has_value()) << c.range << ": " << ErrText(res);
    EXPECT_EQ(res->status, c.status) << c.range;
    // The body of a 416 is not checked.
    if (c.status != 416) {
      EXPECT_EQ(res->body, c.body) << c.range;
    }
    EXPECT_EQ(res->headers.Get("Content-Range"), c.content_range) << c.range;
  }

  // HEAD still reports Content-Length 19, though the body is empty.
  http::ClientRequest head;
  head.method = "HEAD";
  head.url = url;
  auto res = client.Do(Context::Background(), head);
  ASSERT_TRUE(res.has_value()) << ErrText(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->headers.Get("Content-Length"), "19");
}

}  // namespace
}  // namespace qor::webui

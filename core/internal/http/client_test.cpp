/*
 * Tests the HTTP client against live loopback servers and, for the redirect and error-text rules,
 * against the pure functions in client_internal.hpp. Each test builds a LiveServer, StallingServer
 * or CutAnswerServer whose handler records or shapes what the client sent, then checks the
 * Result's status, body, error identity (Is), error text and, where timing matters, how long Do
 * took. Clients are mostly made fresh per request, so pooled connections matter only where one
 * client is reused. Proxy tests set environment variables through ScopedEnv for the length of one
 * test.
 */
#include "internal/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "internal/http/client_internal.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/test_util.hpp"
#include "testing/cut_answer_server.hpp"
#include "testing/scoped_env.hpp"

namespace qor::http {
namespace {

using namespace std::chrono_literals;
using testing::LiveServer;
using testing::SecondsSince;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The handler echoes method, body and Content-Type into the body, so each case's want_body shows
// exactly what the client sent; HEAD wants an empty body because a HEAD answer carries none.
TEST(Client, MethodsBodiesAndStatuses) {
  LiveServer s([](Request& req, Response& res) {
    // Every path but /missing answers 201, so a success that is not 200 is shown passing through
    // unchanged.
    res.status = req.path == "/missing" ? 404 : 201;
    res.headers.Add("X-Method", req.method);
    res.headers.Add("X-Default", req.headers.Get("X-Default"));
    res.body = req.method + ":" + req.body + ":" + req.headers.Get("Content-Type");
  });
  ClientOptions o;
  // A client-wide header that every case expects echoed back in X-Default.
  o.headers.Add("X-Default", "from-client");
  Client c(o);

  struct Case {
    std::string method, body, want_body;
  };
  // GET and DELETE send no Content-Type, so their body ends in "::"; PUT sets Content-Type with an
  // empty body, giving "PUT::application/json".
  const Case cases[] = {
      {"GET", "", "GET::"},
      {"POST", "{\"a\":1}", "POST:{\"a\":1}:application/json"},
      {"PUT", "", "PUT::application/json"},
      {"DELETE", "", "DELETE::"},
      {"HEAD", "", ""},
  };
  for (const auto& k : cases) {
    ClientRequest req;
    req.method = k.method;
    req.url = s.Url("/thing");
    req.body = k.body;
    if (k.method == "POST" || k.method == "PUT") req.headers.Set("Content-Type", "application/json");
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << k.method << ": " << ErrText(r);
    EXPECT_EQ(r->status, 201) << k.method;
    // The lower-case lookup relies on Headers::Get matching names regardless of case.
    EXPECT_EQ(r->headers.Get("x-method"), k.method);
    EXPECT_EQ(r->headers.Get("X-Default"), "from-client");
    EXPECT_EQ(r->body, k.want_body) << k.method;
  }

  // A request's own header replaces the client's; an error status is no error.
  auto r = c.Get(Context::Background(), s.Url("/missing"), {{"x-default", "mine"}});
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->headers.Get("X-Default"), "mine");
  // With no redirect, the Response's url is the URL asked for.
  EXPECT_EQ(r->url, s.Url("/missing"));

  // Nothing listens on port 1 of loopback, so the request fails; the error opens with the method
  // as Get and the quoted URL.
  auto refused = c.Get(Context::Background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("Get \"http://127.0.0.1:1/x\": "));
}

// A server whose handler stalls until its request ends (or 10 s).
struct StallingServer {
  // The handler opens entered before it sleeps, so a test can wait until its request really
  // reached the server.
  StallingServer()
      : live([this](Request& req, Response& res) {
          entered.Open();
          req.context.SleepFor(10s);
          res.body = "late";
        }) {}
  testing::Latch entered;
  // Declared after entered so that entered is built before the server can call the handler and
  // outlives it when the struct is destroyed.
  LiveServer live;
};

TEST(Client, CancellationAbortsAStalledTransferAtOnce) {
  StallingServer s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The canceller waits for the handler to start, so the cancel lands mid-transfer rather than
  // before anything is sent; the jthread joins when the test ends.
  std::jthread canceller([&, cancel = cancel] {
    s.entered.Wait();
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Client().Get(ctx, s.live.Url("/stall"));
  // Timed before the asserts; 0.5 s is far below the handler's 10 s sleep.
  double took = SecondsSince(start);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Message(),
            fmt::format("Get \"{}\": context canceled", s.live.Url("/stall")));
  // From the handler's start; libcurl's own progress calls come only once a
  // second, so this shows the wake-up.
  EXPECT_LT(took, 0.5);

  // Already cancelled: nothing is sent.
  auto again = Client().Get(ctx, s.live.Url("/stall"));
  // Is is applied to the Result itself here, not to its error.
  EXPECT_TRUE(Is(again, ErrCanceled));
}

// Three sources of a deadline: each case expects ErrDeadlineExceeded, but only the client's or the
// request's own time-out adds ErrTimeout and the "after N" text.
TEST(Client, TimeOutsOfClientRequestAndContext) {
  StallingServer s;
  struct Case {
    std::string name;
    Duration client_timeout;
    std::optional<Duration> request_timeout;
    Duration ctx_timeout;
    bool want_timeout;  // ErrTimeout (else only the context's deadline)
    std::string want_text;
  };
  // In the second case the request's 250ms replaces the client's 30s, so the text names 250ms, not
  // 30s.
  const Case cases[] = {
      {"client", 200ms, std::nullopt, 0s, true, "request timed out after 200ms"},
      {"request replaces client", 30s, 250ms, 0s, true, "request timed out after 250ms"},
      {"context deadline", 0s, std::nullopt, 200ms, false, "context deadline exceeded"},
  };
  for (const auto& k : cases) {
    ClientOptions o;
    o.timeout = k.client_timeout;
    ClientRequest req;
    req.url = s.live.Url("/stall");
    req.timeout = k.request_timeout;
    // With no context time-out the context stays default-constructed and cancel does nothing, so
    // every case runs the same code.
    Context ctx;
    CancelFunc cancel = [] {};
    if (k.ctx_timeout.count() > 0) std::tie(ctx, cancel) = WithTimeout(Context::Background(), k.ctx_timeout);
    auto start = std::chrono::steady_clock::now();
    auto r = Client(o).Do(ctx, req);
    double took = SecondsSince(start);
    // Called after timing so that the time-out context is released before the next case.
    cancel();
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(Is(r.error(), ErrTimeout), k.want_timeout) << k.name;
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << k.name;
    EXPECT_EQ(r.error().Message(), fmt::format("Get \"{}\": {}", req.url, k.want_text)) << k.name;
    // Between 0.15 s and 1 s: the 200 or 250 ms deadline fired, not earlier and not by the
    // server's 10 s sleep.
    EXPECT_GT(took, 0.15) << k.name;
    EXPECT_LT(took, 1.0) << k.name;
  }
}

// The server takes the request but never sends a status line, so only response_header_timeout can
// end it.
TEST(Client, ResponseHeaderTimeout) {
  StallingServer s;
  ClientOptions o;
  o.response_header_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = Client(o).Get(Context::Background(), s.live.Url("/stall"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_THAT(r.error().Message(), HasSubstr("timeout awaiting response headers"));
  EXPECT_LT(SecondsSince(start), 1.0);
}

// The body is 100000 bytes. Cap 100000 passes because the cap is the longest body kept; 99999
// fails; 10 with truncation keeps 10 bytes; the per-request cases show the request's own cap and
// truncation replacing the client's.
TEST(Client, SizeCap) {
  LiveServer s([](Request&, Response& res) { res.body = std::string(100000, 'z'); });
  struct Case {
    size_t cap;
    bool truncate;
    bool want_ok;
    size_t want_size;
    bool per_request = false;  // the request's own cap, over a client cap of 5 that fails
  };
  for (const Case& k : {Case{100000, false, true, 100000}, Case{99999, false, false, 0},
                        Case{10, true, true, 10}, Case{99999, false, false, 0, true},
                        Case{20, true, true, 20, true}}) {
    ClientOptions o;
    // Per-request cases give the client a cap of 5 with truncation off, so any success or a
    // message naming 99999 proves the request's own settings won.
    o.max_response_bytes = k.per_request ? 5 : k.cap;
    o.truncate_response = k.per_request ? false : k.truncate;
    ClientRequest req;
    req.url = s.Url("/big");
    if (k.per_request) {
      req.max_response_bytes = k.cap;
      req.truncate_response = k.truncate;
    }
    auto r = Client(o).Do(Context::Background(), req);
    ASSERT_EQ(r.has_value(), k.want_ok) << k.cap << ": " << ErrText(r);
    if (r) {
      EXPECT_EQ(r->body.size(), k.want_size);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrBodyTooLarge));
      // The message names the cap in force, here 99999, not the client's 5.
      EXPECT_EQ(r.error().Message(),
                fmt::format("Get \"{}\": response body too large (more than 99999 bytes)",
                            s.Url("/big")));
    }
  }
}

TEST(Client, StreamsRangedDownloadsToCallbacks) {
  // 50000 bytes cycling through the alphabet, so a resume at the wrong offset makes got differ
  // from file.
  const std::string file = [] {
    std::string f;
    for (int i = 0; i < 50000; ++i) f += static_cast<char>('a' + i % 26);
    return f;
  }();
  LiveServer s([&](Request& req, Response& res) {
    std::string range = req.headers.Get("Range");
    size_t from = 0;
    if (!range.empty()) {
      // substr(6) skips "bytes=" and stoul stops at the '-': "bytes=20480-" gives 20480.
      from = std::stoul(range.substr(6));  // "bytes=N-"
      res.status = 206;
      // For from = 20480 this reads "bytes 20480-49999/50000".
      res.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", from, file.size() - 1, file.size()));
    }
    res.body = file.substr(from);
  });

  // Shared by both fetches: got keeps the first fetch's bytes, so the resumed fetch only appends
  // the rest.
  std::string got;
  int heads = 0;
  auto fetch = [&](std::string range) {
    ClientRequest req;
    req.url = s.Url("/file");
    if (!range.empty()) req.headers.Set("Range", range);
    req.on_head = [&](const Response& head) -> Status {
      ++heads;
      // A resumed fetch that gets a full 200 instead of 206 is refused, since appending it would
      // duplicate bytes.
      if (!range.empty() && head.status != 206) return Fail(Error("no resume"));
      return OK();
    };
    req.on_body = [&](std::string_view chunk) -> Status {
      got.append(chunk);
      // A failing sink (a full disk, say) stops the transfer.
      if (got.size() > 20000 && range.empty()) return Fail(Error("disk full"));
      return OK();
    };
    return Client().Do(Context::Background(), req);
  };

  // The callback's error comes back as is: exactly "disk full", with no Get prefix.
  auto first = fetch("");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "disk full");
  // have exceeds 20000 by up to one chunk and stays short of the file, showing the sink's failure
  // stopped the transfer early.
  size_t have = got.size();
  ASSERT_GT(have, 20000u);
  ASSERT_LT(have, file.size());

  // The ranged fetch resumes at have; its on_body never fails because range is not empty.
  auto rest = fetch(fmt::format("bytes={}-", have));
  ASSERT_TRUE(rest.has_value()) << ErrText(rest);
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(rest->body, "");  // streamed, not kept
  EXPECT_EQ(got, file);
  // on_head ran once per fetch, the failed one included.
  EXPECT_EQ(heads, 2);
}

using testutil::ScopedEnv;

TEST(Client, LoopbackHostsBypassTheEnvironmentProxy) {
  std::atomic<int> proxied{0};
  std::string proxied_target;
  std::mutex mu;
  LiveServer proxy([&](Request& req, Response& res) {
    std::lock_guard g(mu);
    ++proxied;
    // A proxied request carries an absolute target, so the proxy records the whole URL alongside
    // host and path.
    proxied_target = req.target + " host " + req.host + " path " + req.path;
    res.body = "via proxy";
  });
  LiveServer direct([](Request&, Response& res) { res.body = "direct"; });
  // Lower and upper case forms both point at the proxy; no_proxy names an unrelated host, so
  // libcurl's own list does not exempt loopback.
  ScopedEnv http_proxy("http_proxy", proxy.Url(""));
  ScopedEnv upper("HTTP_PROXY", proxy.Url(""));
  ScopedEnv no_proxy("no_proxy", "example.org");

  ScopedEnv https_proxy("https_proxy", proxy.Url(""));
  ScopedEnv all_proxy("ALL_PROXY", proxy.Url(""));

  // Mapped IPv6 forms reach the IPv4 listener through a dual-stack socket;
  // libcurl's own no-proxy list misses them.
  for (std::string host : {"127.0.0.1", "localhost", "LocalHost", "[::ffff:127.0.0.1]",
                           "[::ffff:7f00:1]", "127.1.2.3"}) {
    auto r = Client().Get(Context::Background(),
                          fmt::format("http://{}:{}/x", host, direct.port));
    if (host == "127.1.2.3") {
      // Nothing listens there; what matters is that the proxy saw nothing.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << host << ": " << ErrText(r);
    EXPECT_EQ(r->body, "direct") << host;
  }
  // [::1] too, where the machine has IPv6 loopback.
  if (auto l6 = ListenTCP("::1", 0)) {
    Server v6([](Request&, Response& res) { res.body = "direct6"; });
    // The port is read before the listener is moved into Serve.
    int port6 = l6->Port();
    ASSERT_TRUE(v6.Serve(std::move(*l6)).has_value());
    auto r = Client().Get(Context::Background(), fmt::format("http://[::1]:{}/x", port6));
    ASSERT_TRUE(r.has_value()) << ErrText(r);
    EXPECT_EQ(r->body, "direct6");
  }
  // No loopback request, refused or not, reached the proxy.
  EXPECT_EQ(proxied.load(), 0);

  // Other hosts still go through the proxy the environment names.
  auto r = Client().Get(Context::Background(), "http://qor-test.invalid/y");
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->body, "via proxy");
  std::lock_guard g(mu);
  EXPECT_EQ(proxied_target, "http://qor-test.invalid/y host qor-test.invalid path /y");
}

TEST(Client, RedirectsAreOptInAndKeepCredentialsWithTheirHost) {
  std::mutex mu;
  std::vector<std::string> seen;  // "host|method|path|authorization|x-key|x-other"
  auto record = [&](const std::string& who, Request& req) {
    std::lock_guard g(mu);
    seen.push_back(fmt::format("{}|{}|{}|{}|{}|{}", who, req.method, req.path,
                               req.headers.Get("Authorization"), req.headers.Get("X-Key"),
                               req.headers.Get("X-Other")));
  };
  LiveServer other([&](Request& req, Response& res) {
    record("other", req);
    res.body = "arrived";
  });
  // /away sends the client to the other server (same address, another port, so another host for
  // credentials); /see-other answers 303 with a relative Location; /ftp points at a scheme that is
  // never followed.
  LiveServer first([&](Request& req, Response& res) {
    record("first", req);
    if (req.path == "/away") {
      res.status = 302;
      res.headers.Set("Location", other.Url("/landed"));
    } else if (req.path == "/see-other") {
      res.status = 303;
      res.headers.Set("Location", "/here");
    } else if (req.path == "/ftp") {
      res.status = 301;
      res.headers.Set("Location", "ftp://127.0.0.1/file");
    } else {
      res.body = "here";
    }
  });

  ClientRequest req;
  req.url = first.Url("/away");
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Key", "k"}, {"X-Other", "o"}};
  // X-Key is marked as a credential and is dropped like Authorization; X-Other is not marked and
  // survives every hop.
  req.auth_headers = {"X-Key"};

  // Not followed unless asked.
  auto plain = Client().Do(Context::Background(), req);
  ASSERT_TRUE(plain.has_value()) << ErrText(plain);
  EXPECT_EQ(plain->status, 302);

  ClientOptions o;
  o.follow_redirects = true;
  Client follow(o);
  // Clears the entry recorded by the unfollowed request, so seen holds only the following client's
  // hops.
  seen.clear();
  auto away = follow.Do(Context::Background(), req);
  ASSERT_TRUE(away.has_value()) << ErrText(away);
  EXPECT_EQ(away->body, "arrived");
  // After a redirect the Response's url is the final URL.
  EXPECT_EQ(away->url, other.Url("/landed"));

  // A copy of req, credentials included; the 303 turns this POST into a GET of /here on the same
  // host, which keeps them.
  ClientRequest post = req;
  post.method = "POST";
  post.url = first.Url("/see-other");
  post.body = "data";
  auto same = follow.Do(Context::Background(), post);
  ASSERT_TRUE(same.has_value()) << ErrText(same);
  EXPECT_EQ(same->body, "here");
  {
    std::lock_guard g(mu);
    EXPECT_THAT(seen, ::testing::ElementsAre(
                          "first|GET|/away|Bearer secret|k|o",
                          "other|GET|/landed|||o",  // another host: no credentials
                          "first|POST|/see-other|Bearer secret|k|o",
                          "first|GET|/here|Bearer secret|k|o"));  // same host keeps them
  }

  // The 301 to ftp fails the whole request instead of returning the 301.
  req.url = first.Url("/ftp");
  auto ftp = follow.Do(Context::Background(), req);
  ASSERT_FALSE(ftp.has_value());
  EXPECT_THAT(ftp.error().Message(), HasSubstr("only http and https are followed"));
}

// A transport error reads the same each time the same fault happens, so a
// caller that warns once per new text warns once.
TEST(Client, TransportErrorsCarryNoTimings) {
  // The first item of each pair is libcurl's text, the second what is kept: "port 1 after 0 ms:"
  // becomes "port 1:" and "5009 bytes" loses only its number; the last three show that texts
  // without those numbers stay untouched.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"},
      {"Failed to connect to ::1 port 9 after 1203 ms: Connection refused",
       "Failed to connect to ::1 port 9: Connection refused"},
      {"Connection timed out after 30001 milliseconds", "Connection timed out"},
      {"Operation timed out after 5000 milliseconds with 0 bytes received", "Operation timed out"},
      {"Operation timed out after 5000 milliseconds with 10 out of -1 bytes received",
       "Operation timed out"},
      {"Resolving timed out after 12 milliseconds", "Resolving timed out"},
      {"transfer closed with 5009 bytes remaining to read",
       "transfer closed with bytes remaining to read"},
      // Texts without timings, and look-alikes, stay as they are.
      {"Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds",
       "Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds"},
      {"after ms with bytes", "after ms with bytes"},
      {"stopped after 3 redirects", "stopped after 3 redirects"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::TransportErrorText(in), want) << in;

  // Two refused connections give one text.
  std::set<std::string> texts;
  // Two real refusals: neither carries a millisecond count and the set ends with one text.
  for (int i = 0; i < 2; ++i) {
    auto r = Client().Get(Context::Background(), "http://127.0.0.1:1/x");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr(" ms")));
    texts.insert(r.error().Message());
  }
  EXPECT_EQ(texts.size(), 1u);
}

// Only a server that could not be reached is ErrNoConnection: one that
// answered and broke off, or stalls on a connection it took (a fresh one or
// one kept from the answer before), is not.
TEST(Client, NoConnectionOnlyWhenNoneWasMade) {
  // A refused connection is the case ErrNoConnection exists for.
  auto refused = Client().Get(Context::Background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrNoConnection)) << refused.error().Message();

  // The server takes each connection and breaks off its answer; Port is zero if it could not
  // start.
  testutil::CutAnswerServer cut;
  ASSERT_NE(cut.Port(), 0);
  std::set<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    auto broken = Client().Get(Context::Background(), cut.URL("/x"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(Is(broken.error(), ErrNoConnection)) << broken.error().Message();
    EXPECT_THAT(broken.error().Message(), HasSubstr("transfer closed with bytes remaining to read"));
    texts.insert(broken.error().Message());
  }
  // Both cuts give one text because the remaining-byte count is stripped.
  EXPECT_EQ(texts.size(), 1u) << "each answer broke off at another byte";

  // The first request is answered on the connection the second one reuses.
  LiveServer s([](Request& req, Response& res) {
    if (req.path == "/stall") req.context.SleepFor(10s);
    res.body = "ok";
  });
  ClientOptions o;
  o.timeout = 300ms;
  // One client reused across all three requests, so the pool keeps the connection between them.
  Client c(o);
  for (const char* path : {"/stall", "/ok", "/stall"}) {
    auto r = c.Get(Context::Background(), s.Url(path));
    if (std::string_view(path) == "/ok") {
      ASSERT_TRUE(r.has_value()) << ErrText(r);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << path;
    // Each stall times out after a connection was made, so it is ErrTimeout but never
    // ErrNoConnection.
    EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
    EXPECT_FALSE(Is(r.error(), ErrNoConnection)) << r.error().Message();
  }
}

// The reason a user acts on comes with the failures that reached no server
// in time, naming the host asked for; a server that answered, even badly,
// and a cancelled request give none.
TEST(Client, ReasonSaysWhatFailedAndWhere) {
  StallingServer stall;
  testutil::CutAnswerServer cut;
  ASSERT_NE(cut.Port(), 0);
  // The host as written in the URL, with its port, which is what Reason::Host carries.
  const std::string stall_host = "127.0.0.1:" + std::to_string(stall.live.port);
  struct Case {
    std::string name;
    std::string url;
    Duration timeout;      // the client's; zero = none
    Duration ctx_timeout;  // zero = none; negative = cancelled at once
    std::optional<Reason> want;
  };
  // Only failures before any answer carry a Reason: a refusal and both time-outs; a broken answer
  // and a cancelled request carry none.
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1/x", 0s, 0s, Reason{"cannot_connect", "127.0.0.1:1"}},
      {"no answer in the client's time", stall.live.Url("/stall"), 200ms, 0s, Reason{"timeout", stall_host}},
      {"no answer by the caller's deadline", stall.live.Url("/stall"), 0s, 200ms, Reason{"timeout", stall_host}},
      {"an answer broken off", cut.URL("/x"), 0s, 0s, std::nullopt},
      {"cancelled", stall.live.Url("/stall"), 0s, -1s, std::nullopt},
  };
  for (const Case& k : cases) {
    Context ctx;
    CancelFunc cancel = [] {};
    if (k.ctx_timeout > 0s) std::tie(ctx, cancel) = WithTimeout(Context::Background(), k.ctx_timeout);
    // A negative ctx_timeout means the context is cancelled before the request starts.
    if (k.ctx_timeout < 0s) {
      std::tie(ctx, cancel) = WithCancel(Context::Background());
      cancel();
    }
    // Only timeout is set, so every other option keeps its default.
    auto r = Client(ClientOptions{.timeout = k.timeout}).Get(ctx, k.url);
    cancel();
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(ReasonOf(r.error()), k.want) << k.name << ": " << r.error().Message();
    // It travels with the error through the callers' wrapping.
    EXPECT_EQ(ReasonOf(Wrap(r.error(), "poll {}", "gitlab")), k.want) << k.name;
  }
}

TEST(Client, RedirectRules) {
  using internal::UrlParts;
  // The request's first URL for every case below; credentials are judged against it, not against
  // the hop that answered.
  const UrlParts origin{"https", "api.example.org", "443"};
  struct Case {
    std::string name;
    std::optional<UrlParts> from, to;
    int status;
    std::string method;
    // Empty means followed; for refused cases keep_credentials and as_get are not checked.
    std::string refused;  // empty = followed
    bool keep_credentials, as_get;
  };
  const std::vector<Case> cases = {
      {"https to http refused", origin, UrlParts{"http", "api.example.org", "80"}, 302, "GET",
       "it leaves https", false, false},
      {"https to http on loopback refused", UrlParts{"https", "127.0.0.1", "8443"},
       UrlParts{"http", "127.0.0.1", "8080"}, 307, "GET", "it leaves https", false, false},
      {"ftp refused", origin, UrlParts{"ftp", "api.example.org", "21"}, 301, "GET",
       "only http and https are followed", false, false},
      {"unreadable target refused", origin, std::nullopt, 302, "GET",
       "only http and https are followed", false, false},
      {"https same host keeps credentials", origin, origin, 307, "POST", "", true, false},
      {"back to the origin over https", UrlParts{"http", "api.example.org", "80"},
       UrlParts{"https", "api.example.org", "443"}, 301, "GET", "", true, false},
      {"other port drops credentials", origin, UrlParts{"https", "api.example.org", "8443"}, 308,
       "PUT", "", false, false},
      {"other host drops credentials", origin, UrlParts{"https", "cdn.example.org", "443"}, 302,
       "GET", "", false, false},
      {"303 becomes GET", origin, origin, 303, "PUT", "", true, true},
      {"303 after HEAD stays HEAD", origin, origin, 303, "HEAD", "", true, false},
      {"302 after POST becomes GET", origin, origin, 302, "POST", "", true, true},
      {"301 after POST becomes GET", origin, origin, 301, "POST", "", true, true},
      {"307 keeps POST", origin, origin, 307, "POST", "", true, false},
      {"308 keeps POST", origin, origin, 308, "POST", "", true, false},
  };
  for (const auto& c : cases) {
    // Runs the rule without a server, so the https cases need no TLS.
    auto plan = internal::PlanRedirect(origin, c.from, c.to, c.status, c.method);
    if (!c.refused.empty()) {
      ASSERT_FALSE(plan.has_value()) << c.name;
      EXPECT_EQ(plan.error().Message(), c.refused) << c.name;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << ErrText(plan);
    EXPECT_EQ(plan->keep_credentials, c.keep_credentials) << c.name;
    EXPECT_EQ(plan->as_get, c.as_get) << c.name;
  }
}

TEST(Client, LowSpeedWatchdogEndsAStalledTransfer) {
  StallingServer s;
  ClientOptions o;
  // One byte a second over one second; the stalled handler sends nothing, so the watchdog must end
  // the transfer.
  o.low_speed_bytes = 1;
  o.low_speed_time = 1s;
  auto start = std::chrono::steady_clock::now();
  auto r = Client(o).Get(Context::Background(), s.live.Url("/slow"));
  ASSERT_FALSE(r.has_value());
  // Below the handler's 10 s sleep, so the watchdog, not the server, ended the request.
  EXPECT_LT(SecondsSince(start), 8.0);
  EXPECT_THAT(r.error().Message(), HasSubstr("too slow"));
}

}  // namespace
}  // namespace qor::http

#include "internal/http/server.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/http/client.hpp"
#include "internal/http/test_util.hpp"
#include "testing/temp_dir.hpp"

namespace qor::http {
namespace {

using namespace std::chrono_literals;
using testing::Dial;
using testing::LiveServer;
using testing::ReadAnswer;
using testing::ReadFor;
using testing::SecondsSince;
using testing::SendAll;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Echoes what the handler saw, one "key: value" per line.
void Echo(Request& req, Response& res) {
  res.SetContentType("text/plain");
  res.headers.Add("X-Seen", "1");
  res.body = "method: " + req.method + "\npath: " + req.path + "\nq: " + req.QueryValue("q") +
             "\nq-count: " + std::to_string(req.query.count("q")) +
             "\nx-token: " + req.headers.Get("x-token") + "\nremote: " + req.remote_addr +
             "\nbody: " + req.body + "\n";
}

TEST(Server, RoutesOwnTableWhateverTheMethod) {
  Router router;
  router.Handle("GET", "/echo", Echo);
  router.Handle("POST", "/echo", Echo);
  router.Handle("GET", "/throws", [](Request&, Response&) { throw std::runtime_error("boom"); });
  router.Fallback([](Request& req, Response& res) {
    res.status = 404;
    res.body = "no such endpoint: " + req.method + " " + req.path;
  });
  LiveServer s(router.AsHandler());
  Client c;
  auto ctx = Context::Background();

  ClientRequest get;
  get.url = s.Url("/echo?q=a%20b&q=second");
  get.headers.Add("X-TOKEN", "t1");
  auto r = c.Do(ctx, get);
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("method: GET\npath: /echo\nq: a b\nq-count: 2\nx-token: t1\n"));
  EXPECT_THAT(r->body, HasSubstr("remote: 127.0.0.1:"));
  EXPECT_EQ(r->headers.Get("x-seen"), "1");

  auto post = c.Post(ctx, s.Url("/echo"), "hello", "text/plain");
  ASSERT_TRUE(post.has_value()) << ErrText(post);
  EXPECT_THAT(post->body, HasSubstr("method: POST\npath: /echo\n"));
  EXPECT_THAT(post->body, HasSubstr("body: hello\n"));

  // HEAD goes through GET: same headers, no body.
  ClientRequest head;
  head.method = "HEAD";
  head.url = s.Url("/echo");
  auto h = c.Do(ctx, head);
  ASSERT_TRUE(h.has_value()) << ErrText(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->headers.Get("X-Seen"), "1");
  EXPECT_NE(h->headers.Get("Content-Length"), "0");

  struct Case {
    std::string method, path;
  };
  // Another method on a known path and methods no table lists reach the
  // fallback; the server itself refuses none of them.
  for (const Case& k : {Case{"PUT", "/echo"}, Case{"DELETE", "/echo"}, Case{"TRACE", "/x"},
                        Case{"OPTIONS", "/echo"}, Case{"GET", "/echo/"}}) {
    ClientRequest req;
    req.method = k.method;
    req.url = s.Url(k.path);
    auto got = c.Do(ctx, req);
    ASSERT_TRUE(got.has_value()) << ErrText(got);
    EXPECT_EQ(got->status, 404) << k.method << " " << k.path;
    EXPECT_EQ(got->body, "no such endpoint: " + k.method + " " + k.path);
  }

  auto t = c.Get(ctx, s.Url("/throws"));
  ASSERT_TRUE(t.has_value()) << ErrText(t);
  EXPECT_EQ(t->status, 500);
}

TEST(Server, RangeRequestsAreLeftToTheHandler) {
  // Nothing slices an answer to a Range request behind the handler's back:
  // a handler that ignores Range sends its whole body.
  LiveServer s([](Request&, Response& res) {
    res.SetContentType("image/jpeg");
    res.body = "0123456789";
  });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /shot HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\n\r\n");
  std::string answer = ReadAnswer(fd);
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n0123456789"));
}

// Shows every header field the handler got, "name=value" a line, then the
// host and the query.
void ShowFields(Request& req, Response& res) {
  for (const auto& [name, value] : req.headers.All()) res.body += name + "=" + value + "\n";
  res.body += "host=" + req.host + "\nq=" + req.QueryValue("q") + "\nbody=" + req.body + "\n";
}

TEST(Server, HeaderFieldsReachTheHandlerAsSent) {
  LiveServer s(ShowFields);
  struct Case {
    std::string name, head, want;
  };
  const Case cases[] = {
      // No percent-decoding of field values: a token holding "%41" stays
      // itself, and encoded line breaks stay text.
      {"percent signs in values",
       "GET / HTTP/1.1\r\nHost: localhost%3A80\r\nAuthorization: Bearer abc%41def\r\n"
       "X-Enc: a%0D%0Ab%00c\r\n\r\n",
       "Authorization=Bearer abc%41def\nHost=localhost%3A80\nX-Enc=a%0D%0Ab%00c\n"
       "host=localhost%3A80\nq=\nbody=\n"},
      // The query is a URL's, so it is decoded.
      {"query decoded", "GET /?q=a%20b HTTP/1.1\r\nHost: h\r\n\r\n", "Host=h\nhost=h\nq=a b\nbody=\n"},
      {"white space around values, empty value",
       "GET / HTTP/1.1\r\nHost: \t h \t\r\nX-Empty:\r\nX-Inner: a \t b\r\n\r\n",
       "Host=h\nX-Empty=\nX-Inner=a \t b\nhost=h\nq=\nbody=\n"},
      {"one name in the order sent, names sorted",
       "GET / HTTP/1.1\r\nX-B: 1\r\nHost: h\r\nx-a: 2\r\nx-b: 3\r\n\r\n",
       "Host=h\nx-a=2\nX-B=1\nx-b=3\nhost=h\nq=\nbody=\n"},
      // Range is the handler's to read, whatever it says.
      {"odd range", "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=abc\r\n\r\n",
       "Host=h\nRange=bytes=abc\nhost=h\nq=\nbody=\n"},
      {"range the engine would slice", "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1\r\n\r\n",
       "Host=h\nRange=bytes=0-1\nhost=h\nq=\nbody=\n"},
  };
  for (const Case& c : cases) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);
    std::string answer = ReadAnswer(fd);
    ::close(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 ")) << c.name;
    size_t body = answer.find("\r\n\r\n");
    EXPECT_EQ(body == std::string::npos ? answer : answer.substr(body + 4), c.want) << c.name;
  }
}

TEST(Server, MalformedHeadsAndFramingAreRefused) {
  LiveServer s(ShowFields);
  struct Case {
    std::string name, request, status, body;
  };
  const Case cases[] = {
      {"white space before the colon",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\nabc", "400",
       "bad request header\n"},
      {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: h\r\n\r\n", "400", "bad request header\n"},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  2\r\n\r\n", "400", "bad request header\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "400", "bad request header\n"},
      {"line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nnonsense\r\n\r\n", "400", "bad request header\n"},
      {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: x\r\n\r\n", "400", "bad request header\n"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n", 37), "400",
       "bad request header\n"},
      {"line ending in LF alone", "GET / HTTP/1.1\r\nHost: h\nX-A: 1\r\n\r\n", "400", "bad request header\n"},
      {"CR inside a line", "GET / HTTP/1.1\r\nHost: h\rX-A: 1\r\n\r\n", "400", "bad request header\n"},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "400", "bad request body\n"},
      {"chunked twice over two fields",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400", "bad request body\n"},
      {"chunked after another field",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400", "bad request body\n"},
      {"empty coding list", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,\r\n\r\n", "400",
       "bad request body\n"},
      // Refused by the request line's parser, before the fields are looked at.
      {"unknown version", "POST / HTTP/3\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "400",
       "bad request header\n"},
      {"version 2.0", "POST / HTTP/2.0\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "505",
       "http version not supported\n"},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", "414",
       "request target too long\n"},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", "400", "bad request header\n"},
      {"target not a path", "GET index.html HTTP/1.1\r\nHost: h\r\n\r\n", "400", "bad request header\n"},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\nhi", "417",
       "expectation failed\n"},
      {"length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2x\r\n\r\nhi", "400",
       "bad request body\n"},
      {"two lengths that differ", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi",
       "400", "bad request body\n"},
      // Both framings: the chunks are the body, and the connection ends.
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "200", "Content-Length=3\nHost=h\nTransfer-Encoding=chunked\nhost=h\nq=\nbody=hello\n"},
  };
  for (const Case& c : cases) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    // A second request behind the first must never be served.
    SendAll(fd, c.request + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    auto [answer, closed] = ReadFor(fd, 3000ms);
    ::close(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status + " ")) << c.name;
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + c.body)) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }

  // Coding names are not case-sensitive, and empty list elements do not count.
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: , Chunked ,\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  EXPECT_THAT(ReadAnswer(fd), HasSubstr("\nbody=hi\n"));
  ::close(fd);
}

TEST(Server, HeadOverOneMebibyteIsAnswered431AndNotRead) {
  LiveServer s([](Request& req, Response& res) { res.body = std::to_string(req.headers.Get("Cookie").size()); });
  // Sends head, then filler until the server stops taking it (at most
  // 8 MiB), and reads what comes back meanwhile.
  auto exchange = [&](const std::string& head, const std::string& filler) {
    int fd = Dial(s.port);
    EXPECT_GE(fd, 0);
    std::jthread sender([&] {
      SendAll(fd, head);
      for (size_t sent = 0; !filler.empty() && sent < (size_t{8} << 20); sent += filler.size()) {
        if (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) <= 0) return;
      }
      ::shutdown(fd, SHUT_WR);
    });
    auto got = ReadFor(fd, 5000ms);
    sender.join();
    ::close(fd);
    return got;
  };

  const std::string line(64 * 1024, 'a');
  const std::string fields = [] {
    std::string out;
    for (int i = 0; i < 1000; ++i) out += fmt::format("X-{}: {}\r\n", i, i);
    return out;
  }();
  struct Case {
    std::string name, head, filler;
  };
  const Case refused[] = {
      {"endless header line", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: ", line},
      {"endless request line", "GET /", line},
      {"endless run of fields", "GET / HTTP/1.1\r\nHost: h\r\n", std::string(4096, 'X') + ": 1\r\n"},
      {"too many fields", "GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n", ""},
  };
  for (const Case& c : refused) {
    auto [answer, closed] = exchange(c.head, c.filler);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << c.name;
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nrequest header fields too large\n")) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }

  // Just under the limit, in 1000 fields, is served.
  const std::string cookie(1000 * 1024, 'c');
  auto [answer, closed] = exchange(
      "GET / HTTP/1.1\r\nHost: h\r\n" + fields.substr(0, fields.rfind("X-997:")) + "Cookie: " + cookie +
          "\r\nConnection: close\r\n\r\n",
      "");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + std::to_string(cookie.size())));
}

TEST(Server, BodyCapAnswers413ForLengthAndChunkedBodies) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  LiveServer s([](Request& req, Response& res) { res.body = std::to_string(req.body.size()); }, o);

  auto chunked = [](const std::string& body, size_t piece) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += piece) {
      std::string part = body.substr(i, piece);
      out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    std::string name, framing, body;
    std::string want_status, want_body;
  };
  const std::string at_cap(1000, 'a');
  const std::string over(1001, 'b');
  const Case cases[] = {
      {"length at cap", "Content-Length: 1000\r\n", at_cap, "200", "1000"},
      {"length over cap", "Content-Length: 1001\r\n", over, "413", "request body too large\n"},
      {"chunked at cap", "Transfer-Encoding: chunked\r\n", chunked(at_cap, 300), "200", "1000"},
      {"chunked over cap", "Transfer-Encoding: chunked\r\n", chunked(over, 300), "413",
       "request body too large\n"},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n", "400",
       "bad request body\n"},
  };
  for (const auto& c : cases) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /up HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n" + c.body);
    std::string answer = ReadAnswer(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.want_status)) << c.name;
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + c.want_body)) << c.name;
    if (c.want_status != "200") {
      // The unread rest of the body cannot be taken for another request.
      EXPECT_THAT(answer, HasSubstr("Connection: close")) << c.name;
      EXPECT_TRUE(ReadFor(fd, 2000ms).second) << c.name << ": connection left open";
    }
    ::close(fd);
  }
}

TEST(Server, KeepAliveCarriesSeveralRequestsAndIdleConnectionsEnd) {
  ServerOptions o;
  o.idle_timeout = 300ms;
  std::atomic<int> served{0};
  LiveServer s([&](Request&, Response& res) { res.body = std::to_string(++served); }, o);
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= 3; ++i) {
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(ReadAnswer(fd), HasSubstr("\r\n\r\n" + std::to_string(i)));
  }
  // Answers with a body go out without waiting for the peer's delayed ACK
  // (about 40 ms each otherwise).
  auto burst = std::chrono::steady_clock::now();
  for (int i = 4; i <= 13; ++i) {
    SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_THAT(ReadAnswer(fd), HasSubstr("\r\n\r\n" + std::to_string(i)));
  }
  EXPECT_LT(SecondsSince(burst), 0.3);

  auto start = std::chrono::steady_clock::now();
  auto [rest, closed] = ReadFor(fd, 3000ms);
  EXPECT_TRUE(closed);
  EXPECT_LT(SecondsSince(start), 2.0);
  ::close(fd);
}

TEST(Server, HeaderTimeoutCountsFromTheFirstByteNotPerRead) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  LiveServer s([](Request&, Response& res) { res.body = "late"; }, o);
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\n");
  auto start = std::chrono::steady_clock::now();
  // One header byte every 50 ms would keep a per-read time-out waiting for
  // ever.
  bool closed = false;
  std::string got;
  while (!closed && SecondsSince(start) < 3.0) {
    SendAll(fd, "X");
    auto [part, c] = ReadFor(fd, 50ms);
    got += part;
    closed = c;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_THAT(got, ::testing::Not(HasSubstr("late")));
  ::close(fd);
}

TEST(Server, ManyLongRequestsRunAtOnce) {
  // Handlers may block for minutes; they must not queue behind one another.
  constexpr int kRequests = 24;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  testing::Latch release;
  LiveServer s([&](Request&, Response& res) {
    {
      std::lock_guard g(mu);
      ++inside;
    }
    cv.notify_all();
    release.Wait(10s);
    res.body = "done";
  });
  std::vector<std::jthread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&] {
      auto r = Client().Get(Context::Background(), s.Url("/long"));
      if (r && r->body == "done") ++ok;
    });
  }
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return inside == kRequests; })) << inside;
  }
  release.Open();
  clients.clear();
  EXPECT_EQ(ok.load(), kRequests);
}

TEST(Server, ShutdownCancelsRequestContextsAndJoinsHandlers) {
  testing::Latch entered;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> returned{false};
  LiveServer s([&](Request& req, Response& res) {
    entered.Open();
    // A handler that blocks until its request ends.
    saw_cancel = !req.context.SleepFor(30s) && Is(req.context.Err().error(), ErrCanceled);
    std::this_thread::sleep_for(100ms);  // still running when Shutdown would like to return
    returned = true;
    res.body = "bye";
  });
  std::jthread client([&] { (void)Client().Get(Context::Background(), s.Url("/wait")); });
  ASSERT_TRUE(entered.Wait());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto start = std::chrono::steady_clock::now();
  Status st = s.server->Shutdown(ctx);
  EXPECT_TRUE(st.has_value()) << ErrText(st);
  EXPECT_TRUE(returned.load()) << "Shutdown returned before the handler";
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_LT(SecondsSince(start), 2.0);
  cancel();
}

TEST(Server, ShutdownIsNotHeldByAnIdleKeepAliveConnection) {
  // The default idle time-out; a browser keeps its connection open.
  LiveServer s([](Request&, Response& res) { res.body = "x"; });
  int idle = Dial(s.port);
  ASSERT_GE(idle, 0);
  SendAll(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(ReadAnswer(idle), StartsWith("HTTP/1.1 200"));
  int fresh = Dial(s.port);  // connected, nothing sent yet
  ASSERT_GE(fresh, 0);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto start = std::chrono::steady_clock::now();
  Status st = s.server->Shutdown(ctx);
  EXPECT_TRUE(st.has_value()) << ErrText(st);
  EXPECT_LT(SecondsSince(start), 0.5);
  EXPECT_TRUE(ReadFor(idle, 1000ms).second);
  EXPECT_TRUE(ReadFor(fresh, 1000ms).second);
  ::close(idle);
  ::close(fresh);
  cancel();

  // Nothing is accepted afterwards.
  EXPECT_LT(Dial(s.port), 0);
  EXPECT_FALSE(s.server->Serve(*ListenTCP("127.0.0.1", 0)).has_value());
}

TEST(Server, ShutdownBoundCutsARequestThatDoesNotFinish) {
  testing::Latch entered, never;
  std::atomic<bool> returned{false};
  LiveServer s([&](Request&, Response& res) {
    entered.Open();
    // Deaf to its context: only the bound of Shutdown ends the wait for it.
    never.Wait(1s);
    returned = true;
    res.body = "x";
  });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.Wait());

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  Status st = s.server->Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(returned.load()) << "Shutdown returned before the handler";
  EXPECT_LT(SecondsSince(start), 2.5);
  EXPECT_TRUE(ReadFor(fd, 1000ms).second);
  ::close(fd);
  cancel();
}

TEST(Server, ShutdownIsNotHeldByAHalfReceivedRequest) {
  std::atomic<int> handled{0};
  LiveServer s([&](Request& req, Response& res) {
    ++handled;
    res.body = req.path;
  });
  // Each connection carries a whole request, then the start of another in
  // the same write: once the first is answered, the server is reading the
  // second.
  const std::string first = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Half {
    std::string request;
    // A head is dropped; a request whose body was coming learns why.
    bool told;
  };
  const Half halves[] = {
      {"GET /sec", false},
      {"GET /second HTTP/1.1\r\nHost: x\r\n", false},
      {"POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true},
      {"POST /second HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true},
  };
  std::vector<int> fds;
  for (const auto& [half, told] : halves) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    SendAll(fd, first + half);
    ASSERT_THAT(ReadAnswer(fd), HasSubstr("\r\n\r\n/first")) << half;
  }

  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  auto start = std::chrono::steady_clock::now();
  Status st = s.server->Shutdown(ctx);
  EXPECT_TRUE(st.has_value()) << ErrText(st);
  EXPECT_LT(SecondsSince(start), 1.0);
  for (size_t i = 0; i < fds.size(); ++i) {
    const Half& h = halves[i];
    auto [rest, closed] = ReadFor(fds[i], 1000ms);
    EXPECT_TRUE(closed) << h.request;
    if (h.told) {
      EXPECT_THAT(rest, StartsWith("HTTP/1.1 503 ")) << h.request;
      EXPECT_THAT(rest, HasSubstr("\r\n\r\nserver shutting down\n")) << h.request;
    } else {
      EXPECT_EQ(rest, "") << h.request;
    }
    ::close(fds[i]);
  }
  EXPECT_EQ(handled.load(), static_cast<int>(fds.size()));
  cancel();
}

TEST(Server, ClientHangupCancelsTheRequestContext) {
  testing::Latch entered, canceled;
  LiveServer s([&](Request& req, Response& res) {
    entered.Open();
    if (!req.context.SleepFor(10s)) canceled.Open();
  });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  // A connection dropped for good (a reset): the end of input alone is a
  // half-close, after which the peer still waits for the answer.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  EXPECT_TRUE(canceled.Wait(3s));
}

// The body of a chunked answer, or none when it is not whole.
std::optional<std::string> Dechunk(std::string_view wire) {
  std::string body;
  for (;;) {
    size_t eol = wire.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    size_t size = std::stoul(std::string(wire.substr(0, eol)), nullptr, 16);
    wire.remove_prefix(eol + 2);
    if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return std::nullopt;
    if (size == 0) return body;
    body.append(wire.substr(0, size));
    wire.remove_prefix(size + 2);
  }
}

// Reads until the wire holds needle, the peer closes, or the bound passes.
std::string ReadUntil(int fd, std::string_view needle, std::chrono::seconds bound = 30s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[65536];
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A streamed body leaves while it is made: the peer holds its first piece
// before the rest is written. HTTP/1.1 peers get it in chunks and keep the
// connection; HTTP/1.0 peers get it as it is, ended by the close; HEAD
// sends the head alone.
TEST(Server, StreamedBodiesGoOutWhileTheyAreMade) {
  testing::Latch first_piece_arrived;
  std::atomic<int> made{0};
  const std::string big(70 * 1024, 'x');
  LiveServer s([&](Request& req, Response& res) {
    res.SetContentType("text/csv");
    res.stream = [&, wait = req.path == "/wait"](const Context&, BodyWriter& out) -> Status {
      ++made;
      QOR_RETURN_IF_ERROR(out.Write("alpha,"));
      QOR_RETURN_IF_ERROR(out.Write(big));
      if (wait && !first_piece_arrived.Wait(30s)) return Fail("the first piece never arrived");
      return out.Write(",omega");
    };
  });
  const std::string want = "alpha," + big + ",omega";
  {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string wire = ReadUntil(fd, std::string(60 * 1024, 'x'));
    ASSERT_NE(wire.find(std::string(60 * 1024, 'x')), std::string::npos)
        << "the first piece had not come after 30 s: " << wire.size() << " bytes";
    first_piece_arrived.Open();
    wire += ReadUntil(fd, "\r\n0\r\n\r\n");
    const size_t end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << wire.substr(0, 200);
    const std::string head = wire.substr(0, end + 4);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_THAT(head, ::testing::Not(HasSubstr("Content-Length")));
    EXPECT_EQ(Dechunk(std::string_view(wire).substr(end + 4)), want);
    // The connection goes on.
    SendAll(fd, "HEAD /once HTTP/1.1\r\nHost: x\r\n\r\n");
    auto [next, closed] = ReadFor(fd, 300ms);
    EXPECT_THAT(next, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(next, ::testing::EndsWith("\r\n\r\n"));
    EXPECT_FALSE(closed);
    ::close(fd);
  }
  EXPECT_EQ(made.load(), 1) << "HEAD made a body";
  {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /once HTTP/1.0\r\n\r\n");
    auto [wire, closed] = ReadFor(fd, 5000ms);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_THAT(wire, ::testing::Not(HasSubstr("Transfer-Encoding")));
    EXPECT_THAT(wire, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\n" + want));
  }
  // A client of our own reads it whole.
  Client c;
  auto r = c.Get(Context::Background(), s.Url("/once"));
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->body, want);
}

// A body whose maker gives up is cut short: no last chunk, and the
// connection ends, so the peer cannot take the part for the whole.
TEST(Server, AStreamedBodyThatFailsIsCutShort) {
  LiveServer s([](Request&, Response& res) {
    res.stream = [](const Context&, BodyWriter& out) -> Status {
      QOR_RETURN_IF_ERROR(out.Write(std::string(100 * 1024, 'y')));
      return Fail("the store went away");
    };
  });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [wire, closed] = ReadFor(fd, 5000ms);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_THAT(wire, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(wire, ::testing::Not(::testing::EndsWith("0\r\n\r\n")));
  Client c;
  EXPECT_FALSE(c.Get(Context::Background(), s.Url("/")).has_value());
}

// A peer that closes normally (a FIN) while a body streams to it is no
// hang-up until the next piece reaches it and its system resets the
// connection: the maker then fails to write, its context ends, and it
// stops, whatever it was still to make.
TEST(Server, APeerThatClosesStopsAStreamedBody) {
  testing::Latch stopped;
  std::atomic<int> pieces{0};
  LiveServer s([&](Request&, Response& res) {
    res.stream = [&](const Context& ctx, BodyWriter& out) -> Status {
      const std::string piece(16 * 1024, 'z');
      Status st;
      // A year's worth of pieces, unless the peer leaves.
      for (int i = 0; i < 1'000'000 && st && !ctx.Done(); ++i) {
        st = out.Write(piece);
        ++pieces;
      }
      stopped.Open();
      return st;
    };
  });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadUntil(fd, std::string(1024, 'z')).find(std::string(1024, 'z')), std::string::npos);
  ::shutdown(fd, SHUT_WR);  // the FIN first, as a client's close sends it
  ::close(fd);
  EXPECT_TRUE(stopped.Wait(30s)) << "the body went on for 30 s after the peer closed";
  EXPECT_LT(pieces.load(), 1'000'000);
}

TEST(Server, RequestFollowedByHalfCloseIsAnswered) {
  // The handler takes a moment, so the end of input arrives while it runs.
  LiveServer s([](Request& req, Response& res) {
    if (!req.context.SleepFor(20ms)) {
      res.status = 500;
      res.body = "context canceled";
      return;
    }
    res.body = "answered " + req.body;
  });
  struct Case {
    std::string request, want;
  };
  const Case cases[] = {
      {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n", "answered "},
      {"POST /ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "answered hi"},
  };
  for (int i = 0; i < 50; ++i) {
    for (const auto& [request, want] : cases) {
      int fd = Dial(s.port);
      ASSERT_GE(fd, 0);
      SendAll(fd, request);
      ::shutdown(fd, SHUT_WR);
      auto [answer, closed] = ReadFor(fd, 3000ms);
      ::close(fd);
      ASSERT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n")) << "try " << i << ": " << request;
      EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + want));
      EXPECT_TRUE(closed);
    }
  }
}

TEST(Server, HttpOneZeroAndConnectionTokensDecideKeepAlive) {
  ServerOptions o;
  o.idle_timeout = 10s;
  LiveServer s([](Request&, Response& res) { res.body = "hello"; }, o);
  struct Case {
    std::string request, connection;
    bool closed;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "Connection: close\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "Connection: keep-alive\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, CLOSE\r\n\r\n", "Connection: close\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\n\r\n", "", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n\r\n", "", false},
  };
  for (const Case& c : cases) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request);
    auto [answer, closed] = ReadFor(fd, 300ms);
    ::close(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n")) << c.request;
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nhello")) << c.request;
    if (c.connection.empty()) {
      EXPECT_THAT(answer, ::testing::Not(HasSubstr("Connection:"))) << c.request;
    } else {
      EXPECT_THAT(answer, HasSubstr(c.connection)) << c.request;
    }
    EXPECT_EQ(closed, c.closed) << c.request;
  }

  // HEAD tells the length and sends no body: the next answer on the
  // connection starts right after the head.
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto [answer, closed] = ReadFor(fd, 300ms);
  ::close(fd);
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=10\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=10\r\n\r\nhello");
}

// A browser or script sends its next request on a pooled connection a
// second or more after the last: the connection is still there, and the
// answer says how long it stays.
TEST(Server, KeptAliveConnectionOutlastsAClientsPauseAndSaysHowLong) {
  LiveServer s([](Request&, Response& res) { res.body = "ok"; });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    SendAll(fd, "POST /api/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    std::string answer = ReadAnswer(fd);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n")) << i;
    EXPECT_THAT(answer, HasSubstr("\r\nKeep-Alive: timeout=10\r\n")) << i;
    if (i == 0) {
      auto [more, closed] = ReadFor(fd, 1500ms);
      ASSERT_FALSE(closed) << "an idle connection is kept as long as it says";
    }
  }
  ::close(fd);
}

// Lets a request on only with "X-Token: ok", as the API's guard does.
bool TokenFilter(Request& req, Response& res) {
  if (req.headers.Get("X-Token") == "ok") return true;
  res.status = 401;
  res.SetContentType("text/plain");
  res.body = req.body.empty() && req.context.Err().has_value() ? "no token" : "body read or context dead";
  return false;
}

TEST(Server, HeadFilterAnswersBeforeAnyBodyByteAndContinueComesAfterIt) {
  ServerOptions o;
  o.head_filter = TokenFilter;
  std::atomic<int> handled{0};
  LiveServer s(
      [&](Request& req, Response& res) {
        ++handled;
        res.body = "got " + req.body;
      },
      o);
  struct Case {
    std::string name, head, body;
    // What comes before the body is sent, and the whole exchange.
    std::string first, answer_start, answer_end;
    bool closed;
  };
  const std::string put = "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n";
  const Case cases[] = {
      {"refused, body never sent", put + "\r\n", "", "HTTP/1.1 401 ", "HTTP/1.1 401 Unauthorized\r\n",
       "Connection: close\r\n\r\nno token", true},
      {"refused, expecting continue", put + "Expect: 100-continue\r\n\r\n", "", "HTTP/1.1 401 ",
       "HTTP/1.1 401 ", "\r\n\r\nno token", true},
      {"admitted, expecting continue", put + "X-Token: ok\r\nExpect: 100-Continue\r\n\r\n", "hi",
       "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
       "\r\n\r\ngot hi", false},
      {"admitted", put + "X-Token: ok\r\n\r\n", "hi", "", "HTTP/1.1 200 OK\r\n", "\r\n\r\ngot hi", false},
  };
  for (const Case& c : cases) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);
    auto [first, closed_early] = ReadFor(fd, 200ms);
    EXPECT_THAT(first, StartsWith(c.first)) << c.name;
    if (c.first.empty()) {
      EXPECT_EQ(first, "") << c.name;
    }
    SendAll(fd, c.body);
    auto [rest, closed] = ReadFor(fd, c.closed ? 3000ms : 300ms);
    ::close(fd);
    EXPECT_THAT(first + rest, StartsWith(c.answer_start)) << c.name;
    EXPECT_THAT(first + rest, ::testing::EndsWith(c.answer_end)) << c.name;
    EXPECT_EQ(closed_early || closed, c.closed) << c.name;
  }
  EXPECT_EQ(handled.load(), 2);
}

TEST(Server, AWholeBodyHasOneDeadline) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  LiveServer s([](Request& req, Response& res) { res.body = "late " + req.body; }, o);
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  // One byte every 50 ms would keep a time-out per read waiting for 50 s.
  bool closed = false;
  std::string got;
  while (!closed && SecondsSince(start) < 5.0) {
    SendAll(fd, "x");
    auto [part, c] = ReadFor(fd, 50ms);
    got += part;
    closed = c;
  }
  ::close(fd);
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nrequest body timed out\n"));
}

TEST(Server, TricklingConnectionsHoldNoWorkerFromAnAuthorisedRequest) {
  // Fewer workers than slow peers: each peer that held a worker would shut
  // out the authorised request for as long as it trickles.
  ServerOptions o;
  o.head_filter = TokenFilter;
  o.max_workers = 16;
  LiveServer s([](Request&, Response& res) { res.body = "status"; }, o);
  constexpr int kSlow = 130;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    // Half of them send a head a byte at a time, half a whole head without
    // the token and then a body a byte at a time.
    SendAll(fd, i % 2 == 0 ? "PUT /api/config HTTP/1.1\r\nHost: x\r\n"
                           : "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    slow.push_back(fd);
  }
  // Those without the token are refused at once, before their bodies.
  for (int i = 1; i < kSlow; i += 2) {
    ASSERT_THAT(ReadAnswer(slow[i]), StartsWith("HTTP/1.1 401 ")) << i;
  }
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(20ms);
    }
  });
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
    std::string answer = ReadAnswer(fd, 5s);
    worst = std::max(worst, SecondsSince(start));
    ::close(fd);
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nstatus")) << i;
  }
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  // Tens of microseconds when idle; the bound leaves room for a loaded
  // machine and the sanitizers.
  EXPECT_LT(worst, 1.0);
  RecordProperty("worst_ms", static_cast<int>(worst * 1000));
}

// While it lives no new thread can start: the default stack is set larger
// than any address space, so thread creation fails as it does when a
// process runs out of threads.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&old_);
    pthread_attr_t big;
    pthread_attr_init(&big);
    pthread_attr_setstacksize(&big, size_t{1} << 50);
    pthread_setattr_default_np(&big);
    pthread_attr_destroy(&big);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&old_);
    pthread_attr_destroy(&old_);
  }

 private:
  pthread_attr_t old_;
};

TEST(Server, ThreadsThatCannotStartFailTheirPartOnly) {
  testing::Latch entered, release;
  Server server([&](Request& req, Response& res) {
    if (req.path == "/hold") {
      entered.Open();
      release.Wait();
    }
    res.body = "ok";
  });

  // Serve reports it and the listener is closed.
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value()) << ErrText(l);
  int refused_port = l->Port();
  Status st;
  {
    NoNewThreads block;
    st = server.Serve(std::move(*l));
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(),
              StartsWith(fmt::format("http: serve 127.0.0.1:{}: start thread: ", refused_port)));
  EXPECT_LT(Dial(refused_port), 0);

  l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value()) << ErrText(l);
  int port = l->Port();
  ASSERT_TRUE(server.Serve(std::move(*l)).has_value());
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // No worker at all: the connection is closed unread.
  {
    NoNewThreads block;
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, get);
    auto [got, closed] = ReadFor(fd, 5000ms);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    ::close(fd);
  }

  // A busy worker: the connection waits for it.
  int busy = Dial(port);
  ASSERT_GE(busy, 0);
  SendAll(busy, "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(entered.Wait());
  int queued = -1;
  {
    NoNewThreads block;
    queued = Dial(port);
    ASSERT_GE(queued, 0);
    SendAll(queued, get);
    auto [got, closed] = ReadFor(queued, 300ms);
    EXPECT_FALSE(closed);
    EXPECT_EQ(got, "");
  }
  release.Open();
  EXPECT_THAT(ReadAnswer(busy), HasSubstr("\r\n\r\nok"));
  EXPECT_THAT(ReadAnswer(queued), HasSubstr("\r\n\r\nok"));
  ::close(busy);
  ::close(queued);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  auto start = std::chrono::steady_clock::now();
  st = server.Shutdown(ctx);
  EXPECT_TRUE(st.has_value()) << ErrText(st);
  EXPECT_LT(SecondsSince(start), 1.0);
  cancel();
}

size_t CountLines(const char* path) {
  std::string text;
  auto r = ReadFile(path);
  if (!r) return 0;
  return static_cast<size_t>(std::count(r->begin(), r->end(), '\n'));
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits, bounded, until the process is down to `threads` threads.
bool WaitForThreads(size_t threads) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() > threads) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A UI polling every few seconds finds no idle worker each time, so each
// request starts one that ends after its idle time. Each that ended is
// joined: the process's threads and mappings stay as they were after the
// first, and shutdown joins the last even when no thread can start.
TEST(Server, EndedWorkersAreJoinedSoSpacedRequestsLeaveNothingBehind) {
  ServerOptions o;
  o.worker_idle = 20ms;
  LiveServer s([](Request&, Response& res) { res.body = "status"; }, o);
  auto poll = [&] {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(ReadAnswer(fd), ::testing::EndsWith("\r\n\r\nstatus"));
    ::close(fd);
  };
  const size_t before_first = ThreadCount();
  poll();
  ASSERT_TRUE(WaitForThreads(before_first + 1));  // the hang-up watcher stays
  const size_t threads = ThreadCount();
  // One round more, so that the first worker's stack sits in the C
  // library's cache.
  poll();
  ASSERT_TRUE(WaitForThreads(threads));
  const size_t maps = CountLines("/proc/self/maps");
  constexpr int kPolls = 40;
  for (int i = 0; i < kPolls; ++i) {
    poll();
    ASSERT_TRUE(WaitForThreads(threads)) << i;
  }
  const size_t maps_after = CountLines("/proc/self/maps");
  // Each worker kept unjoined holds its stack and guard page: two mappings.
  EXPECT_LT(maps_after, maps + kPolls / 4) << maps << " mappings before, " << maps_after << " after";
  RecordProperty("maps_before", static_cast<int>(maps));
  RecordProperty("maps_after", static_cast<int>(maps_after));

  NoNewThreads block;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(s.server->Shutdown(ctx).has_value());
  cancel();
}

// Silent connections beyond the cap cost the oldest of them their place, so
// they cannot take every descriptor, and a whole request still gets in.
TEST(Server, ConnectionsWithoutAWholeHeadAreCappedOldestFirst) {
  ServerOptions o;
  o.max_pending_conns = 8;
  LiveServer s([](Request&, Response& res) { res.body = "status"; }, o);
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int i = 0; i < 12; ++i) {
    auto [got, closed] = ReadFor(silent[i], 5000ms);
    EXPECT_TRUE(closed) << i;
    EXPECT_EQ(got, "") << i;
  }
  for (int i = 12; i < 20; ++i) EXPECT_FALSE(ReadFor(silent[i], 0ms).second) << i;
  for (int round = 0; round < 3; ++round) {
    int fd = Dial(s.port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(ReadAnswer(fd), ::testing::EndsWith("\r\n\r\nstatus")) << round;
    ::close(fd);
  }
  for (int fd : silent) ::close(fd);
}

using TempDir = testutil::TempDir;

TEST(Server, UnixSocketIsPrivateReplacesStaleFilesAndServesTheClient) {
  TempDir dir;
  std::string path = dir.path() + "/control.sock";

  // A socket file left behind by a killed process.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
  }

  // The mode must not depend on the umask of the moment.
  mode_t old = ::umask(0);
  auto l = ListenUnix(path);
  ::umask(old);
  ASSERT_TRUE(l.has_value()) << ErrText(l);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(l->Port(), 0);
  EXPECT_TRUE(l->IsUnix());

  Server server([](Request& req, Response& res) {
    res.body = req.path + " from " + req.remote_addr + " host " + req.headers.Get("Host");
  });
  ASSERT_TRUE(server.Serve(std::move(*l)).has_value());

  ClientOptions co;
  co.unix_socket = path;
  auto r = Client(co).Get(Context::Background(), "http://localhost/api/status");
  ASSERT_TRUE(r.has_value()) << ErrText(r);
  EXPECT_EQ(r->body, "/api/status from @ host localhost");

  server.Close();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket file left after Close";
}

TEST(Server, UnixListenerRefusals) {
  TempDir dir;
  std::string file = dir.path() + "/not-a-socket";
  ASSERT_TRUE(WriteFile(file, "keep me", 0600).has_value());
  auto busy = ListenUnix(file);
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error().Message(), StartsWith("listen unix " + file + ": bind: "));
  EXPECT_EQ(*ReadFile(file), "keep me");

  std::string long_path = dir.path() + "/" + std::string(120, 'x') + ".sock";
  auto too_long = ListenUnix(long_path);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Message(),
            fmt::format("listen unix {}: socket path too long ({} bytes, at most 107)", long_path,
                        long_path.size()));
}

TEST(Server, TcpListenerAddressesAndErrors) {
  auto l = ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value()) << ErrText(l);
  EXPECT_GT(l->Port(), 0);
  EXPECT_EQ(l->Addr(), fmt::format("127.0.0.1:{}", l->Port()));

  auto taken = ListenTCP("127.0.0.1", l->Port());
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", l->Port()));

  auto v6 = ListenTCP("[::1]", 0);
  if (v6.has_value()) {
    EXPECT_EQ(v6->Addr(), fmt::format("[::1]:{}", v6->Port()));
  }
}

}  // namespace
}  // namespace qor::http

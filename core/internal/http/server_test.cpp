#include "internal/http/server.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.hpp"
#include "internal/http/client.hpp"
#include "internal/http/test_util.hpp"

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

TEST(Server, RoutesOwnTableIncludingMethodsCppHttplibWouldRefuse) {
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
  // cpp-httplib itself would answer 400 to a POST on a GET-only path and to
  // methods outside its tables; here they reach the fallback.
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
  // cpp-httplib slices any answer to a Range request on its own; a handler
  // that ignores Range must send its whole body.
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
  LiveServer s([](Request&, Response& res) { res.body = "x"; });
  int fd = Dial(s.port);
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");  // body never completes

  // Let the server start reading the request.
  std::this_thread::sleep_for(100ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  Status st = s.server->Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  EXPECT_LT(SecondsSince(start), 1.5);
  EXPECT_TRUE(ReadFor(fd, 1000ms).second);
  ::close(fd);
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
  ::close(fd);
  EXPECT_TRUE(canceled.Wait(3s));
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
  int queued = Dial(port);
  ASSERT_GE(queued, 0);
  {
    NoNewThreads block;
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

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qor-http-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

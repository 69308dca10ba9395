#include "internal/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/http/conn.hpp"
#include "internal/http/hangup_watcher.hpp"
#include "internal/http/poller.hpp"
#include "internal/http/request_reader.hpp"
#include "internal/http/response_writer.hpp"

namespace qor::http {

namespace {

constexpr int kKeepAliveMax = 1000;
// How long a worker waits for the next request on a kept-alive connection
// before handing it to the poller.
constexpr auto kAwaitNext = std::chrono::milliseconds(2);

std::string_view BodyRefusalText(int status) {
  switch (status) {
    case 408: return "request body timed out\n";
    case 413: return "request body too large\n";
    case 417: return "expectation failed\n";
    case 503: return "server shutting down\n";
    default: return "bad request body\n";
  }
}

// What becomes of a connection after a request.
enum class Outcome { kKeep, kClose, kLinger };

// The Expect field: 0 when there is none or it is 100-continue (*cont set),
// else 417. HTTP/1.0 peers know no Expect.
int CheckExpect(const RequestHead& head, const Headers& headers, bool* cont) {
  *cont = false;
  if (head.minor_version == 0 || !headers.Has("Expect")) return 0;
  if (headers.Values("Expect").size() != 1 || !EqualFoldAscii(headers.Get("Expect"), "100-continue")) {
    return 417;
  }
  *cont = true;
  return 0;
}

// The request a handler sees, from the head: fields as sent, of one name
// in the order they came, names sorted.
Request BuildRequest(RequestHead& head, const std::string& remote) {
  Request req;
  std::stable_sort(head.fields.begin(), head.fields.end(), [](const auto& a, const auto& b) {
    return AsciiLower(a.first) < AsciiLower(b.first);
  });
  for (auto& [name, value] : head.fields) req.headers.Add(std::move(name), std::move(value));
  head.fields.clear();
  req.method = std::move(head.method);
  req.target = std::move(head.target);
  TargetParts parts = SplitTarget(req.target);
  req.path = std::move(parts.path);
  req.query = std::move(parts.query);
  req.host = parts.host.empty() ? req.headers.Get("Host") : std::move(parts.host);
  req.remote_addr = remote;
  return req;
}

}  // namespace

// Every thread of a busy server allocating in an arena of its own kept a
// gigabyte resident after a burst of large bodies; two arenas keep the
// contention low enough for a local API. glibc fixes its arena limit when it
// first makes a second arena, so this must come before the threads do.
// Blocks from 128 KiB up (answers, screenshots, a connector's pages) are
// mapped and unmapped on their own: with the default sliding threshold, the
// first one freed raised it, later ones came from an arena, and an idle
// serve held their space.
void GiveBackMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void BoundMalloc() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  });
#endif
}

// Threading: mu guards every member below it; the poller and the watcher
// have their own locks and are never called with mu held, except
// Poller::Add, which takes only its own lock (order: mu, then the
// poller's). Connections move between the poller and the workers by
// unique_ptr; `active` lists the sockets of those in workers, so that a cut
// can reach them.
struct Server::Impl {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        poller(options, stopping.fd(), [this](std::unique_ptr<Conn> c) { Submit(std::move(c)); }) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    base = ctx;
    cancel_all = cancel;
  }

  using Threads = std::list<std::jthread>;

  void AcceptLoop(Listener listener);
  void Submit(std::unique_ptr<Conn> conn);
  void WorkerLoop(Threads::iterator self);
  Poller::Handover ServeConn(Conn& conn);
  void AwaitNext(Conn& conn);
  Outcome ServeRequest(Conn& conn);
  int ReadBody(Conn& conn, BodyReader& reader, std::string* body);
  Outcome HandleAndAnswer(Conn& conn, Request& req, Response& res, bool close, bool keep_alive, bool http10);
  Outcome Answer(Conn& conn, const Request& req, const Response& res, bool close, bool keep_alive);
  Outcome AnswerStreamed(Conn& conn, const Context& ctx, const Response& res, bool close, bool keep_alive,
                         bool http10);
  Outcome Refuse(Conn& conn, int status);
  Status StartPoller();
  void Begin();
  void Cut();
  void JoinAll();

  Handler handler;
  const ServerOptions options;
  Context base;
  CancelFunc cancel_all;
  Beacon stopping;
  HangupWatcher watcher;
  Poller poller;

  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  bool shut = false;
  bool cut = false;
  // Connections with a complete head, waiting for a worker.
  std::deque<std::unique_ptr<Conn>> queue;
  std::set<int> active;
  int workers = 0;
  int waiting = 0;
  int busy = 0;
  int acceptors = 0;
  bool poller_started = false;
  bool poller_running = false;
  // Every thread started and not yet joined. A worker that ends before
  // shutdown moves its own handle to `ended`, and whoever next finds it
  // there joins it: a worker ends after a few idle seconds, and one kept
  // until shutdown holds its stack mapped (a UI polling every 5 s made a
  // new one nearly every time, until the process ran out of mappings).
  Threads threads;
  Threads ended;
};

namespace {

// Joins the threads outside the server's lock; each has returned or is
// about to (it has let go of the lock for the last time).
void JoinEnded(std::list<std::jthread>& ended) {
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
  ended.clear();
}

}  // namespace

void Server::Impl::Submit(std::unique_ptr<Conn> conn) {
  Threads reap;
  Defer join_reaped([&reap] { JoinEnded(reap); });
  std::lock_guard g(mu);
  reap.swap(ended);
  if (shut) {
    // A whole head came and is not served: say why.
    std::string refusal = Refusal(503, BodyRefusalText(503));
    [[maybe_unused]] auto n = ::send(conn->fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  queue.push_back(std::move(conn));
  if (static_cast<int>(queue.size()) > waiting && workers < options.max_workers) {
    Threads::iterator slot = threads.end();
    try {
      // The worker takes mu before anything else, so its handle is in
      // place before it could move it.
      slot = threads.emplace(threads.end());
      *slot = std::jthread([this, slot] { WorkerLoop(slot); });
      ++workers;
    } catch (const std::exception&) {
      if (slot != threads.end()) threads.erase(slot);
      // No new thread: a running worker takes the connection when it is
      // free; with none at all nobody would, so it is closed unanswered.
      if (workers == 0) {
        queue.pop_back();
        return;
      }
    }
  }
  work_cv.notify_one();
}

void Server::Impl::WorkerLoop(Threads::iterator self) {
  std::unique_lock lk(mu);
  bool idle_end = false;
  for (;;) {
    ++waiting;
    bool woke = work_cv.wait_for(lk, options.worker_idle, [&] { return shut || !queue.empty(); });
    --waiting;
    if (shut) {
      for (auto& c : queue) {
        std::string refusal = Refusal(503, BodyRefusalText(503));
        [[maybe_unused]] auto n = ::send(c->fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      queue.clear();
      break;
    }
    if (!woke) {
      idle_end = true;
      break;
    }
    std::unique_ptr<Conn> conn = std::move(queue.front());
    queue.pop_front();
    int fd = conn->fd;
    active.insert(fd);
    ++busy;
    if (cut) ::shutdown(fd, SHUT_RDWR);
    lk.unlock();
    Poller::Handover next = ServeConn(*conn);
    lk.lock();
    active.erase(fd);
    --busy;
    // Handed over or closed only once a cut can no longer reach for its
    // socket number.
    if (next == Poller::Handover::kNew || shut) {
      conn.reset();
    } else {
      poller.Add(std::move(conn), next);
    }
  }
  --workers;
  bool trim = idle_end && busy == 0;
  // Once shutting down, JoinAll owns every handle (it may have taken the
  // list already); before that, this one waits in `ended` for the next
  // worker or request, and the one waiting there is joined here.
  Threads reap;
  if (!shut) {
    reap.swap(ended);
    ended.splice(ended.end(), threads, self);
  }
  done_cv.notify_all();
  lk.unlock();
  JoinEnded(reap);
  if (trim) GiveBackMemory();
}

// Serves requests on the connection while whole ones are at hand. Returns
// how to hand it to the poller; kNew means close it.
Poller::Handover Server::Impl::ServeConn(Conn& conn) {
  for (;;) {
    Outcome after = ServeRequest(conn);
    if (after == Outcome::kClose) return Poller::Handover::kNew;
    if (after == Outcome::kLinger) return Poller::Handover::kLinger;
    conn.parser.Reset();
    conn.Consume(conn.parser.Feed(conn.Buffered()));
    if (conn.parser.state() == HeadParser::State::kMore) AwaitNext(conn);
    switch (conn.parser.state()) {
      case HeadParser::State::kMore:
        return stopping.Fired() ? Poller::Handover::kNew : Poller::Handover::kIdle;
      case HeadParser::State::kFailed:
        conn.out = Refusal(conn.parser.status(), HeadRefusalText(conn.parser.status()));
        return Poller::Handover::kLinger;
      case HeadParser::State::kDone:
        if (stopping.Fired()) {
          Refuse(conn, 503);
          return Poller::Handover::kLinger;
        }
        break;
    }
  }
}

// Waits a moment for the peer's next request and feeds what comes to the
// parser: a client that sends its next request as soon as it has the
// answer keeps its worker (no trip through the poller), a quiet one is
// handed to the poller.
void Server::Impl::AwaitNext(Conn& conn) {
  if (WaitFd(conn.fd, POLLIN, stopping.fd(), After(kAwaitNext)) != WaitResult::kReady) return;
  char buf[16384];
  ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
  if (n <= 0) return;
  std::string_view data(buf, static_cast<size_t>(n));
  size_t used = conn.parser.Feed(data);
  conn.Keep(data.substr(used));
}

// One request whose head the connection's parser holds: head filter,
// 100-continue, body, handler, answer.
Outcome Server::Impl::ServeRequest(Conn& conn) {
  RequestHead& head = conn.parser.head();
  ++conn.served;
  int minor = head.minor_version;
  bool close = WantsClose(head) || conn.served >= kKeepAliveMax;
  bool keep_alive = minor == 0 && !close;
  Request req = BuildRequest(head, conn.remote);
  BodyFraming framing;
  if (int st = FramingOf(req.headers, &framing); st != 0) return Refuse(conn, st);
  bool cont = false;
  if (int st = CheckExpect(head, req.headers, &cont); st != 0) return Refuse(conn, st);
  // A body framed both ways may have been meant otherwise by whoever sent
  // it; the connection cannot be trusted for another request.
  close = close || framing.ambiguous;

  auto [ctx, cancel] = WithCancel(base);
  req.context = ctx;
  Response res;
  if (options.head_filter && !options.head_filter(req, res)) {
    cancel();
    Answer(conn, req, res, true, false);
    return Outcome::kLinger;
  }
  BodyReader reader(framing, options.max_body_bytes);
  if (framing.kind == BodyFraming::Kind::kLength && reader.state() == BodyReader::State::kMore) {
    req.body.reserve(static_cast<size_t>(framing.length));
  }
  if (cont && reader.state() == BodyReader::State::kMore &&
      !SendAll(conn.fd, "HTTP/1.1 100 Continue\r\n\r\n", {}, After(options.write_timeout))) {
    cancel();
    return Outcome::kClose;
  }
  int body_status = ReadBody(conn, reader, &req.body);
  bool unread = false;
  if (body_status == 413 && options.oversized_to_handler) {
    req.body.clear();
    req.body_too_large = true;
    body_status = 0;
    unread = true;
  }
  if (body_status != 0) {
    cancel();
    return Refuse(conn, body_status);
  }
  Outcome after = HandleAndAnswer(conn, req, res, close || unread || stopping.Fired(), keep_alive, minor == 0);
  cancel();
  // Bytes still unread behind a closing answer: drain, so the peer is not reset.
  if (after == Outcome::kClose && (unread || !conn.Buffered().empty())) return Outcome::kLinger;
  return after;
}

// Reads the body through the reader, all of it within one deadline. Returns
// 0 or the status to refuse with.
int Server::Impl::ReadBody(Conn& conn, BodyReader& reader, std::string* body) {
  SteadyTime deadline = After(options.read_header_timeout);
  conn.Consume(reader.Feed(conn.Buffered(), body));
  char buf[16384];
  while (reader.state() == BodyReader::State::kMore) {
    // Until a handler has the request nothing of it has been acted on, so a
    // shutdown ends the wait for the rest of it.
    switch (WaitFd(conn.fd, POLLIN, stopping.fd(), deadline)) {
      case WaitResult::kReady:
        break;
      case WaitResult::kStopped:
        return 503;
      case WaitResult::kTimedOut:
        return 408;
      case WaitResult::kFailed:
        return 400;
    }
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return 400;
    std::string_view data(buf, static_cast<size_t>(n));
    size_t used = reader.Feed(data, body);
    conn.Keep(data.substr(used));
  }
  return reader.state() == BodyReader::State::kDone ? 0 : reader.status();
}

// Runs the handler and sends its answer. From here on the request is a
// handler's, and shutting down waits for it; its context ends when the peer
// hangs up, until the answer has gone out (a streamed one included).
Outcome Server::Impl::HandleAndAnswer(Conn& conn, Request& req, Response& res, bool close, bool keep_alive,
                                      bool http10) {
  auto [ctx, cancel] = WithCancel(req.context);
  req.context = ctx;
  uint64_t watch = watcher.Add(conn.fd, cancel);
  // Out of the watcher before the connection is closed or handed on.
  Defer unwatch([&, cancel = cancel] {
    watcher.Remove(watch);
    cancel();
  });
  try {
    handler(req, res);
  } catch (const std::exception&) {
    res = Response{};
    res.status = 500;
    res.SetContentType("text/plain; charset=utf-8");
    res.body = "internal server error\n";
  }
  if (res.stream && req.method != "HEAD" && StatusAllowsBody(res.status)) {
    return AnswerStreamed(conn, ctx, res, close, keep_alive, http10);
  }
  return Answer(conn, req, res, close, keep_alive);
}

namespace {

// The body of a streamed answer on its way out: the answer's head goes with
// the first bytes, each piece of kPiece bytes as a chunk of its own (or as
// it is, for an HTTP/1.0 peer), and Finish sends what is left and the last
// chunk. The first failure to send sticks.
class StreamOut final : public BodyWriter {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  StreamOut(int fd, Duration write_timeout, bool chunked, std::string head)
      : fd_(fd), write_timeout_(write_timeout), chunked_(chunked), head_(std::move(head)) {
    buf_.reserve(kPiece + kChunkEnd.size());
  }

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (failed_) return Fail("http: the peer is gone or takes nothing");
      const size_t n = std::min(data.size(), kPiece - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kPiece) Send();
    }
    return failed_ ? Fail("http: the peer is gone or takes nothing") : OK();
  }

  Status Finish() {
    if (!buf_.empty()) Send();
    if (!failed_ && (chunked_ || !head_.empty())) {
      std::string last = std::move(head_);
      if (chunked_) last += kLastChunk;
      failed_ = !SendAll(fd_, last, {}, After(write_timeout_));
    }
    return failed_ ? Fail("http: the peer is gone or takes nothing") : OK();
  }

 private:
  void Send() {
    if (failed_) return;
    std::string prefix = std::move(head_);
    head_.clear();
    if (chunked_) {
      prefix += ChunkHead(buf_.size());
      buf_ += kChunkEnd;
    }
    failed_ = !SendAll(fd_, prefix, buf_, After(write_timeout_));
    buf_.clear();
  }

  int fd_;
  Duration write_timeout_;
  bool chunked_;
  std::string head_;  // not yet sent
  std::string buf_;
  bool failed_ = false;
};

}  // namespace

// A body made while it is sent. One that fails (its maker gave up, the peer
// went away) ends the connection without its last chunk, so the peer knows
// the answer is incomplete.
Outcome Server::Impl::AnswerStreamed(Conn& conn, const Context& ctx, const Response& res, bool close,
                                     bool keep_alive, bool http10) {
  AnswerFraming framing;
  framing.chunked = !http10;
  framing.until_close = http10;
  framing.close = close || http10;
  framing.keep_alive = keep_alive && !framing.close;
  framing.idle_seconds =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count());
  StreamOut out(conn.fd, options.write_timeout, !http10, AnswerHead(res.status, res.headers, framing));
  Status made;
  try {
    made = res.stream(ctx, out);
  } catch (const std::exception& e) {
    made = Fail(Errorf("http: the body failed: {}", e.what()));
  }
  if (made) made = out.Finish();
  if (!made) return Outcome::kClose;
  return framing.close ? Outcome::kClose : Outcome::kKeep;
}

Outcome Server::Impl::Answer(Conn& conn, const Request& req, const Response& res, bool close,
                           bool keep_alive) {
  AnswerFraming framing;
  framing.body_bytes = res.body.size();
  framing.close = close;
  framing.keep_alive = keep_alive && !close;
  framing.idle_seconds =
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count());
  std::string head = AnswerHead(res.status, res.headers, framing);
  std::string_view body = res.body;
  if (req.method == "HEAD" || !StatusAllowsBody(res.status)) body = {};
  if (!SendAll(conn.fd, head, body, After(options.write_timeout))) return Outcome::kClose;
  return close ? Outcome::kClose : Outcome::kKeep;
}

// Answers a request refused here; the rest of it is not read, so the
// connection ends with the answer.
Outcome Server::Impl::Refuse(Conn& conn, int status) {
  std::string refusal = Refusal(status, BodyRefusalText(status));
  SendAll(conn.fd, refusal, {}, After(options.write_timeout));
  return Outcome::kLinger;
}

void Server::Impl::AcceptLoop(Listener listener) {
  int lfd = listener.fd();
  pollfd p[2] = {{lfd, POLLIN, 0}, {stopping.fd(), POLLIN, 0}};
  std::optional<Error> failed;
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = SysError("accept " + listener.Addr(), errno);
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents & (POLLERR | POLLNVAL)) {
      failed = Error("accept " + listener.Addr() + ": the listening socket failed");
      break;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give running connections a moment to end.
        pollfd s{stopping.fd(), POLLIN, 0};
        ::poll(&s, 1, 100);
      }
      continue;
    }
    auto conn = std::make_unique<Conn>(fd);
    if (!listener.IsUnix()) {
      // Small answers go out at once rather than waiting for the peer's
      // delayed ACK (40 ms a request).
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int port = 0;
      conn->remote = FormatSockAddr(peer, &port);
    }
    poller.Add(std::move(conn), Poller::Handover::kNew);
  }
  listener.Close();
  if (failed && options.on_error) options.on_error(*failed);
  std::lock_guard g(mu);
  --acceptors;
  done_cv.notify_all();
}

// Called with mu held.
Status Server::Impl::StartPoller() {
  if (poller_started) return OK();
  try {
    threads.emplace_back([this] {
      poller.Run();
      std::lock_guard g(mu);
      poller_running = false;
      done_cv.notify_all();
    });
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  poller_started = true;
  poller_running = true;
  return OK();
}

void Server::Impl::Begin() {
  {
    std::lock_guard g(mu);
    shut = true;
  }
  stopping.Fire();
  cancel_all();
  work_cv.notify_all();
}

void Server::Impl::Cut() {
  std::lock_guard g(mu);
  cut = true;
  for (int fd : active) ::shutdown(fd, SHUT_RDWR);
}

// Called after Begin: no worker moves its handle any more.
void Server::Impl::JoinAll() {
  for (;;) {
    Threads batch;
    {
      std::lock_guard g(mu);
      if (threads.empty() && ended.empty()) return;
      batch.swap(threads);
      batch.splice(batch.end(), ended);
    }
    JoinEnded(batch);
  }
}

Server::Server(Handler handler, ServerOptions options) {
  BoundMalloc();
  impl_ = std::make_unique<Impl>(std::move(handler), std::move(options));
}

Server::~Server() { Close(); }

Status Server::Serve(Listener listener) {
  if (!listener.valid()) return Fail(Error("http: serve on a closed listener"));
  std::lock_guard g(impl_->mu);
  if (impl_->shut) return Fail(Error("http: Server closed"));
  std::string addr = listener.Addr();
  if (Status st = impl_->StartPoller(); !st) {
    return Fail(Errorf("http: serve {}: start thread: {}", addr, st.error().Message()));
  }
  try {
    // On failure the listener dies with the lambda, which closes it.
    impl_->threads.emplace_back(
        [impl = impl_.get(), l = std::move(listener)]() mutable { impl->AcceptLoop(std::move(l)); });
  } catch (const std::exception& e) {
    return Fail(Errorf("http: serve {}: start thread: {}", addr, e.what()));
  }
  ++impl_->acceptors;
  return OK();
}

Status Server::Shutdown(const Context& ctx) {
  impl_->Begin();
  bool done;
  {
    std::unique_lock lk(impl_->mu);
    done = WaitUntil(ctx, lk, impl_->done_cv, std::nullopt, [&] {
      return impl_->workers == 0 && impl_->acceptors == 0 && !impl_->poller_running;
    });
  }
  if (!done) impl_->Cut();
  impl_->JoinAll();
  if (done) return OK();
  Status err = ctx.Err();
  if (!err) return err;
  return OK();
}

void Server::Close() {
  impl_->Begin();
  impl_->Cut();
  impl_->JoinAll();
}

}  // namespace qor::http

/*
 * Runs a clickhouse-server process for tests, and an HTTP layer that stands between a test and
 * such a server. Start writes a config that listens only on HTTP at a free loopback port, along
 * with a single user, and launches the binary. It waits on its stderr for the ready line and then
 * keeps draining that stream on a thread until the process exits; the destructor sends SIGTERM and
 * joins that thread. Layer logs every request and lets an optional fault answer it. Otherwise it
 * rewrites the statement and forwards it with the credential headers.
 */
#include "testing/clickhouse/clickhouse_server.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/http/listener.hpp"

namespace qor::chtest {

namespace {

// The text that Start waits for in the server's stderr.
constexpr std::string_view kReady = "Ready for connections.";

// Only HTTP is listened on (no tcp_port): the tests need nothing else.
std::string ConfigXML(const std::string& dir, int port) {
  // Placeholder {0} is the server's folder and {1} its HTTP port.
  return fmt::format(R"(<?xml version="1.0"?>
<yandex>
    <logger><level>information</level><console>1</console></logger>
    <listen_host>127.0.0.1</listen_host>
    <http_port>{1}</http_port>
    <path>{0}/data/</path>
    <tmp_path>{0}/tmp/</tmp_path>
    <user_files_path>{0}/user_files/</user_files_path>
    <format_schema_path>{0}/format_schemas/</format_schema_path>
    <users_config>{0}/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <mark_cache_size>5368709120</mark_cache_size>
    <max_concurrent_queries>50</max_concurrent_queries>
    <timezone>UTC</timezone>
</yandex>
)",
                     dir, port);
}

// Defines one user, named o.User with o.Password, accepted only from 127.0.0.1.
std::string UsersXML(const Options& o) {
  return fmt::format(R"(<?xml version="1.0"?>
<yandex>
    <profiles><default></default></profiles>
    <users>
        <{0}>
            <password>{1}</password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </{0}>
    </users>
    <quotas><default></default></quotas>
</yandex>
)",
                     o.User, o.Password);
}

Result<int> FreePort() {
  // Binding port 0 lets the system pick a port; the listener is closed so the server can bind that
  // port itself.
  QOR_ASSIGN_OR_RETURN(http::Listener l, http::ListenTCP("127.0.0.1", 0));
  int port = l.Port();
  l.Close();
  return port;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  // The binary is checked up front so that a missing install yields a clear error before any files
  // are written.
  if (!FileExists(kServerBinary)) return Fail(Errorf("{} is not installed", kServerBinary));
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  QOR_ASSIGN_OR_RETURN(s->port_, FreePort());
  const std::string& dir = s->dir_.path();
  QOR_RETURN_IF_ERROR(WriteFile(dir + "/config.xml", ConfigXML(dir, s->port_), 0600));
  // users.xml holds the password, hence the mode 0600.
  QOR_RETURN_IF_ERROR(WriteFile(dir + "/users.xml", UsersXML(s->options_), 0600));

  childproc::Command cmd{
      .path = kServerBinary, .args = {"--config-file=" + dir + "/config.xml"}, .dir = dir};
  // Only stderr is piped, because that is where Start looks for the ready line.
  QOR_ASSIGN_OR_RETURN(s->proc_,
                       childproc::Start(cmd, childproc::Stdio::Null(), childproc::Stdio::Null(),
                                        childproc::Stdio::Pipe()));
  int err_fd = s->proc_->StderrFd();
  auto lines = std::make_shared<childproc::LineReader>(err_fd);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  std::string last;
  bool ready = false;
  while (!ready) {
    auto line = lines->Next(ctx);
    // A read error, which includes the 60-second timeout, or the end of the pipe stops the wait.
    if (!line || !*line) break;
    ready = (*line)->find(kReady) != std::string::npos;
    // last keeps the first line of output and is replaced by each later line holding "<Error>", so
    // the failure message shows the latest error line if there is one.
    if ((*line)->find("<Error>") != std::string::npos || last.empty()) last = **line;
  }
  cancel();
  if (!ready) {
    (void)s->proc_->Kill();
    s->proc_->Wait(Context::Background());
    return Fail(Errorf("clickhouse-server did not start: {}", last.empty() ? "no output" : last));
  }
  // Reading on keeps the server from blocking on a full stderr pipe. The thread shares the reader
  // through the shared_ptr, so the reader outlives Start.
  s->drain_ = std::jthread([lines] {
    while (true) {
      auto line = lines->Next(Context::Background());
      if (!line || !*line) return;
    }
  });
  return s;
}

Server::~Server() {
  if (proc_) {
    (void)proc_->Signal(SIGTERM);
    // Wait kills it when the grace runs out.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
    proc_->Wait(ctx);
    cancel();
  }
  // The pipe reached its end with the server; the drain thread has returned
  // or returns now.
  if (drain_.joinable()) drain_.join();
}

std::string Server::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

Result<std::string> Server::Query(const std::string& sql) const {
  // Credentials travel as ClickHouse's user and key headers.
  http::Headers h{{"X-ClickHouse-User", options_.User}, {"X-ClickHouse-Key", options_.Password}};
  // A client of its own each time: a connection kept alive would hold up
  // the server's stop.
  http::Client client;
  QOR_ASSIGN_OR_RETURN(http::Response res,
                       client.Post(Context::Background(), URL() + "/", sql, "text/plain", h));
  // A non-200 answer becomes an error that carries the trimmed body.
  if (res.status != 200)
    return Fail(Errorf("ClickHouse answered {}: {}", res.status, TrimSpace(res.body)));
  return res.body;
}

Layer::Layer(std::string upstream) : upstream_(std::move(upstream)) {
  auto listener = http::ListenTCP("127.0.0.1", 0);
  // A constructor cannot return an error, so setup failures abort the test process.
  if (!listener) {
    fmt::print(stderr, "layer: {}\n", listener.error().Message());
    std::abort();
  }
  port_ = listener->Port();
  server_ = std::make_unique<http::Server>(
      [this](http::Request& req, http::Response& res) { Handle(req, res); });
  if (auto st = server_->Serve(std::move(*listener)); !st) {
    fmt::print(stderr, "layer: {}\n", st.error().Message());
    std::abort();
  }
}

Layer::~Layer() { server_->Close(); }

std::string Layer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Layer::SetFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

std::vector<LoggedRequest> Layer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Layer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Returns false if fewer than n requests are logged when the timeout ends. ClearRequests lowers
// the count.
bool Layer::WaitForRequests(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void Layer::Handle(http::Request& req, http::Response& res) {
  LoggedRequest logged{req.method, req.path, req.query, req.headers, req.body};
  size_t index;
  Fault fault;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(logged);
    // seen_ is never reset, so index counts every request since construction, including any made
    // before a ClearRequests.
    index = seen_++;
    fault = fault_;
  }
  cv_.notify_all();
  // The fault is copied under the lock, so a concurrent SetFault cannot change it mid-call. A true
  // result means the fault wrote the response and nothing is forwarded.
  if (fault && fault(index, logged, res)) return;

  // What 18.16 needs of our statements: DateTime for DateTime64 (milliseconds
  // are dropped on the way in) and LowCardinality allowed.
  std::string body = req.body;
  for (size_t at = body.find("DateTime64(3, 'UTC')"); at != std::string::npos;
       at = body.find("DateTime64(3, 'UTC')", at)) {
    // 20 is the length of "DateTime64(3, 'UTC')". The replacement does not contain that text, so
    // resuming the search at the same position ends.
    body.replace(at, 20, "DateTime('UTC')");
  }
  size_t q = req.target.find('?');
  std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  // For example, a target "/?query=x" becomes upstream +
  // "/?query=x&allow_experimental_low_cardinality_type=1", while no query gives
  // "/?allow_experimental_low_cardinality_type=1".
  std::string url = upstream_ + "/?" + (query.empty() ? "" : query + "&") +
                    "allow_experimental_low_cardinality_type=1";
  http::ClientRequest up{.method = req.method, .url = url, .body = std::move(body)};
  for (const char* name : {"X-ClickHouse-User", "X-ClickHouse-Key"}) {
    if (req.headers.Has(name)) up.headers.Set(name, req.headers.Get(name));
  }
  auto answer = client_.Do(req.context, up);
  // A failure to reach the upstream is answered with 502 and the error text.
  if (!answer) {
    res.status = 502;
    res.body = answer.error().Message();
    return;
  }
  // Only the status and the body are copied back; the upstream's headers are not passed on.
  res.status = answer->status;
  res.body = answer->body;
}

}  // namespace qor::chtest

// A private ClickHouse server for tests, and a layer in front of it that
// records every request, can answer in the server's place, and adapts our
// statements to the server Debian ships (18.16), which predates
// DateTime64 and takes LowCardinality only as an experimental type. The
// adaptation lives here, in the tests, never in the product.
//
//   auto server = chtest::Server::Start({.User = "qor", .Password = "pw"});
//   chtest::Layer layer((*server)->URL());
//   ... export to layer.URL() ...
//   layer.Requests();  (*server)->Query("SELECT count() FROM qor.observations FINAL");
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/http/client.hpp"
#include "internal/http/http.hpp"
#include "internal/http/server.hpp"
#include "testing/temp_dir.hpp"

namespace qor::chtest {

// Where Debian installs the server.
inline constexpr const char* kServerBinary = "/usr/sbin/clickhouse-server";

struct Options {
  std::string User = "qor";
  std::string Password;
};

// clickhouse-server as this user, with its configuration, data and
// temporary files in a folder of its own, listening for HTTP only on a free
// loopback port. Stopped by its pid (SIGTERM, then killed) when the object
// goes.
class Server {
 public:
  // Starts it and waits up to 60 s for "Ready for connections.".
  static Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Runs one statement as the configured user; the answer body on 200.
  Result<std::string> Query(const std::string& sql) const;

 private:
  Server() = default;
  testutil::TempDir dir_{"qor-clickhouse"};
  Options options_;
  std::unique_ptr<childproc::Process> proc_;
  std::jthread drain_;  // keeps reading the server's log so it never blocks on it
  int port_ = 0;
};

// One request as the layer received it.
struct LoggedRequest {
  std::string Method;
  std::string Path;
  http::Query Query;
  http::Headers Headers;
  std::string Body;
};

// A loopback HTTP server in front of a ClickHouse server (or of nothing,
// when every request is answered by the fault function).
class Layer {
 public:
  // Given the index of a request (0 for the first) and the request, fills
  // res and returns true to answer in the server's place; may block.
  using Fault = std::function<bool(size_t index, const LoggedRequest& req, http::Response& res)>;

  explicit Layer(std::string upstream);
  ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  void SetFault(Fault fault);
  std::vector<LoggedRequest> Requests() const;
  // Waits up to timeout for at least n requests; false when they did not come.
  bool WaitForRequests(size_t n, Duration timeout) const;
  void ClearRequests();

 private:
  void Handle(http::Request& req, http::Response& res);

  std::string upstream_;
  http::Client client_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<LoggedRequest> requests_;
  size_t seen_ = 0;  // requests ever received, also across ClearRequests
  Fault fault_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace qor::chtest

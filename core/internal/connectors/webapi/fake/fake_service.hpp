// A web service's API played by a script, on our own HTTP server on
// 127.0.0.1 port 0: each route answers through a function of the request
// (status, headers, body, an optional delay), and every request is logged.
//
//   auto fake = webapifake::FakeService::Start();
//   fake->Handle("GET", "/user", [](const webapifake::Logged&) {
//     return webapifake::Reply{.Body = R"({"login":"octo"})"};
//   });
//   ... fake->URL() ... fake->Requests() ...
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/http/http.hpp"
#include "internal/http/server.hpp"

namespace qor::webapifake {

// One request as it came.
struct Logged {
  std::string Method;
  std::string Target;  // as sent, with the query
  std::string Path;    // decoded, without the query
  http::Query Query;
  http::Headers Headers;
  std::string Body;
};

struct Reply {
  int Status = 200;
  http::Headers Headers;
  std::string Body;
  // Waited before the answer (cut short when the client goes away).
  Duration Delay{};
};

using Script = std::function<Reply(const Logged& req)>;

// Thread-safe: routes may be set and the log read while requests run.
class FakeService {
 public:
  static Result<std::unique_ptr<FakeService>> Start();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Routes method and exact decoded path to the script; a later call for the
  // same route replaces it. Unrouted requests get 404 {"message":"Not Found"}.
  void Handle(std::string method, std::string path, Script script);
  // Answers the replies in order; the last one repeats.
  void Replies(std::string method, std::string path, std::vector<Reply> replies);

  // "http://127.0.0.1:<port>" followed by base_path.
  std::string URL(std::string_view base_path = "") const;
  int Port() const { return port_; }
  std::vector<Logged> Requests() const;
  // The logged requests of one path.
  std::vector<Logged> RequestsTo(std::string_view path) const;

 private:
  FakeService() = default;
  void Serve(http::Request& req, http::Response& res);

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::pair<std::string, std::string>, Script> routes_;
  std::vector<Logged> log_;

  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

}  // namespace qor::webapifake

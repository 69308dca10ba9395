// Request and response types shared by the HTTP server and client, and the
// route table. No third-party HTTP type appears here, so including this header
// costs nothing beyond the standard library and base.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace qor::http {

// Header fields in the order they were added; names compare ASCII
// case-insensitively, as HTTP says.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Appends a field, keeping any earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Query parameters, decoded; values of one key keep their order in the URL.
using Query = std::multimap<std::string, std::string>;

// One request as a handler sees it.
struct Request {
  std::string method;
  // The request target exactly as sent ("/api/day?date=2024-01-02", or an
  // absolute URL when the client sent one).
  std::string target;
  // The path of the target, percent-decoded, without the query (for an
  // absolute target, without its scheme and host too).
  std::string path;
  // The host the request names: the host of an absolute target, else the
  // Host header; as sent, port included.
  std::string host;
  Query query;
  // Fields of one name keep the order they came in; fields of different
  // names come sorted by name. Values are as sent (nothing decoded), less
  // the spaces and tabs around them.
  Headers headers;
  std::string body;
  // The body was longer than the server's cap and was not read (only with
  // ServerOptions::oversized_to_handler); body is then empty.
  bool body_too_large = false;
  // "ip:port" of the peer for TCP ("[::1]:5000" for IPv6); "@" on a unix socket.
  std::string remote_addr;
  // Ends when the client goes away, when the handler returns, and when the
  // server shuts down.
  Context context;
  // Values of "{name}" segments of the route that matched.
  std::map<std::string, std::string, std::less<>> path_values;

  // The first value of a query parameter, or "".
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::string PathValue(std::string_view name) const;
};

// Where a streamed answer's body goes (see Response::stream). Write hands
// the bytes on to the peer, buffered; it fails once the peer is gone or
// takes nothing for the server's write time-out, and every later Write then
// fails too.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Makes a streamed body: called with the request's context and the writer.
// Returning an error cuts the answer short, so the peer sees it incomplete
// rather than a shorter whole.
using BodyStream = std::function<Status(const Context& ctx, BodyWriter& out)>;

// An answer: what a handler fills in, and what the client hands back.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Server only: when set, the body is not `body` but what this writes,
  // sent while it is being made, after the handler has returned and its
  // status and fields have gone out (chunked to HTTP/1.1 peers; to HTTP/1.0
  // peers until the connection closes). It runs on the request's thread,
  // and the request's context still ends when the peer hangs up. For
  // answers too large to hold whole; HEAD and bodiless statuses skip it.
  BodyStream stream;
  // The final URL after redirects (client only).
  std::string url;

  void SetContentType(std::string_view content_type) {
    headers.Set("Content-Type", std::string(content_type));
  }
  std::string ContentType() const { return headers.Get("Content-Type"); }
};

using Handler = std::function<void(Request&, Response&)>;

// Routes by method and path. Paths match segment by segment; a segment
// written "{name}" matches any one non-empty segment and is handed to the
// handler as a path value. A trailing slash makes another path. A route for
// GET also answers HEAD. Anything unmatched, including a known path with
// another method, goes to the fallback (a plain 404 when none is set).
class Router {
 public:
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  void Fallback(Handler handler);

  void Serve(Request& req, Response& res) const;
  // A handler that routes through this table; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool has_params = false;
    Handler handler;
  };
  const Route* Find(std::string_view method, const std::vector<std::string_view>& segments,
                    std::map<std::string, std::string, std::less<>>* values) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

// The plain 404 answer: "404 page not found" and a line feed, text/plain.
void NotFound(Request& req, Response& res);

}  // namespace qor::http

// HTTP client over libcurl: every request under a Context that aborts it at
// once, time-outs, a cap on the answer, streaming, unix-socket dialing and
// proxy settings from the environment (never for loopback hosts). libcurl is
// loaded by the first request (curl_api.hpp), not by making a client; when it
// cannot be loaded every request fails with the loader's reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/http/http.hpp"

namespace qor::http {

// The answer was longer than the client's cap.
inline const Error ErrBodyTooLarge = Error::Sentinel("response body too large");
// The client's or the request's own time-out ran out (also Is
// ErrDeadlineExceeded).
inline const Error ErrTimeout = Error::Sentinel("request timed out");
// The server's name did not resolve (this machine may be offline, or the
// name is wrong). Also Is ErrNoConnection.
inline const Error ErrCannotResolve = Error::Sentinel("the server's name does not resolve");
// Nothing answered at the server's address (no server listens there). Also
// Is ErrNoConnection.
inline const Error ErrCannotConnect = Error::Sentinel("no server answers at this address");
// No connection to the server could be made: its name did not resolve, it
// refused, or the time ran out before it answered the connect. A server
// that accepted and then failed (closed mid-answer, stalled) is not this.
inline const Error ErrNoConnection = Error::Sentinel("no connection could be made");

// Why a request reached no server, or none that answered in time, in the
// terms a user acts on: Kind is "cannot_resolve" (the name does not
// resolve), "cannot_connect" (nothing answers at the address),
// "no_connection" (none could be made otherwise: a proxy, the connect's
// time) or "timeout" (connected, but no answer in time); Host is the host
// (and port when written) of the URL asked for. Carried by the client's
// errors; read it with ReasonOf.
struct Reason {
  std::string Kind;
  std::string Host;

  bool operator==(const Reason&) const = default;
};

// The reason err (or an error it wraps) came from this client with; none
// for every other failure, an answer with an error status among them.
std::optional<Reason> ReasonOf(const Error& err);

struct ClientOptions {
  // The whole exchange, answer body included; zero = none (only the
  // context bounds it).
  Duration timeout{};
  // Connecting, TLS handshake included; zero = libcurl's default.
  Duration connect_timeout{};
  // From sending the request to the answer's status line; zero = none.
  Duration response_header_timeout{};
  // A stalled transfer fails once fewer than low_speed_bytes a second have
  // moved for low_speed_time (whole seconds, at least one); zero = never.
  long low_speed_bytes = 0;
  Duration low_speed_time{};
  // Dial this unix-domain socket for every request; the URL then gives only
  // the path and the Host header. No proxy is used.
  std::string unix_socket;
  // Longest answer body kept; zero = no cap. Beyond it the request fails with
  // ErrBodyTooLarge, or, with truncate_response, the body is cut there and
  // the rest dropped without an error.
  size_t max_response_bytes = 0;
  bool truncate_response = false;
  // Redirects are not followed unless asked; then only to http and https,
  // never from https to http, and credentials stay with the first host.
  bool follow_redirects = false;
  int max_redirects = 10;
  // Sent with every request (a request's own header of the same name wins).
  Headers headers;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Replaces the client's time-out for this request (zero = none).
  std::optional<Duration> timeout;
  // Replace the client's cap on the answer body and what reaching it means
  // (see ClientOptions) for this request.
  std::optional<size_t> max_response_bytes;
  std::optional<bool> truncate_response;
  // Further headers that carry credentials: like Authorization and Cookie,
  // they are dropped when a redirect leads to another host.
  std::vector<std::string> auth_headers;
  // Streaming: when on_body is set the body goes to it chunk by chunk and the
  // Response's body stays empty. on_head runs once, after the final answer's
  // headers and before its first chunk. An error from either aborts the
  // transfer and is returned as is.
  std::function<Status(const Response& head)> on_head;
  std::function<Status(std::string_view chunk)> on_body;
};

// Threads. Do, Get and Post may be called from any thread, by several at
// once, on one client or its copies; the client starts no thread. Each
// transfer runs on the calling thread with libcurl handles of its own, taken
// from a pool shared by the client and its copies (Pool::mu guards the idle
// handles, and is never held during a transfer). on_head and on_body run on
// the calling thread, inside Do, with no lock of the client's held. The
// context's end wakes a transfer and Do returns soon after.
//
// Lifetime. Copies share the pool, which lives until the last of them; a
// client holds no pointer into its caller, and callbacks given in a request
// are used only until Do returns.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);

  // Any status is a success here; failures are transport errors, time-outs,
  // cancellation and the cap. Errors read `Get "http://…": <reason>`.
  Result<Response> Do(const Context& ctx, const ClientRequest& req) const;
  Result<Response> Get(const Context& ctx, const std::string& url,
                       const Headers& headers = {}) const;
  Result<Response> Post(const Context& ctx, const std::string& url, std::string body,
                        std::string_view content_type, const Headers& headers = {}) const;

  const ClientOptions& Options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace qor::http

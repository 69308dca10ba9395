// A file server for download tests, written on plain sockets so that every
// answer is exactly what the test asks for: files from memory, single
// "bytes=N-" ranges, and faults per path (a range ignored or answered from
// the wrong offset, 416, any status, failures before a good answer, bodies
// cut short or sent slowly, redirects, answers that never come). Every
// request is logged.
//
//   auto srv = rangedserver::RangedServer::Start();
//   (*srv)->Put("/m.gguf", bytes, {.FailFirst = 3});
//   fetch((*srv)->URL("/m.gguf"), ...);
//   (*srv)->Requests()[0].Headers.Get("Range");
//
// Put, Requests and ClearLog may be called from any thread while it serves.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/http/http.hpp"

namespace qor::rangedserver {

// What one path does wrong. The default serves the file correctly.
struct Faults {
  // Answer 200 with the whole file even when a Range was sent.
  bool IgnoreRange = false;
  // Answer a Range with 206 from byte 0 (Content-Range "bytes 0-…").
  bool BadOffset = false;
  // Answer every Range with 416.
  bool Refuse416 = false;
  // Answer every request with this status and a short text body (0 = off).
  int Status = 0;
  // The first N requests of the path answer 500.
  int FailFirst = 0;
  // Send only this many body bytes, then close the connection (-1 = off);
  // the headers still announce the whole length. Only the first CutCount
  // answers are cut (0 = every one).
  int64_t CutAfter = -1;
  int CutCount = 0;
  // A cut answer then stays silent, the connection open, until the client
  // leaves (a stalled transfer) instead of closing.
  bool StallCut = false;
  // Announce no length; after the body send zeros until the client leaves
  // (a server that never stops).
  bool Endless = false;
  // Send the body in pieces of ThrottleBytes with ThrottlePause between
  // them (0 = at once).
  size_t ThrottleBytes = 0;
  Duration ThrottlePause{};
  // Answer with RedirectStatus and this Location (empty = off).
  std::string RedirectTo;
  int RedirectStatus = 302;
  // Read the request and never answer, until the client leaves or the
  // server stops.
  bool Hang = false;
};

// One request as it came.
struct LoggedRequest {
  std::string Method;
  std::string Path;  // the request target as sent
  http::Headers Headers;
};

class RangedServer {
 public:
  // Listens on a free port of 127.0.0.1 and serves until the object goes.
  static Result<std::unique_ptr<RangedServer>> Start();
  ~RangedServer();
  RangedServer(const RangedServer&) = delete;
  RangedServer& operator=(const RangedServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;

  // Serves body at path with faults, replacing what was there (its count of
  // requests for FailFirst and CutCount starts again).
  void Put(const std::string& path, std::string body, Faults faults = {});

  // Every request so far, in the order they came.
  std::vector<LoggedRequest> Requests() const;
  // The requests of one path.
  std::vector<LoggedRequest> Requests(std::string_view path) const;
  void ClearLog();

 private:
  struct File {
    std::string Body;
    Faults F;
    int Seen = 0;  // requests so far
    int Cut = 0;   // answers cut so far
  };
  RangedServer() = default;
  void AcceptLoop();
  void Serve(UniqueFd conn);
  // Waits up to d; false when the server is stopping.
  bool Pause(Duration d) const;

  UniqueFd listen_;
  Pipe stop_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::map<std::string, File, std::less<>> files_;
  std::vector<LoggedRequest> log_;
  std::vector<std::jthread> conns_;

  std::jthread acceptor_;
};

}  // namespace qor::rangedserver

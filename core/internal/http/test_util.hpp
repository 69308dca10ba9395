// Helpers for the package's tests: a server on 127.0.0.1 port 0 and a raw
// socket client for exchanges a real HTTP client would not make.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/http/server.hpp"
#include "testing/loopback_socket.hpp"

namespace qor::http::testing {

// A server on a free loopback port, shut down when the object goes.
struct LiveServer {
  explicit LiveServer(Handler h, ServerOptions o = {}) {
    server = std::make_unique<Server>(std::move(h), o);
    auto l = ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value()) << ErrText(l);
    port = l->Port();
    EXPECT_TRUE(server->Serve(std::move(*l)).has_value());
  }
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
  std::unique_ptr<Server> server;
  int port = 0;
};

// A one-shot flag to wait on with a bound.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard g(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using testutil::Dial;
using testutil::SendAll;

// Reads what arrives until the peer closes or nothing comes for `quiet`.
// Returns the bytes and whether the peer closed.
inline std::pair<std::string, bool> ReadFor(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return {out, false};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads one answer with a Content-Length body.
inline std::string ReadAnswer(int fd, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = out.find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + len) return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

inline double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace qor::http::testing

// A loopback server whose every answer breaks off, as a server that crashes
// mid-answer does: the status line and a Content-Length, fewer bytes of body
// than it promised (a few more each time, so the count left differs), then
// the connection closes. Header-only, so any test binary can use it.
//
//   testutil::CutAnswerServer s;
//   ... client.Get(s.URL("/api/0/buckets/")) ... s.Answered() ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "testing/loopback_socket.hpp"

namespace qor::testutil {

class CutAnswerServer {
 public:
  // Listens on 127.0.0.1 port 0; Port() is 0 when that failed.
  CutAnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~CutAnswerServer() {
    thread_ = {};  // stops and joins
    if (fd_ >= 0) ::close(fd_);
  }
  CutAnswerServer(const CutAnswerServer&) = delete;
  CutAnswerServer& operator=(const CutAnswerServer&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // How many answers were broken off so far.
  int Answered() const { return answered_.load(); }

 private:
  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ReadHead(c);
      const std::string body(40 + 7 * (answered_.load() % 100), ' ');
      SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 6000\r\n\r\n" +
                     body);
      ::close(c);
      answered_.fetch_add(1);
    }
  }
  // Reads until the end of the request's head, or a second of silence.
  static void ReadHead(int c) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      got.append(buf, static_cast<size_t>(r));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::jthread thread_;  // last: joined before the members it reads go
};

}  // namespace qor::testutil

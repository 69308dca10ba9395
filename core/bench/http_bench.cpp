// The HTTP server under load:
// - BM_BurstThenIdleResident: 1,280 requests with bodies of 1–2 MB over 128
//   connections (sent by a child process, so only the server's memory is
//   counted), then the resident size once the server is idle again.
// - BM_AuthorisedGetBesideTricklers: an authorised GET while 130 peers
//   trickle heads or unauthorised bodies a byte at a time.
// - BM_AuthorisedGetAlone: the same GET with nobody else (the floor).
// `http_bench --serve PORT` serves a trivial handler for wrk instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/http/server.hpp"
#include "testing/loopback_socket.hpp"

namespace {

using namespace std::chrono_literals;
using qor::http::Request;
using qor::http::Response;

using qor::testutil::Dial;
using qor::testutil::SendAll;

// Reads one answer with a Content-Length body; false on a close or error.
bool ReadAnswer(int fd, std::string* buf) {
  char chunk[65536];
  for (;;) {
    size_t end = buf->find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf->find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(buf->substr(cl + 16));
      if (buf->size() >= end + 4 + len) {
        buf->erase(0, end + 4 + len);
        return true;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf->append(chunk, static_cast<size_t>(n));
  }
}

long ResidentKiB(const char* field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

bool Authorised(Request& req, Response& res) {
  if (req.headers.Get("Authorization") == "Bearer t") return true;
  res.status = 401;
  res.body = "{\"error\":\"missing or wrong token\"}\n";
  return false;
}

void Status(Request&, Response& res) {
  res.SetContentType("application/json");
  res.body = "{\"status\":\"ok\"}\n";
}

// The sending side of the burst, in a process of its own.
[[noreturn]] void SendBurst(int port) {
  constexpr int kConns = 128;
  constexpr int kPerConn = 10;
  std::vector<std::thread> senders;
  for (int c = 0; c < kConns; ++c) {
    senders.emplace_back([c, port] {
      int fd = Dial(port);
      if (fd < 0) return;
      std::string buf;
      for (int i = 0; i < kPerConn; ++i) {
        size_t size = 1'000'000 + static_cast<size_t>((c * kPerConn + i) * 7919) % 1'000'000;
        std::string req = fmt::format("PUT /api/config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n"
                                      "Content-Length: {}\r\n\r\n",
                                      size);
        req.append(size, 'x');
        if (!SendAll(fd, req) || !ReadAnswer(fd, &buf)) break;
      }
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  std::_Exit(0);
}

void BM_BurstThenIdleResident(benchmark::State& state) {
  for (auto _ : state) {
    int ports[2];
    if (::pipe(ports) != 0) std::abort();
    // The child starts before the server has threads, so fork is plain.
    pid_t child = ::fork();
    if (child == 0) {
      int port = 0;
      if (::read(ports[0], &port, sizeof port) != sizeof port) std::_Exit(1);
      SendBurst(port);
    }
    qor::http::ServerOptions o;
    o.head_filter = Authorised;
    qor::http::Server server(
        [](Request& req, Response& res) { res.body = std::to_string(req.body.size()); }, o);
    auto l = qor::http::ListenTCP("127.0.0.1", 0);
    int port = l->Port();
    if (!server.Serve(std::move(*l))) std::abort();
    long before = ResidentKiB();
    if (::write(ports[1], &port, sizeof port) != sizeof port) std::abort();
    int status = 0;
    ::waitpid(child, &status, 0);
    long after_burst = ResidentKiB();
    // Idle: the workers end and hand memory back.
    std::this_thread::sleep_for(4s);
    long idle = ResidentKiB();
    state.counters["rss_before_MB"] = before / 1024.0;
    state.counters["rss_after_burst_MB"] = after_burst / 1024.0;
    state.counters["rss_idle_MB"] = idle / 1024.0;
    state.counters["rss_peak_MB"] = ResidentKiB("VmHWM:") / 1024.0;
    ::close(ports[0]);
    ::close(ports[1]);
  }
}
BENCHMARK(BM_BurstThenIdleResident)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void AuthorisedGets(benchmark::State& state, int tricklers) {
  qor::http::ServerOptions o;
  o.head_filter = Authorised;
  qor::http::Server server(Status, o);
  auto l = qor::http::ListenTCP("127.0.0.1", 0);
  int port = l->Port();
  if (!server.Serve(std::move(*l))) std::abort();
  std::vector<int> slow;
  for (int i = 0; i < tricklers; ++i) {
    int fd = Dial(port);
    SendAll(fd, i % 2 == 0 ? "PUT /api/config HTTP/1.1\r\nHost: x\r\n"
                           : "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(500ms);
    }
  });
  double worst = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int fd = Dial(port);
    std::string buf;
    SendAll(fd, "GET /api/status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n");
    if (!ReadAnswer(fd, &buf)) state.SkipWithError("no answer");
    ::close(fd);
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["worst_ms"] = worst;
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

void BM_AuthorisedGetBesideTricklers(benchmark::State& state) { AuthorisedGets(state, 130); }
void BM_AuthorisedGetAlone(benchmark::State& state) { AuthorisedGets(state, 0); }
BENCHMARK(BM_AuthorisedGetAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AuthorisedGetBesideTricklers)->Unit(benchmark::kMicrosecond)->UseRealTime();

int Serve(int port) {
  // Blocked before the server's threads start, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qor::http::Server server(Status);
  auto l = qor::http::ListenTCP("127.0.0.1", port);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().Message().c_str());
    return 1;
  }
  if (!server.Serve(std::move(*l))) return 1;
  int sig = 0;
  sigwait(&set, &sig);
  server.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

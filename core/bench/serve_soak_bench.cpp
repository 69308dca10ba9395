// The built `qor serve` as a browser tab open for days meets it, in minutes:
//  - reuse: a request on a kept-alive connection 1.5 s after the last one;
//  - idle: 1,100 silent connections while serve's soft limit of open files
//    is 1,024 (once with a higher hard limit, which serve takes, once with
//    the hard limit at 1,024 too), and how long an authorised request waits;
//  - bursts of 32 requests with 2.5 s gaps, in which their workers end;
//  - soak: the UI's polling, accelerated: status every 50 ms on one kept
//    connection and a burst of 32 requests on 32 kept connections every
//    2.5 s (long enough for the burst's workers to end), with serve's
//    threads, mappings, descriptors and resident memory read before each
//    burst; they must stay flat and no request may be lost.
// Prints the figures and exits 1 when a check fails.
//
// QOR_SOAK_SECS sets the soak's length (default 600).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "testing/loopback_socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A running `qor serve` of its own folders, ended with SIGINT.
class Serve {
 public:
  // Starts serve with the given limit of open files and reads the banner.
  bool Start(const std::string& dir, rlim_t soft, rlim_t hard) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    std::string home = "HOME=" + dir, cfg = "QOR_CONFIG_DIR=" + dir + "/config",
                data = "QOR_DATA_DIR=" + dir + "/data", bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus",
                err = dir + "/serve.log";
    std::vector<const char*> env = {home.c_str(), cfg.c_str(), data.c_str(), bus.c_str(), "QOR_KEYCHAIN=off",
                                    "PATH=/usr/bin:/bin"};
    // A sanitizer build's options, so its quarantine can be kept out of the
    // resident figures.
    std::string asan = std::string("ASAN_OPTIONS=") + (std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "");
    if (std::getenv("ASAN_OPTIONS") != nullptr) env.push_back(asan.c_str());
    env.push_back(nullptr);
    const char* argv[] = {QOR_BIN, "serve", "--addr", "127.0.0.1:0", "--provider", "off", nullptr};
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      rlimit rl{soft, hard};
      ::setrlimit(RLIMIT_NOFILE, &rl);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(e, 2);
      ::execve(QOR_BIN, const_cast<char* const*>(argv), const_cast<char* const*>(env.data()));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    auto until = Clock::now() + 60s;
    char buf[4096];
    while (text.find("Press Ctrl+C") == std::string::npos && Clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    auto at = text.find("http://127.0.0.1:");
    auto tok = text.find("?token=");
    if (at == std::string::npos || tok == std::string::npos) {
      std::fprintf(stderr, "serve_soak_bench: no banner from qor serve:\n%s\n", text.c_str());
      return false;
    }
    port_ = std::atoi(text.c_str() + at + 17);
    token_ = text.substr(tok + 7, 48);
    return true;
  }

  // SIGINT, then a bounded wait; true when it ended cleanly.
  bool Stop() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGINT);
    int status = 0;
    auto until = Clock::now() + 20s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~Serve() { Stop(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Request(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

struct Figures {
  long threads = 0, maps = 0, fds = 0, rss_kb = 0;
};

Figures Read(pid_t pid) {
  Figures f;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
  }
  std::ifstream maps(base + "/maps");
  for (std::string line; std::getline(maps, line);) ++f.maps;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

using qor::testutil::Dial;
using qor::testutil::SendAll;

// Reads one answer with a Content-Length body; its status, or 0 when the
// connection ended (or 10 s passed) without a whole one. *close tells
// whether the server said it closes the connection after it.
int ReadStatus(int fd, bool* close) {
  std::string in;
  char buf[65536];
  auto until = Clock::now() + 10s;
  for (;;) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = in.find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16));
      if (in.size() >= end + 4 + len) {
        *close = in.substr(0, end).find("\r\nConnection: close") != std::string::npos;
        return std::atoi(in.c_str() + 9);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

// A kept-alive client connection that dials again when it is gone, counting
// the requests lost on a connection the server had closed.
struct Kept {
  int fd = -1;
  long lost = 0, served = 0;
  void Send(const Serve& s, const std::string& path) {
    if (fd < 0) fd = Dial(s.port());
    if (fd < 0 || !SendAll(fd, s.Request(path))) {
      Lost();
      return;
    }
  }
  void Receive() {
    if (fd < 0) return;
    bool close = false;
    if (ReadStatus(fd, &close) == 200) {
      ++served;
      // Every thousandth request on a connection is its last.
      if (close) {
        ::close(fd);
        fd = -1;
      }
    } else {
      Lost();
    }
  }
  void Lost() {
    ++lost;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Kept() {
    if (fd >= 0) ::close(fd);
  }
};

bool failed = false;

void Check(bool ok, const char* what) {
  std::printf("  %-64s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) failed = true;
}

void Reuse(const Serve& s) {
  Kept c;
  constexpr int kTimes = 12;
  for (int i = 0; i < kTimes; ++i) {
    c.Send(s, "/api/status");
    c.Receive();
    std::this_thread::sleep_for(1500ms);
  }
  std::printf("reuse after 1.5 s on one connection: %ld of %d answered, %ld lost\n", c.served, kTimes, c.lost);
  Check(c.lost == 0, "every request on the kept connection answered");
}

// 1,100 silent connections, then authorised requests on new ones.
void Idle(const Serve& s, const char* label) {
  constexpr int kIdle = 1100;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = Dial(s.port());
    if (fd >= 0) idle.push_back(fd);
  }
  double worst = 0;
  int answered = 0;
  constexpr int kAsks = 20;
  for (int i = 0; i < kAsks; ++i) {
    auto start = Clock::now();
    int fd = Dial(s.port());
    bool close = false;
    if (fd >= 0 && SendAll(fd, s.Request("/api/status")) && ReadStatus(fd, &close) == 200) ++answered;
    worst = std::max(worst, Since(start));
    if (fd >= 0) ::close(fd);
  }
  int held = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) == 0 || ::recv(fd, &c, 1, MSG_DONTWAIT) > 0) ++held;
  }
  Figures f = Read(s.pid());
  std::printf("%s: %zu connected, %d still held by serve (%ld descriptors open); %d of %d authorised "
              "requests answered, slowest %.1f ms\n",
              label, idle.size(), held, f.fds, answered, kAsks, worst * 1000);
  Check(answered == kAsks && worst < 1.0, "authorised requests answered within a second");
  for (int fd : idle) ::close(fd);
}

// Bursts every 2.5 s, and with `poll` the status poll between them.
void Soak(const Serve& s, double secs, bool poll_status) {
  constexpr int kBurst = 32;
  constexpr auto kGap = 2500ms;
  std::atomic<bool> stop{false};
  std::atomic<long> status_lost{0}, status_served{0};
  std::jthread poll([&] {
    Kept c;
    while (!stop && poll_status) {
      c.Send(s, "/api/status");
      c.Receive();
      std::this_thread::sleep_for(50ms);
    }
    status_lost = c.lost;
    status_served = c.served;
  });
  std::vector<Kept> burst(kBurst);
  const char* paths[] = {"/api/status", "/api/sources", "/api/recording", "/api/connectors"};
  std::vector<Figures> samples;
  auto start = Clock::now();
  int bursts = 0;
  while (Since(start) < secs) {
    // Read before each burst. With the poll, how many of the last burst's
    // workers are still waiting varies from one reading to the next.
    samples.push_back(Read(s.pid()));
    for (int i = 0; i < kBurst; ++i) burst[i].Send(s, paths[i % 4]);
    for (int i = 0; i < kBurst; ++i) burst[i].Receive();
    ++bursts;
    std::this_thread::sleep_for(kGap);
  }
  stop = true;
  poll.join();
  long lost = status_lost, served = status_served;
  for (const Kept& k : burst) {
    lost += k.lost;
    served += k.served;
  }
  // Start and end: the most of each over ten readings, from the fourth (the
  // first bursts start the threads that stay: the poll's worker, the
  // hang-up watcher, the connectors') and the last ten.
  auto most = [&](size_t from, size_t to) {
    Figures m;
    for (size_t i = from; i < std::min(to, samples.size()); ++i) {
      m.threads = std::max(m.threads, samples[i].threads);
      m.maps = std::max(m.maps, samples[i].maps);
      m.fds = std::max(m.fds, samples[i].fds);
      m.rss_kb = std::max(m.rss_kb, samples[i].rss_kb);
    }
    return m;
  };
  size_t n = samples.size();
  std::optional<Figures> first = most(std::min<size_t>(3, n - 1), 13);
  Figures last = most(n > 10 ? n - 10 : 0, n);
  std::printf("%s %.0f s: %d bursts of %d, %ld requests answered, %ld lost\n",
              poll_status ? "soak with status every 50 ms," : "bursts with idle gaps,", Since(start), bursts, kBurst,
              served, lost);
  std::printf("  most of ten readings, start -> end: threads %ld -> %ld, mappings %ld -> %ld, descriptors %ld -> %ld, RSS %ld kB -> %ld kB\n",
              first->threads, last.threads, first->maps, last.maps, first->fds, last.fds, first->rss_kb,
              last.rss_kb);
  Check(lost == 0, "no request lost");
  // A worker kept unjoined is a thread's stack and guard page for good; a
  // few more waiting at the end than the most at the start is not that.
  Check(last.threads <= first->threads + 4, "threads flat");
  Check(last.maps <= first->maps + 48, "mappings flat");
  Check(last.fds <= first->fds + 4, "descriptors flat");
  Check(last.rss_kb <= first->rss_kb + first->rss_kb / 5 + 4096, "resident memory flat");
}

}  // namespace

int main() {
  // The idle phase holds 2,200 connections on this side.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  double secs = 600;
  if (const char* e = std::getenv("QOR_SOAK_SECS")) secs = std::atof(e);

  {
    qor::bench::TempDir dir;
    Serve s;
    if (!s.Start(dir.path(), 1024, own.rlim_max)) return 1;
    Figures f = Read(s.pid());
    std::printf("qor serve started: %ld threads, %ld mappings, %ld descriptors, RSS %ld kB\n", f.threads, f.maps,
                f.fds, f.rss_kb);
    Reuse(s);
    Idle(s, "1,100 idle connections, soft limit 1,024 (hard above it)");
    // Without the poll every burst's workers end in the gap: each burst
    // starts 32 new threads.
    Soak(s, 60, false);
    Soak(s, secs, true);
    Check(s.Stop(), "serve stopped cleanly on SIGINT");
  }
  {
    qor::bench::TempDir dir;
    Serve s;
    if (own.rlim_max < 1024 || !s.Start(dir.path(), 1024, 1024)) return 1;
    Idle(s, "1,100 idle connections, soft and hard limit 1,024");
    Check(s.Stop(), "serve stopped cleanly on SIGINT");
  }
  return failed ? 1 : 0;
}

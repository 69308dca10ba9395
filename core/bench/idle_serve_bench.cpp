// The built `qor serve` at rest with every built-in connector on, each
// pointed at a stand-in on this machine: the web services and ActivityWatch
// at one scripted server on 127.0.0.1, the window connector at a stand-in
// GNOME Shell on a private session bus, git, Claude Code and the browsers at
// empty folders of a throw-away home. Once every connector has made its
// first pass and serve has gone quiet, its resident and proportional memory,
// threads and share of a core over an idle window are printed beside the
// resident memory of `qor version` (the program's floor), in one run.
// Exits 1 when serve's resident memory is over 20 MB.
//
// IDLE_SERVE_BENCH_SECS sets the idle window (default 10 s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "internal/base/context.hpp"
#include "internal/base/unique_fd.hpp"
#include "internal/base/file.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/connectors/webapi/fake/fake_service.hpp"
#include "testing/gnome/fake_shell.hpp"
#include "testing/gnome/private_bus.hpp"
#include "testing/gnome/session_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qor::webapifake::Reply;

constexpr long kLimitKB = 20 * 1024;

int Fail(const std::string& what) {
  std::fprintf(stderr, "idle_serve_bench: %s\n", what.c_str());
  return 1;
}

// Waits (checking every 50 ms) until done() holds, for at most limit.
bool WaitFor(const std::function<bool()>& done, Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The answers each connector's first pass needs; the last path of each is
// the one that ends its pass.
void Script(qor::webapifake::FakeService& fake, std::vector<std::string>* pass_ends) {
  auto json = [](const nlohmann::json& j) { return Reply{.Body = j.dump()}; };
  fake.Replies("GET", "/gh/user", {json({{"login", "octo"}})});
  fake.Replies("GET", "/gh/users/octo/events", {json(nlohmann::json::array())});
  fake.Replies("GET", "/gl/api/v4/events", {Reply{.Headers = {{"X-Next-Page", ""}}, .Body = "[]"}});
  fake.Replies("GET", "/jira/rest/api/2/myself", {json({{"accountId", "me"}})});
  fake.Replies("GET", "/jira/rest/api/2/search/jql", {json({{"issues", nlohmann::json::array()}})});
  fake.Replies("GET", "/mm/api/v4/users/me", {json({{"id", "me1"}, {"username", "alice"}})});
  fake.Replies("GET", "/mm/api/v4/users/me/teams", {json(nlohmann::json::array())});
  fake.Replies("GET", "/yt/api/users/me", {json({{"id", "1-1"}, {"login", "alice"}})});
  fake.Replies("GET", "/yt/api/activitiesPage", {json({{"activities", nlohmann::json::array()}, {"hasAfter", false}})});
  fake.Replies("GET", "/aw/api/0/buckets/", {json(nlohmann::json::object())});
  *pass_ends = {"/gh/users/octo/events", "/gl/api/v4/events",  "/jira/rest/api/2/search/jql",
                "/mm/api/v4/users/me/teams", "/yt/api/activitiesPage", "/aw/api/0/buckets/"};
}

std::string Config(const qor::webapifake::FakeService& fake, const std::string& root) {
  std::string toml;
  for (const auto& [id, base] : std::vector<std::pair<std::string, std::string>>{
           {"github", "/gh"}, {"gitlab", "/gl"}, {"jira", "/jira"}, {"mattermost", "/mm"}, {"youtrack", "/yt"}}) {
    toml += "[connectors." + id + "]\nenabled = true\n[connectors." + id + ".options]\nurl = \"" + fake.URL(base) +
            "\"\ntoken_env = \"IDLE_SERVE_BENCH_TOKEN\"\n\n";
  }
  toml += "[connectors.activitywatch]\nenabled = true\n[connectors.activitywatch.options]\nurl = \"" +
          fake.URL("/aw") + "\"\n\n";
  toml += "[connectors.git]\nenabled = true\n[connectors.git.options]\nrepos = [\"" + root + "/repos\"]\n\n";
  toml += "[connectors.claudecode]\nenabled = true\n[connectors.claudecode.options]\ndir = \"" + root +
          "/claude\"\n\n";
  toml += "[connectors.browser]\nenabled = true\n\n";
  toml += "[connectors.window]\nenabled = true\n";
  return toml;
}

struct Figures {
  long rss_kb = 0, pss_kb = 0, threads = 0;
  long long cpu_ticks = 0;  // user and system
};

Figures Read(pid_t pid) {
  Figures f;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
  }
  std::ifstream rollup(base + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) f.pss_kb = std::atol(line.c_str() + 4);
  }
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: utime and stime are the
  // 12th and 13th of them.
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> fields;
    std::string rest = text.substr(close + 2), field;
    for (char c : rest) {
      if (c == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    if (fields.size() > 12) f.cpu_ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
  }
  return f;
}

// The peak resident memory of `qor version`, in kB; 0 when it failed.
long VersionRSS(const std::vector<std::string>& env) {
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  const char* argv[] = {QOR_BIN, "version", nullptr};
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(QOR_BIN, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return ru.ru_maxrss;
}

// Reads serve's standard output until its banner; the port, or 0.
int AwaitBanner(int fd) {
  std::string text;
  auto until = Clock::now() + 60s;
  char buf[4096];
  while (text.find("Press Ctrl+C") == std::string::npos && Clock::now() < until && text.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto at = text.find("http://127.0.0.1:");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 17);
}

double MB(long kb) { return static_cast<double>(kb) / 1024; }

int Run() {
  qor::bench::TempDir dir{"qor-idle-serve-bench"};
  auto session = qor::gnometest::SessionEnv::Start();
  if (!session) return Fail("session: " + session.error().Message());
  auto bus = qor::gnometest::PrivateBus::Start();
  if (!bus) return Fail("bus: " + bus.error().Message());
  (*session)->Set("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address());
  (*session)->Set("QOR_CONFIG_DIR", dir.Join("config"));
  (*session)->Set("QOR_DATA_DIR", dir.Join("data"));
  (*session)->Set("QOR_KEYCHAIN", "off");
  (*session)->Set("IDLE_SERVE_BENCH_TOKEN", "idle-bench-token");
  // Nothing here goes through a proxy: every stand-in is on this machine.
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    (*session)->Set(v, std::nullopt);
  }
  std::error_code ec;
  fs::create_directories(dir.Join("config"), ec);
  fs::create_directories(dir.Join("repos"), ec);
  fs::create_directories(dir.Join("claude"), ec);

  auto fake = qor::webapifake::FakeService::Start();
  if (!fake) return Fail("stand-in server: " + fake.error().Message());
  std::vector<std::string> pass_ends;
  Script(**fake, &pass_ends);
  if (auto st = qor::WriteFileAtomic(dir.Join("config/config.toml"), Config(**fake, dir.path()), 0600); !st) {
    return Fail("config: " + st.error().Message());
  }

  // The extension installed as the user would, then the shell that has it.
  auto install = qor::childproc::Run(qor::Context::Background(), {.path = QOR_BIN, .args = {"gnome-extension", "install"}});
  if (!install || install->status.code != 0) return Fail("gnome-extension install failed");
  std::string token_path;
  for (const auto& e : fs::directory_iterator((*session)->DataHome() + "/gnome-shell/extensions", ec)) {
    token_path = e.path().string() + "/token";
  }
  if (token_path.empty()) return Fail("no extension folder after install");
  auto shell = qor::gnometest::FakeShell::Start({.BusAddress = (*bus)->Address(), .TokenPath = token_path});
  if (!shell) return Fail("shell: " + shell.error().Message());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const long floor_kb = VersionRSS(env);
  if (floor_kb == 0) return Fail("qor version failed");

  qor::UniqueFd log(::open(dir.Join("serve.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto serve = qor::childproc::Start({.path = QOR_BIN, .args = {"serve", "--addr", "127.0.0.1:0", "--provider", "off"}},
                                     qor::childproc::Stdio::Null(), qor::childproc::Stdio::Pipe(),
                                     qor::childproc::Stdio::Fd(log.Get()));
  if (!serve) return Fail("start serve: " + serve.error().Message());
  struct Stop {
    qor::childproc::Process& p;
    ~Stop() {
      (void)p.Signal(SIGINT);
      auto [ctx, cancel] = qor::WithTimeout(qor::Context::Background(), 20s);
      p.Wait(ctx);
    }
  } stop{**serve};
  if (AwaitBanner((*serve)->StdoutFd()) == 0) {
    return Fail("no banner from qor serve:\n" + qor::ReadFile(dir.Join("serve.log")).value_or(""));
  }
  const pid_t pid = (*serve)->Pid();

  // Every connector's first pass: each web service and ActivityWatch asked,
  // the shell asked for the active window.
  bool passed = WaitFor(
      [&] {
        for (const auto& p : pass_ends) {
          if ((*fake)->RequestsTo(p).empty()) return false;
        }
        return true;
      },
      120s);
  if (!passed) return Fail("not every connector made its first pass:\n" + qor::ReadFile(dir.Join("serve.log")).value_or(""));
  // Quiet: no CPU used for a whole second (the workers of the first passes
  // have ended and memory was handed back), within a minute.
  Figures last = Read(pid);
  bool quiet = WaitFor(
      [&] {
        std::this_thread::sleep_for(1s);
        Figures now = Read(pid);
        bool still = now.cpu_ticks == last.cpu_ticks;
        last = now;
        return still;
      },
      60s);

  int idle_secs = 10;
  if (const char* s = std::getenv("IDLE_SERVE_BENCH_SECS"); s != nullptr && std::atoi(s) > 0) idle_secs = std::atoi(s);
  Figures start = Read(pid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  Figures end = Read(pid);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu_pct = 100.0 * static_cast<double>(end.cpu_ticks - start.cpu_ticks) /
                   static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;

  std::printf("idle qor serve, every built-in connector on against stand-ins on this machine:\n");
  std::printf("  %-22s %8.1f MB\n", "RSS", MB(end.rss_kb));
  std::printf("  %-22s %8.1f MB\n", "PSS", MB(end.pss_kb));
  std::printf("  %-22s %8ld\n", "threads", end.threads);
  std::printf("  %-22s %8.3f %% of a core over %.0f s%s\n", "CPU", cpu_pct, secs, quiet ? "" : " (never went quiet)");
  std::printf("  %-22s %8.1f MB (floor)\n", "qor version RSS", MB(floor_kb));
  std::printf("  %-22s %8.2fx, limit %.1f MB\n", "serve / floor", MB(end.rss_kb) / MB(floor_kb), MB(kLimitKB));
  if (end.rss_kb > kLimitKB) {
    std::printf("FAIL: idle serve holds %.1f MB, over %.1f MB\n", MB(end.rss_kb), MB(kLimitKB));
    return 1;
  }
  return 0;
}

}  // namespace

int main() { return Run(); }

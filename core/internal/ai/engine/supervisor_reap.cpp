// PID files and the reaper of servers that an earlier run left behind.
#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

#include "internal/ai/engine/supervisor_internal.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

namespace qor::engine::internal {

namespace {

constexpr std::string_view kPrefix = "server-";
constexpr std::string_view kSuffix = ".pid";
constexpr size_t kMaxPIDFile = 4096;

// A whole decimal number that fits a process id.
std::optional<pid_t> ParsePID(std::string_view text) {
  pid_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> PIDFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() >= kPrefix.size() + kSuffix.size() && StartsWith(n, kPrefix) &&
        EndsWith(n, kSuffix)) {
      names.emplace_back(n);
    }
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::string PIDFileFor(const std::string& folder, pid_t owner) {
  return JoinPath(folder, fmt::format("{}{}{}", kPrefix, owner, kSuffix));
}

void WritePIDFile(const std::string& folder, pid_t owner, pid_t server) {
  if (folder.empty()) return;
  if (!MakeDirs(folder, 0700)) return;
  // A file that cannot be written only costs the reaping after a crash.
  (void)WriteFile(PIDFileFor(folder, owner), fmt::format("{}\n", server), 0600);
}

void RemovePIDFile(const std::string& folder, pid_t owner, pid_t server) {
  if (folder.empty()) return;
  std::string path = PIDFileFor(folder, owner);
  auto text = ReadFileLimited(path, kMaxPIDFile);
  // A file that a newer server of this tracker took over stays.
  if (!text || TrimSpace(*text) != std::to_string(server)) return;
  ::unlink(path.c_str());
}

void ReapStale(const std::string& folder, const std::string& program, pid_t self,
               const log::Logger& log) {
  if (folder.empty()) return;
  for (const std::string& name : PIDFiles(folder)) {
    std::string_view rest = name;
    rest.remove_prefix(kPrefix.size());
    rest.remove_suffix(kSuffix.size());
    auto owner = ParsePID(rest);
    if (!owner || *owner == self) continue;
    std::string path = JoinPath(folder, name);
    auto text = ReadFileLimited(path, kMaxPIDFile);
    if (!text) continue;
    auto server = ParsePID(TrimSpace(*text));
    if (!server || *server <= 0 || !ProcessAlive(*server) || !IsBinary(*server, program)) {
      // Nothing of ours runs under that id: nothing is signalled.
      ::unlink(path.c_str());
      continue;
    }
    // Another tracker that still runs owns it (a `qor ai test` beside `qor serve`).
    if (ProcessAlive(*owner)) continue;
    log.Warn("stopping a llama-server that an earlier run left behind", {{"pid", *server}});
    StopPID(*server);
    ::unlink(path.c_str());
  }
}

void StopPID(pid_t pid) {
  if (pid <= 0) return;
  (void)childproc::Terminate(pid);
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < until) {
    if (!ProcessAlive(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
}

bool ProcessAlive(pid_t pid) {
  // 0 and negative ids name process groups, not a process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

#if defined(__linux__)

// The kernel's link to the running program's file. It names that file even
// when the path it was started from is gone, and comparing the file itself
// (not a name: `ps -o comm=` gives only a cut base name here) never takes a
// stranger for our server.
std::optional<std::string> ExePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string link = fmt::format("/proc/{}/exe", pid);
  char target[1];
  if (::readlink(link.c_str(), target, sizeof target) < 0) return std::nullopt;
  return link;
}

#else

// On macOS the command column of ps is the program's full path.
std::optional<std::string> ExePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto out = childproc::Run(
      ctx,
      childproc::Command{.path = "/bin/ps", .args = {"-p", std::to_string(pid), "-o", "comm="}});
  cancel();
  if (!out || !out->status.Success()) return std::nullopt;
  std::string path(TrimSpace(out->out));
  if (path.empty()) return std::nullopt;
  return path;
}

#endif

bool IsBinary(pid_t pid, const std::string& program) {
  auto exe = ExePath(pid);
  if (!exe) return false;
  struct stat a {
  }, b{};
  if (::stat(exe->c_str(), &a) != 0 || ::stat(program.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace qor::engine::internal

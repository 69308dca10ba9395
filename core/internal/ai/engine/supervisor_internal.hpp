// The supervisor's pieces that its tests reach: the command line, the output
// tail, the PID files and the reaper of servers that an earlier run left
// behind, and the process steps it calls through replaceable functions.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/engine/supervisor.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/childproc/childproc.hpp"

namespace qor::engine::internal {

// How long a server asked to stop may take before it is killed.
inline constexpr Duration kStopGrace = std::chrono::seconds(5);
inline constexpr Duration kDefaultStartTimeout = std::chrono::seconds(180);
inline constexpr Duration kProbeInterval = std::chrono::milliseconds(150);
inline constexpr size_t kTailLines = 60;
// The longest line of output kept; the rest of a longer line is dropped.
inline constexpr size_t kMaxTailLine = 4096;

// The platform steps of childproc, replaceable by tests. Set them before
// any supervisor runs.
inline std::function<void(childproc::Command&)> ApplyProcAttrHook = childproc::ApplyProcAttr;
inline std::function<Status(childproc::Process&)> Terminate = [](childproc::Process& p) {
  return childproc::Terminate(p);
};
// The clock the start time-out is measured on, so that a test can move it
// on once the server has printed what it means to see, instead of racing a
// real deadline.
inline std::function<std::chrono::steady_clock::time_point()> StartClock = [] {
  return std::chrono::steady_clock::now();
};
// Ties a started engine to this process so that it ends with it, killed or
// not; a failure makes the start warn that the engine may outlive a crash.
inline std::function<Status(childproc::Process&)> BindToParent = [](childproc::Process& p) {
  return childproc::BindToParent(p);
};

// The arguments after the program, in llama-server's order. The API key
// travels in a file (key_file), never on the command line, which every
// local user can read in /proc.
std::vector<std::string> BuildArgs(const SupervisorConfig& cfg, int port,
                                   std::string_view key_file);
// Writes key into a new 0600 file "engine-<owner>.key" in folder (made 0700),
// or, with an empty folder, in a new private temporary folder (dir_made then
// names it, for removal with the file).
Result<std::string> WriteKeyFile(const std::string& folder, pid_t owner, std::string_view key,
                                 std::string& dir_made);
// A loopback port that is free at this moment.
Result<int> FreePort();
// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> RandomKey();

// The last lines of a process's output, stdout and stderr alike. Safe for
// concurrent use.
class TailBuffer {
 public:
  // Keeps max lines of at most kMaxTailLine bytes; each complete line is logged at debug level as
  // "llama-server" with line.
  explicit TailBuffer(size_t max = kTailLines, log::Logger log = {});

  // Never fails; returns data's size.
  size_t Write(std::string_view data);
  // The kept lines, then the unfinished last line when there is one.
  std::vector<std::string> Lines() const;
  // The last 15 of Lines joined with line feeds.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  const size_t max_;
  const log::Logger log_;
  // Guarded by mu_:
  std::deque<std::string> lines_;
  std::string part_;
};

// "server-<owner>.pid" in folder.
std::string PIDFileFor(const std::string& folder, pid_t owner);
// Records server as started by owner (folder 0700, file 0600). Nothing with
// an empty folder; failures are ignored.
void WritePIDFile(const std::string& folder, pid_t owner, pid_t server);
// Removes owner's file only while it still names server.
void RemovePIDFile(const std::string& folder, pid_t owner, pid_t server);

// Stops the llama-servers of program that trackers now dead left behind
// (by their PID files in folder) and removes files that name no such
// server. The files of living trackers, and self's own, are left alone.
void ReapStale(const std::string& folder, const std::string& program, pid_t self,
               const log::Logger& log);
// SIGTERM, up to 5 s for the process to go, then SIGKILL.
void StopPID(pid_t pid);
// Whether pid names a living process (one we may not signal counts).
bool ProcessAlive(pid_t pid);
// A path naming the program that pid runs, when the system tells.
std::optional<std::string> ExePath(pid_t pid);
// Whether pid runs exactly program (the same file: device and inode).
bool IsBinary(pid_t pid, const std::string& program);

}  // namespace qor::engine::internal

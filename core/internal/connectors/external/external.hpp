// External connectors: programs the user adds, each in a folder of its own
// under the connectors directory with a connector.toml manifest. The tracker
// runs the manifest's command and reads one JSON observation per line of its
// standard output; its standard error goes to the log.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/model/model.hpp"

namespace qor::external {

inline constexpr const char* kManifestName = "connector.toml";
// Longest standard-output line handled; longer ones are skipped.
inline constexpr size_t kMaxLine = 1 << 20;
// Longest standard-error line logged; the rest of it is dropped.
inline constexpr size_t kMaxErrLine = 500;
// How long a stopped program has after SIGTERM before its group is killed.
inline constexpr Duration kStopGrace = std::chrono::seconds(5);
inline constexpr Duration kMaxBackoff = std::chrono::seconds(300);
// How long the pipes stay open to a child the program left behind once the
// program itself has exited.
inline constexpr Duration kPipeLinger = std::chrono::seconds(1);
// A daemon run at least this long restarts the back-off at 1 s.
inline constexpr Duration kLongRun = std::chrono::seconds(60);

struct Manifest {
  std::string ID;
  std::string Title;
  std::string Description;
  std::vector<std::string> Command;
  std::string Mode;  // "daemon" or "interval"
  std::string ExtraSchema;
};

// The manifest at path, or every problem of that file joined.
Result<Manifest> ReadManifest(const std::string& path);

using StateDirFunc = std::function<std::string(std::string_view id)>;

class Connector final : public connector::Connector, public connector::ExternalConnector {
 public:
  Connector(Manifest m, std::string dir, std::string state_dir, log::Logger log);

  std::string ID() override { return manifest_.ID; }
  model::Source Describe() override;
  bool External() override { return true; }
  Status Run(const Context& ctx, const connector::RunOptions& opts,
             const connector::Emit& emit) override;

  const std::string& Dir() const { return dir_; }
  const std::string& StateDir() const { return state_dir_; }
  const Manifest& manifest() const { return manifest_; }

  // For tests: the clock and sleep of the daemon's back-off, and the grace
  // between SIGTERM and SIGKILL.
  void SetClock(connector::LoopClock* clock) { clock_ = clock; }
  void SetStopGrace(Duration grace) { grace_ = grace; }

  // One process run: started, read to the end of its output, waited for.
  Status runOnce(const Context& ctx, const connector::RunOptions& opts,
                 const connector::Emit& emit);

 private:
  // One standard-output line turned into an observation and emitted.
  Status handle(const Context& ctx, std::string_view line, const connector::RunOptions& opts,
                const connector::Emit& emit);

  const Manifest manifest_;
  const std::string dir_;
  const std::string state_dir_;
  const log::Logger log_;
  connector::LoopClock* clock_ = nullptr;
  Duration grace_ = kStopGrace;
};

struct Loaded {
  std::vector<std::shared_ptr<Connector>> Connectors;
  std::optional<Error> Err;  // every problem found, one a line
};

// The connectors of the folders in dir, in name order. A missing dir gives
// none and no error.
Loaded Load(const std::string& dir, const StateDirFunc& state_dir, const log::Logger& log);

namespace internal {

// Runs run until ctx ends, restarting it after 1 s, then twice the last
// delay up to kMaxBackoff; after a run of kLongRun or more, 1 s again.
void DaemonLoop(const Context& ctx, const log::Logger& log, connector::LoopClock& clock,
                const std::function<Status(const Context&)>& run);

// Reads fd line by line through a 64 KiB buffer until the end of input or
// until stop_fd becomes readable; take gets each line without its "\n" (and
// a "\r" before it), at most limit bytes, and whether it was longer. Once
// exit_fd (the program's exit) polls readable, reading goes on for at most
// kPipeLinger; when the pipe is still open then (a child the program left
// behind holds it) reading ends and *held is set.
Status ReadLines(int fd, int stop_fd, size_t limit,
                 const std::function<void(std::string_view line, bool too_long)>& take,
                 int exit_fd = -1, bool* held = nullptr);

}  // namespace internal

}  // namespace qor::external

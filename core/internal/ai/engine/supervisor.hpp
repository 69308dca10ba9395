// The built-in engine's llama-server process: started on first use on a
// free loopback port with a fresh API key, health-checked until it answers,
// watched until it ends, stopped on request, and recorded in a PID file so
// that a later run can stop a server that a crashed run left behind. The
// last lines of the server's output are kept for the status and the doctor.
//
// Nothing here downloads or chooses files: the program, the model and the
// projector come from the installer.
//
// A Supervisor is safe for concurrent use. Ensure and Stop are serialised
// by the start lock; Stop first cancels every Ensure under way, so a
// configuration change never waits for a model to load. Status takes only
// the state lock and answers during a start. Lock order: the start lock,
// then the state lock; the state lock is never held while waiting for a
// process, a probe or a signal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"

namespace qor::engine {

struct SupervisorConfig {
  std::string Binary;      // the engine program (llama-server)
  std::string GGUF;        // the model file
  std::string MMProj;      // the vision projector file
  // The configuration's numbers as they are: 64-bit, never narrowed.
  int64_t CtxSize = 0;         // 0 or less = 4096
  int64_t ImageMaxTokens = 0;  // token cap per image; 0 or less = not passed
  int64_t IdleUnloadSecs = 0;  // idle seconds before the server sleeps; 0 or less = not passed
  std::vector<std::string> ExtraArgs;  // appended to the command line as they are
  Duration StartTimeout{};             // 0 or less = 180 s
  // Folder of the PID files and of the API key file the server reads;
  // empty = no PID files and no reaping, the key file in a private
  // temporary folder.
  std::string StateDir;
  log::Logger Log;  // default: discards
};

enum class State { kStopped, kStarting, kReady, kFailed };
// "stopped", "starting", "ready", "failed".
std::string_view StateText(State s);

struct Endpoint {
  std::string BaseURL;  // "http://127.0.0.1:<port>/v1"
  std::string APIKey;
};

struct SupervisorStatus {
  engine::State State = engine::State::kStopped;
  int PID = 0;        // while a process exists and has not ended, else 0
  std::string Error;  // the text of the last failure
  // The output tail, only while "starting" and once "failed".
  std::vector<std::string> Log;
  Time Since;  // the last change of state
};

namespace internal {
class TailBuffer;
}

class Supervisor {
 public:
  // In state "stopped", since now.
  explicit Supervisor(SupervisorConfig cfg);
  // Stops the server, as Stop does.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The endpoint of a ready server, starting one when there is none (or
  // the last one failed). Waits at most StartTimeout for it to answer its
  // health check. A Stop during the start kills the server and makes this
  // return ErrCanceled, as does the end of ctx (then its error).
  Result<Endpoint> Ensure(const Context& ctx);
  // Ends the server: SIGTERM, then SIGKILL after 5 s. A start under way is
  // cancelled first. Never fails.
  void Stop();
  SupervisorStatus Status() const;

 private:
  struct Process;

  Result<Endpoint> start(const Context& ctx);
  // The start's wait for the first health answer of 200.
  Result<Endpoint> awaitReady(const Context& ctx, const std::shared_ptr<Process>& p, int port,
                              Endpoint ep);
  void stopLocked();
  void abortStart(const std::shared_ptr<Process>& p);
  Error fail(Error err);
  void waiter(Process* p);
  void setStateLocked(State s);

  const SupervisorConfig cfg_;
  std::mutex start_mu_;  // serialises Ensure and Stop

  mutable std::mutex mu_;
  // Signalled whenever a process's exited flag is set.
  std::condition_variable exited_cv_;
  // Guarded by mu_:
  State state_ = State::kStopped;
  std::shared_ptr<Process> proc_;
  Endpoint endpoint_;
  std::string err_msg_;
  Time since_;
  std::shared_ptr<internal::TailBuffer> tail_;
  // The cancel functions of the Ensure calls under way, for Stop.
  std::map<uint64_t, std::function<void()>> starts_;
  uint64_t next_start_ = 0;
};

// NewSupervisor: the Supervisor for cfg; the caller owns it.
std::unique_ptr<Supervisor> NewSupervisor(SupervisorConfig cfg);

}  // namespace qor::engine

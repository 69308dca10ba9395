// The single entry to AI classification: the Manager owns the provider
// backend that ai.provider chooses ("off", "bundled", "external"), swaps it
// when the configuration changes, reports one status record for the UI, the
// API and the doctor, and runs at most one background installation of the
// built-in engine and model.
//
// A Manager is safe for concurrent use. Two locks, never held together:
// mu_ (read/write) guards the configuration copy and the backend, and is held
// only long enough to copy them, never across a backend call; inst_mu_
// guards the background install's state. thread_mu_ guards the install
// thread's handle and is taken before inst_mu_ where both are needed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ai/engine/catalog.hpp"
#include "internal/ai/engine/hardware.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/http/client.hpp"
#include "internal/paths/paths.hpp"

namespace qor::engine {
class Installer;
struct Installed;
struct Progress;
}  // namespace qor::engine

namespace qor::ai {

// Errors callers test by identity.
inline const Error ErrOff = Error::Sentinel("AI is switched off (ai.provider = \"off\")");
inline const Error ErrNotInstalled = Error::Sentinel("the built-in AI engine is not installed yet");
inline const Error ErrNotLocal = Error::Sentinel("the AI server is not on this machine");
inline const Error ErrInstallRunning = Error::Sentinel("installation is already running");

// One classification request.
struct ClassifyInput {
  std::string Image;                 // the screenshot, a JPEG
  std::string App;                   // may be empty
  std::string Title;                 // may be empty
  std::string Language;              // output language code; empty = the Manager resolves it
  std::vector<std::string> Context;  // recent-activity lines, newest first
  std::string ScreenText;            // text recognised on the screenshot
};

// A classification: the answer's four members, then who answered and how long
// it took.
struct Result {
  std::string Category;
  std::string Activity;
  std::optional<std::string> TaskID;
  double Confidence = 0;
  std::string Provider;  // "bundled" or "external"
  std::string Model;     // the model that answered
  std::string Raw;       // the model's answer text, on success too
  Duration Latency{};    // the whole exchange, both attempts included

  bool operator==(const Result&) const = default;
};

// {"category", "activity", "task_id", "confidence", "provider", "model",
// "raw" (left out when empty), "latency_ns"}.
OrderedJson ToJSON(const Result& r);

// The payload of the error for an answer that cannot be used; find it with
// As<InvalidOutputError>(err). The error unwraps to Err.
struct InvalidOutputError {
  Error Err;        // the parser's error
  std::string Raw;  // the answer text
};
// "the model's answer is unusable: " and err, carrying InvalidOutputError.
Error NewInvalidOutputError(Error err, std::string raw);

// A value together with the error of the call that made it: Classify and
// Test fill in what they got also when they fail (an unusable answer still
// has the category "unknown", the raw answer and the time).
template <class T>
struct Outcome {
  T Value;
  ::qor::Status Err;  // OK, or the failure

  bool ok() const { return Err.has_value(); }
};

struct InstallStatus {
  bool Running = false;
  std::string Phase;  // "engine" or "model"
  std::string File;   // the file being downloaded
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  std::string Error;  // "cancelled" after a cancel, else the failure's text

  bool operator==(const InstallStatus&) const = default;
};

struct BundledInfo {
  std::string ModelID;
  std::string ModelTitle;
  std::string EngineTag;
  std::string EngineVariant;
  bool Installed = false;
  // False while what is still to download has no published checksum in this
  // build's catalogue: an install is then refused.
  bool Available = true;
  int64_t DownloadBytes = 0;  // still to download; 0 when installed
  engine::Hardware Hardware;
  std::string Process;               // the supervisor's state; empty = none
  std::vector<std::string> LogTail;  // llama-server's last lines

  bool operator==(const BundledInfo&) const = default;
};

// The status record of the API and the doctor.
struct Status {
  std::string Provider;  // "off", "bundled", "external"
  // "off", "not_installed", "installing", "starting", "ready", "stopped",
  // "error".
  std::string State;
  std::string Message;
  std::string Model;
  std::optional<BundledInfo> Bundled;
  std::optional<ai::InstallStatus> Install;
  // With the state "error", when the own server was not reached in time:
  // what a user acts on.
  std::optional<http::Reason> Reason;

  bool operator==(const Status&) const = default;
};

// {"kind", "host"}.
OrderedJson ToJSON(const http::Reason& r);
OrderedJson ToJSON(const InstallStatus& s);
OrderedJson ToJSON(const BundledInfo& b);
// The members above in their order, then "reason" (left out when none).
OrderedJson ToJSON(const Status& s);

// The self-test's answer: the classification and the test's whole time.
struct TestResult : Result {
  int64_t LatencyMS = 0;  // whole milliseconds, truncated
};
// The members of ToJSON(Result), then "latency_ms".
OrderedJson ToJSON(const TestResult& r);

struct SummaryInput {
  std::string Subject;   // empty = "a piece of work"
  std::string Text;      // the material to summarise
  std::string Language;  // empty = resolved from ai.output_language
  int MaxChars = 0;      // 0 or less = 120
};

// The synthetic screenshot of a code editor used by Test without an image:
// a 1024 × 640 JPEG, drawn once per process; each call returns a copy.
::qor::Result<std::string> SampleImage();

// What NewManager takes beside the configuration, so that tests need not
// depend on this machine or the network.
struct ManagerOptions {
  // Absent: DetectHardware().
  std::optional<engine::Hardware> Hardware;
  // The installer's HTTP client; absent: each install makes its own.
  std::optional<http::Client> HTTP;
  // Absent: the catalogue carried in the program.
  std::optional<engine::Catalog> Catalog;
};

// Receives every progress report of an install, on the installing thread.
using ProgressFunc = std::function<void(const engine::Progress&)>;

class Backend;

// Threads. Every public operation may be called from any thread, by several
// at once. The manager starts one thread of its own, inst_thread_, the
// background install (StartInstall); it is joined by the next StartInstall,
// by Close and by the destructor. Classify, Test, Summarize and Status take
// the backend and configuration under mu_ shared and call the backend with
// no lock held, so a backend swapped by Apply is closed only after it is out
// of mu_, and a call still using it keeps it alive through its shared_ptr.
// The installer's progress reports arrive on the install thread and take
// inst_mu_ alone.
//
// Locks, in the order they are taken: thread_mu_ (StartInstall, Close), then
// inst_mu_; mu_ is never held together with either. No lock is held while a
// backend or the installer runs.
//
// Lifetime. NewManager's caller owns the manager; the install thread
// captures `this`, which is why the destructor cancels and joins it first.
class Manager {
 public:
  // Cancels a running install, joins its thread and closes the backend.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the whole configuration last applied.
  config::Config Config() const;
  // True while a backend is active (provider "bundled" or "external").
  bool Enabled() const;

  // Validates cfg and puts it in place. The backend (and a running
  // llama-server with it) is kept when ai.provider, ai.bundled and
  // ai.external are unchanged; otherwise a new one replaces it and the old
  // one is closed. An invalid cfg changes nothing.
  ::qor::Status Apply(const config::Config& cfg);

  // Classifies one screenshot. ErrOff without a backend; an empty Language
  // becomes the resolved ai.output_language.
  Outcome<ai::Result> Classify(const Context& ctx, ClassifyInput in) const;

  // Classifies image (absent: the sample picture, with its application and
  // title) and reports the time taken, also when it fails.
  Outcome<ai::TestResult> Test(const Context& ctx, std::optional<std::string> image) const;

  // One work-log line for in. ErrOff without a backend; ErrNotLocal for an
  // external server off this machine unless allow_remote.
  ::qor::Result<std::string> Summarize(const Context& ctx, bool allow_remote,
                                       SummaryInput in) const;

  // The status record, with the background install laid over it. Its
  // bundled record describes the built-in AI whatever the provider.
  ai::Status Status(const Context& ctx) const;

  // A copy of the background install's state.
  ai::InstallStatus InstallStatus() const;
  // Starts the background install of the built-in engine and model and
  // returns at once; ErrInstallRunning while one runs.
  ::qor::Status StartInstall();
  // Cancels the running background install, if any, without waiting for it.
  void CancelInstall();
  // A synchronous install for the command line; leaves the background
  // install's state alone.
  ::qor::Result<engine::Installed> Install(const Context& ctx, ProgressFunc progress);

  // Cancels and joins a running install and closes the backend. Afterwards
  // Classify and Summarize return ErrOff and Status reads "off".
  ::qor::Status Close();

  const engine::Catalog& Catalog() const { return catalog_; }
  const engine::Hardware& Hardware() const { return hw_; }

 private:
  friend ::qor::Result<std::unique_ptr<Manager>> NewManager(paths::Dirs dirs, log::Logger log,
                                                            const config::Config& cfg,
                                                            ManagerOptions options);
  Manager(paths::Dirs dirs, log::Logger log, engine::Hardware hw, engine::Catalog catalog);

  // The progress callback of the background install.
  void onProgress(const engine::Progress& p);
  // Takes the backend and the configuration under the read lock.
  std::pair<std::shared_ptr<Backend>, config::Config> snapshot() const;

  const paths::Dirs dirs_;
  const log::Logger log_;
  const engine::Hardware hw_;
  const engine::Catalog catalog_;
  std::shared_ptr<engine::Installer> installer_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  config::Config cfg_;
  std::shared_ptr<Backend> backend_;
  bool applied_ = false;  // false until the first Apply

  mutable std::mutex inst_mu_;
  // Guarded by inst_mu_:
  CancelFunc inst_cancel_;  // empty = no install running
  ai::InstallStatus inst_state_;
  std::map<std::string, int64_t> inst_prog_;  // phase + "/" + file → bytes done

  std::mutex thread_mu_;
  // Guarded by thread_mu_:
  std::jthread inst_thread_;
};

// A Manager for dirs and cfg (the caller owns it); log may discard. Fails
// with "load engine catalog: %w" or when cfg does not apply.
::qor::Result<std::unique_ptr<Manager>> NewManager(paths::Dirs dirs, log::Logger log,
                                                   const config::Config& cfg,
                                                   ManagerOptions options = {});

}  // namespace qor::ai

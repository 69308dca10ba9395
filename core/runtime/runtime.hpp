// The running tracker for one configuration directory and one data
// directory: builds, wires, starts, reconfigures and stops every part.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/api/api.hpp"
#include "internal/base/sync.hpp"
#include "internal/http/server.hpp"
#include "internal/config/config.hpp"
#include "internal/connector/connector.hpp"
#include "internal/idle/idle.hpp"
#include "internal/lock/lock.hpp"
#include "internal/paths/paths.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/power/power.hpp"
#include "internal/recording/recording.hpp"

namespace qor::store {
class Store;
struct Upgrade;
struct OpenOptions;
}
namespace qor::rules {
class Watcher;
}
namespace qor::screenshots {
class Vault;
}
namespace qor::doctor {
struct Report;
}
namespace qor::clickhouse {
class Exporter;
}
namespace qor::ocr {
class Reader;
}
namespace qor::ai {
class Manager;
}

namespace qor::runtime {

// The same value as the lock package's, so callers test it here.
inline const Error& ErrAlreadyRunning = lock::ErrAlreadyRunning;

// A host's start-at-login entry.
struct Autostart {
  std::string ID;
  std::string Name;
  std::vector<std::string> Exec;
};

// A host's install hook: (installer path, install kind).
using Installer = std::function<Status(const std::string& path, const std::string& kind)>;

struct RuntimeOptions {
  paths::Dirs Dirs;
  std::optional<config::Config> Config;
  // With Config: what config.toml itself held when Config was read from it
  // (before the environment and flags). Saves write the file's own values
  // for the settings in which Config differs from it. Without it, Config
  // counts as the file's own settings; without Config, New reads the file
  // and lays the environment over it.
  std::optional<config::FileSettings> File;
  log::Logger Log;
  std::string Version;
  bool Lock = false;
  // Exactly these connectors when set, even when empty.
  std::optional<std::vector<std::shared_ptr<connector::Connector>>> Connectors;
  std::shared_ptr<idle::Detector> Idle;
  std::shared_ptr<power::Reader> Power;
  std::optional<runtime::Autostart> Autostart;
  Installer Install;
  // How often the power watch reads the power source, and the update loop's
  // waits before its first check and between checks; tests shorten them.
  Duration PowerEvery = std::chrono::seconds(30);
  Duration UpdateFirstWait = std::chrono::minutes(2);
  Duration UpdateEvery = std::chrono::hours(24);
  // Ends New's one long wait, an upgrade of the database, which takes as
  // long as it takes: serve passes its command's context, so that Ctrl+C
  // stops it (rolled back whole). Never ends by default.
  Context Ctx;
  // Told, beside the log line, right before New upgrades the database (serve
  // prints it where its banner goes).
  std::function<void(const store::Upgrade&)> Upgrading;
};

using ConnectorInfo = api::ConnectorInfo;
using Screenshot = api::Screenshot;

// Threads. Every public operation is safe to call from any thread (the API's
// workers, the control socket's, the command line) once New has returned.
// The runtime starts and joins these threads of its own:
//   - one per running connector (running_), joined by stopLocked;
//   - janitor_: the sealing pass, the screenshot janitor, the power watch
//     and, for a host that installs updates, the update loop, joined by
//     Close;
//   - listeners_: each language hook runs on a thread of its own, outside
//     every lock, joined by Close;
//   - control_'s server threads, which call the public operations.
//
// Locks, in the order they are taken (never the other way round):
//   1. mu_, the lifecycle lock, taken through Guard (a thread that already
//      holds it and takes it again aborts in debug builds). Held while
//      connectors start and stop, so no connector thread, nor anything it
//      calls (the pipeline, the Policy, the Vault, the store, a gate), may
//      take it: stopLocked joins the thread under mu_.
//   2. cfg_mu_, readers-writer, over the configuration. liveConfig() takes it
//      shared, also from under mu_ and from the Policy's, the Vault's and the
//      pipeline's callbacks; only UpdateConfig and the hook registrations
//      take it exclusively, briefly, and call nothing while they hold it.
// The Policy, the Vault, the registry, the pipeline and the store have locks
// of their own. Their callbacks into the runtime read only liveConfig() (or
// defer_ai_), so they may hold those locks across them; the runtime calls
// none of them while it holds cfg_mu_.
//
// Lifetimes. The Policy and the Vault are shared: the connectors (SetGate,
// SetVault) and the pipeline hold them, and their callbacks, like the
// pipeline's, capture this runtime's `this` without owning it. So the runtime
// must outlive every use of them: Close joins every thread the runtime
// started before it closes the store, and a caller that keeps a connector it
// gave in RuntimeOptions::Connectors must not run it after the runtime is
// gone. Members are destroyed in reverse order of declaration: pipe_ (which
// holds a plain pointer to the store) goes before store_.
class Runtime : public api::Service, public api::Autostarter, public api::Updater {
 public:
  // Owned by the caller. Nothing runs until Start.
  static Result<std::unique_ptr<Runtime>> New(RuntimeOptions opts);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the connectors the configuration enables, the janitors and the
  // control socket; they run until ctx ends or Close. Once only.
  Status Start(const Context& ctx);
  // Stops and joins every thread, then closes the store and the lock. Safe
  // to call more than once; the destructor calls it. Must not be called from
  // a thread the runtime started (it would wait for itself).
  Status Close();

  // Live configuration.
  config::Config Config() override { return liveConfig(); }
  // The only writer. change works on a copy of the live configuration;
  // what it changed is saved over config.toml's own settings (read again
  // when the file was edited since), never with this run's overrides.
  Result<config::Config> UpdateConfig(const api::ConfigChange& change) override;
  Result<config::Config> SetTracking(bool on) override;
  bool TrackingEnabled() override;
  Result<recording::RecordingState> Pause(Duration d) override;
  Result<recording::RecordingState> Resume() override;
  recording::RecordingState RecordingStatus(const Context& ctx) override;
  // For the live ai.ocr settings.
  ocr::Status OCRStatus(const Context& ctx) override;

  // Tracker operations.
  Result<pipeline::IngestResult> Capture(const Context& ctx, bool classify) override;
  Result<pipeline::IngestResult> Ingest(const Context& ctx, model::Observation o) override;
  Result<Screenshot> ReadScreenshot(const std::string& ref) override;
  // The doctor report over the live configuration.
  doctor::Report Doctor(const Context& ctx) override;
  std::vector<ConnectorInfo> Connectors() override;

  std::string Version() override { return version_; }
  std::string DataDir() override { return dirs_.Data; }
  std::string ShotsDir() override { return dirs_.ShotsDir(); }
  store::Store& Store() override { return *store_; }
  rules::Watcher& Rules() override { return *rules_; }
  clickhouse::Exporter& ClickHouse() override { return *clickhouse_; }
  const paths::Dirs& Dirs() const { return dirs_; }
  pipeline::Pipeline* Pipeline() const { return pipe_.get(); }
  // The AI provider manager; owned by the runtime.
  ai::Manager& AI() { return *ai_; }
  // Start at login for the host's entry; without one, unavailable.
  Result<api::AutostartStatus> AutostartStatus() override;
  api::AutostartChange SetAutostart(bool on) override;
  // Self-update through the update manager. Installing needs the host's
  // install hook; without one the manager never offers an installer.
  update::Status UpdateStatus() override;
  update::Status CheckUpdate(const Context& ctx) override;
  std::pair<update::Status, qor::Status> DownloadUpdate() override;
  std::pair<update::Status, qor::Status> InstallUpdate() override;

  // The local API over this runtime (no token guard).
  http::Handler Handler();

  // Host listeners: the resolved interface language / the ui.language text.
  void OnLanguageChange(std::function<void(const std::string&)> fn);
  void OnLanguagePreferenceChange(std::function<void(const std::string&)> fn);

 private:
  struct RunningConnector {
    CancelFunc cancel;
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    Duration interval{0};
    std::string options;
  };
  struct BatteryState {
    power::State power;
    std::string readErr;
    bool on = false;
    std::optional<Time> deferSince;
    std::optional<Time> pendingSince;
  };

  Runtime() = default;
  config::Config liveConfig() const;

  // The lifecycle lock, with a check (in debug builds) that a thread already
  // holding it never takes it again, e.g. from a change function given to
  // UpdateConfig: that would deadlock.
  class Guard {
   public:
    explicit Guard(const Runtime* r);
    ~Guard();
    void lock();
    void unlock();

   private:
    const Runtime* r_;
    bool owns_ = false;
  };

  Status buildLocked(RuntimeOptions& opts);
  // The store's open: its upgrade, if one is due, logged.
  store::OpenOptions storeOptions(const RuntimeOptions& opts) const;
  std::vector<std::shared_ptr<connector::Connector>> defaultConnectors();
  void sealScreenshots(const Context& ctx);

  void reconcileLocked();
  void startLocked(const std::shared_ptr<connector::Connector>& c, Duration interval,
                   const config::AnyTable& options, const std::string& key);
  void stopLocked(const std::string& id);
  Duration effectiveInterval(const std::string& id, const config::Config& cfg) const;
  Status validateConnectorOptions(const config::Config& cfg);
  // The Summarizer handed to connectors that ask for one: a one-line summary
  // by the local AI. When no local AI can write it, the error is
  // claudecode::ErrNoLocalAI wrapping the cause.
  Result<std::string> summarize(const Context& ctx, const std::string& subject, const std::string& text,
                                bool allow_remote);

  std::unique_ptr<update::Manager> newUpdateManager() const;
  void startUpdatesLocked(const Context& ctx);
  void watchUpdates(const Context& ctx);

  // A change as it is saved and as it runs: see UpdateConfig.
  struct Rebased {
    config::Config file;
    config::Config run;
    bool reread = false;
  };
  Result<Rebased> rebaseLocked(const config::Config& before, const config::Config& changed);

  void serveControl();
  void closeControl();
  void syncPause(const config::Config& cfg);
  void watchPower(const Context& ctx);
  void refreshPower(const Context& ctx);
  bool applyBatteryLocked(const config::Battery& b);
  void classifyBacklogLocked(Time since, Time until);

  // Set by New and buildLocked before any thread starts, read-only after
  // (store_ and lock_ are closed by Close once every thread is joined):
  std::string version_;
  paths::Dirs dirs_;
  log::Logger log_;
  std::unique_ptr<lock::Lock> lock_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<ai::Manager> ai_;  // the pipeline's AI: declared before it
  std::unique_ptr<pipeline::Pipeline> pipe_;
  // Reads the store; its loop runs on janitor_.
  std::unique_ptr<clickhouse::Exporter> clickhouse_;
  std::unique_ptr<ocr::Reader> ocr_;
  connector::Registry reg_;
  std::unique_ptr<rules::Watcher> rules_;
  std::shared_ptr<idle::Detector> idle_;
  std::shared_ptr<recording::Policy> policy_;
  std::optional<runtime::Autostart> start_;
  Installer install_;
  Duration power_every_{0};
  Duration update_first_wait_{0};
  Duration update_every_{0};
  // Guards its own state; its download task is cancelled by Close and
  // joined when the manager goes.
  std::unique_ptr<update::Manager> upd_;
  std::shared_ptr<screenshots::Vault> vault_;
  std::shared_ptr<power::Reader> power_reader_;
  std::string host_;

  Kick seal_kick_;  // safe from any thread
  // Written under mu_, read by the pipeline without it.
  std::atomic<bool> defer_ai_{false};

  mutable std::shared_mutex cfg_mu_;
  // Guarded by cfg_mu_:
  config::Config cfg_;
  std::vector<std::function<void(const std::string&)>> lang_hooks_;
  std::vector<std::function<void(const std::string&)>> pref_hooks_;

  mutable std::mutex mu_;
  mutable std::atomic<std::thread::id> mu_owner_{};  // for Guard's debug check
  // Guarded by mu_:
  // config.toml's own settings as last read or saved. cfg_ differs from
  // them in this run's overrides (the environment, serve's flags), which
  // UpdateConfig keeps out of the file.
  config::FileSettings file_;
  bool started_ = false;
  bool closed_ = false;
  Context base_ctx_;  // Start's context, the parent of every connector's
  std::optional<Context> bg_ctx_;  // the loops' context, set by Start
  std::map<std::string, RunningConnector> running_;
  CancelFunc stop_janitor_;
  BatteryState battery_;
  // Set by Start under mu_; closed and cleared by Close after closed_ is set
  // (so no Start can follow) and outside mu_, because its handlers take mu_.
  std::unique_ptr<http::Server> control_;

  // The last pass of each running connector: written from its thread,
  // read by Connectors(). Apart from running_ so that neither waits on mu_,
  // which is held while a connector stops. A leaf lock: nothing is called
  // while it is held. An entry is made by startLocked and dropped by
  // stopLocked once the connector's thread has ended.
  using PassSlot = std::optional<connector::PassOutcome>;
  mutable std::mutex outcomes_mu_;
  // Guarded by outcomes_mu_ (the slots' contents too):
  std::map<std::string, std::shared_ptr<PassSlot>> outcomes_;
  void recordPass(PassSlot& slot, const qor::Status& pass);

  // Waited for by Close outside mu_: the power watch takes mu_.
  WaitGroup janitor_;
  WaitGroup listeners_;
};

}  // namespace qor::runtime

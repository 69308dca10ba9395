/*
 * Builds one tracker from its options, wires the store, AI manager, pipeline, recording policy,
 * screenshot vault and connectors together, then starts and stops them. New settles directories
 * and configuration, and buildLocked opens the lock and the store and registers the given or
 * built-in connectors plus any external ones; if that fails, Close runs on the half-built runtime.
 * Start runs the pipeline worker, the checkpointer and the background loops on a cancellable child
 * context, then the enabled connectors, the update loop and the control socket. Close stops
 * connectors and loops under the lifecycle lock, then outside it joins threads and closes the
 * pipeline, AI, idle detector, store and lock, in that order.
 */
#include "runtime/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/ai/manager.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/activitywatch/activitywatch.hpp"
#include "internal/connectors/browser/browser.hpp"
#include "internal/connectors/claudecode/claudecode.hpp"
#include "internal/connectors/external/external.hpp"
#include "internal/connectors/git/git.hpp"
#include "internal/connectors/github/github.hpp"
#include "internal/connectors/gitlab/gitlab.hpp"
#include "internal/connectors/jira/jira.hpp"
#include "internal/connectors/mattermost/mattermost.hpp"
#include "internal/connectors/window/window.hpp"
#include "internal/connectors/youtrack/youtrack.hpp"
#include "internal/ocr/ocr.hpp"
#include "internal/rules/rules.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/sink/clickhouse/clickhouse.hpp"
#include "internal/store/store.hpp"

namespace qor::runtime {

namespace {

// The pipeline's view of the AI manager, which the runtime owns and keeps
// until the pipeline is closed.
class ManagerAI : public pipeline::AI {
 public:
  // Holds only a reference. ai_ is declared before pipe_, so the manager is destroyed after the
  // pipeline that calls it through this adapter.
  explicit ManagerAI(ai::Manager& m) : m_(m) {}
  bool Enabled() override { return m_.Enabled(); }
  config::Config Config() override { return m_.Config(); }
  // Forwards with no lock of the runtime's, so the pipeline may call it from its worker while mu_
  // is held elsewhere.
  ai::Outcome<ai::Result> Classify(const Context& ctx, const ai::ClassifyInput& in) override {
    return m_.Classify(ctx, in);
  }

 private:
  ai::Manager& m_;
};

}  // namespace

// Takes the lock in the constructor, so a Guard covers exactly its enclosing scope unless unlock()
// is called early.
Runtime::Guard::Guard(const Runtime* r) : r_(r) { lock(); }
Runtime::Guard::~Guard() {
  // owns_ is false after an explicit unlock(), so the destructor never unlocks a mutex this Guard
  // no longer holds.
  if (owns_) unlock();
}

void Runtime::Guard::lock() {
#ifndef NDEBUG
  // std::mutex is not recursive, so a second lock from the owning thread would block for ever or
  // be undefined; the recorded owner id turns that into an immediate, named abort in debug builds.
  if (r_->mu_owner_.load() == std::this_thread::get_id()) {
    std::fprintf(stderr,
                 "qor: runtime lifecycle lock taken twice on one thread (a change function or a "
                 "connector called back into the runtime)\n");
    std::abort();
  }
#endif
  r_->mu_.lock();
  // The owner is recorded only once the mutex is held, so another thread's check never compares
  // against an id that does not yet hold it.
  r_->mu_owner_.store(std::this_thread::get_id());
  owns_ = true;
}

void Runtime::Guard::unlock() {
  // Cleared before the mutex is released: clearing it afterwards could wipe the id that the next
  // owner has just stored.
  r_->mu_owner_.store(std::thread::id());
  owns_ = false;
  r_->mu_.unlock();
}

Result<std::unique_ptr<Runtime>> Runtime::New(RuntimeOptions opts) {
  std::unique_ptr<Runtime> r(new Runtime());
  r->log_ = opts.Log;
  // Defaults are used only when both directories are empty; if either is set, opts.Dirs is taken
  // as it is.
  if (opts.Dirs.Config.empty() && opts.Dirs.Data.empty()) {
    QOR_ASSIGN_OR_RETURN(r->dirs_, paths::Default());
  } else {
    r->dirs_ = opts.Dirs;
  }
  // The directories must exist before the config file, lock file or database inside them is
  // touched.
  QOR_RETURN_IF_ERROR(r->dirs_.Ensure());
  // A given Config is validated but its errors are returned unwrapped, while errors from reading
  // the file get the "config" prefix.
  if (opts.Config) {
    config::Config c = opts.Config->Clone();
    QOR_RETURN_IF_ERROR(c.Validate());
    if (opts.File) {
      r->file_ = std::move(*opts.File);
    } else {
      // An unreadable file gets the stamp of a missing one: the first save
      // looks again and fails with the read error while it stays so.
      r->file_ = {c, config::StampFile(r->dirs_.ConfigFile()).value_or(config::FileStamp{})};
    }
    r->cfg_ = std::move(c);
  } else {
    auto file = config::ReadFileSettings(r->dirs_.ConfigFile());
    if (!file) return Fail(Wrap(file.error(), "config"));
    // Effective lays the process environment over the file's settings; file_ keeps the file's own
    // values so that saves can leave those overrides out.
    auto c = config::Effective(file->Settings, config::ProcessEnv());
    if (!c) return Fail(Wrap(c.error(), "config"));
    r->file_ = std::move(*file);
    r->cfg_ = std::move(*c);
  }
  r->rules_ = rules::NewWatcher(r->dirs_.RulesFile());
  r->version_ = opts.Version;
  r->start_ = opts.Autostart;
  r->install_ = opts.Install;
  r->power_every_ = opts.PowerEvery;
  r->update_first_wait_ = opts.UpdateFirstWait;
  r->update_every_ = opts.UpdateEvery;
  r->upd_ = r->newUpdateManager();
  // From here on a failure closes what was built.
  if (auto st = r->buildLocked(opts); !st) {
    (void)r->Close();
    return Fail(st.error());
  }
  return r;
}

store::OpenOptions Runtime::storeOptions(const RuntimeOptions& opts) const {
  store::OpenOptions o;
  // The tracker waits for an upgrade that another process (`qor emit`) has
  // under way and then finds it applied, rather than fail to start.
  o.WaitForUpgrade = true;
  // The caller's hook is captured by value, so the callback does not depend on opts outliving
  // store::Open.
  o.Hooks.Upgrading = [this, hook = opts.Upgrading](const store::Upgrade& u) {
    log_.Info(store::UpgradeLine(u), {{"files", JoinStrings(u.Files, " ")}});
    if (hook) hook(u);
  };
  o.Hooks.Upgraded = [this](const store::Upgrade&, Duration took) {
    log_.Info("database upgraded", {{"took", took}});
  };
  o.Hooks.Waiting = [this] { log_.Info("waiting for another process that upgrades the database"); };
  return o;
}

// The lock is taken before the store opens, so a second instance fails before it creates or
// touches the database; ai_ is built before the pipeline because ManagerAI holds a reference to
// it.
Status Runtime::buildLocked(RuntimeOptions& opts) {
  if (opts.Lock) {
    QOR_ASSIGN_OR_RETURN(lock_, lock::Acquire(dirs_.LockFile()));
  }
  QOR_ASSIGN_OR_RETURN(store_, store::Open(opts.Ctx, dirs_.DBFile(), storeOptions(opts)));
  QOR_ASSIGN_OR_RETURN(ai_, ai::NewManager(dirs_, log_, liveConfig()));
  // Injected detectors and readers win; otherwise the platform defaults are built here.
  idle_ = opts.Idle ? opts.Idle : std::shared_ptr<idle::Detector>(idle::New());
  power_reader_ = opts.Power ? opts.Power : std::shared_ptr<power::Reader>(power::New());
  // The policy reads the Recording settings on every call through liveConfig, so later
  // configuration changes reach it without rebuilding it.
  policy_ = std::make_shared<recording::Policy>([this] { return liveConfig().Recording; }, idle_);
  // The pause in the starting configuration is applied once the policy exists, before any
  // connector or ingest can consult it.
  syncPause(liveConfig());
  vault_ = std::make_shared<screenshots::Vault>(dirs_.ScreenshotKeyFile(),
                                                [this] { return liveConfig().Screenshots.Encrypt; },
                                                screenshots::SystemKeychain());
  char host[HOST_NAME_MAX + 1] = {};
  // On failure host_ stays empty, and the pipeline and the ClickHouse exporter are given that
  // empty host.
  if (::gethostname(host, sizeof host) == 0) host_ = host;

  ocr_ = ocr::NewReader();
  pipeline::Options po;
  po.Store = store_.get();
  po.AI = std::make_shared<ManagerAI>(*ai_);
  po.OCR = ocr_.get();
  po.ShotsDir = dirs_.ShotsDir();
  po.Host = host_;
  po.Sources = [this] { return liveConfig().AI.ClassifySources; };
  po.Dedup = [this] { return liveConfig().Screenshots.Dedup; };
  po.Policy = policy_;
  po.Log = log_;
  po.Vault = vault_;
  // Reads the atomic alone, so the pipeline learns about battery deferral without taking mu_.
  po.Defer = [this] { return defer_ai_.load(); };
  pipe_ = std::make_unique<pipeline::Pipeline>(std::move(po));
  clickhouse_ = clickhouse::New(
      *store_, [this] { return liveConfig().Sinks.ClickHouse; }, dirs_.SinkStateFile("clickhouse"), host_, log_);

  // A given list is used as it stands, even when empty, in which case no built-in connector is
  // registered.
  auto list = opts.Connectors ? *opts.Connectors : defaultConnectors();
  for (auto& c : list) {
    // Each optional capability is found by dynamic_cast, so one connector may receive the gate,
    // the vault and the summarizer together.
    if (auto* g = dynamic_cast<connector::GateSetter*>(c.get())) g->SetGate(policy_);
    if (auto* v = dynamic_cast<connector::VaultSetter*>(c.get())) v->SetVault(vault_);
    if (auto* m = dynamic_cast<connector::SummarizerSetter*>(c.get())) {
      m->SetSummarizer([this](const Context& ctx, const std::string& subject, const std::string& text,
                              bool allow_remote) { return summarize(ctx, subject, text, allow_remote); });
    }
    // Any registration or source error here fails New; for external connectors below, a Register
    // error only skips that connector.
    QOR_RETURN_IF_ERROR(reg_.Register(c));
    QOR_RETURN_IF_ERROR(store_->UpsertSource(Context::Background(), c->Describe()));
  }
  // Connector programs the user added; the built-in ones keep their ids.
  external::Loaded ext = external::Load(dirs_.ConnectorsDir(), dirs_.ConnectorStateDirFunc(), log_);
  // A partial load still yields the connectors that did load; the error is only logged.
  if (ext.Err) log_.Warn("some external connectors were not loaded", {{"err", *ext.Err}});
  for (auto& c : ext.Connectors) {
    if (auto st = reg_.Register(c); !st) {
      log_.Warn("external connector skipped", {{"dir", c->Dir()}, {"err", st.error()}});
      continue;
    }
    QOR_RETURN_IF_ERROR(store_->UpsertSource(Context::Background(), c->Describe()));
    log_.Info("external connector found", {{"id", c->ID()}, {"dir", c->Dir()}});
  }
  // Invalid connector options do not fail New; only a warning is logged.
  if (auto st = validateConnectorOptions(Config()); !st) {
    log_.Warn("connector options are invalid", {{"err", st.error()}});
  }
  return OK();
}

Result<std::string> Runtime::summarize(const Context& ctx, const std::string& subject, const std::string& text,
                                       bool allow_remote) {
  // Checked before any AI call, so while deferral is on, no summary reaches any provider.
  if (defer_ai_.load()) return Fail("the AI is put off while on battery");
  auto got = ai_->Summarize(ctx, allow_remote, ai::SummaryInput{.Subject = subject, .Text = text, .MaxChars = 120});
  // Only these three causes are rewrapped under ErrNoLocalAI, with the cause kept so that both
  // errors still match Is; any other failure is returned unchanged.
  if (!got && (got.error().Is(ai::ErrOff) || got.error().Is(ai::ErrNotLocal) || got.error().Is(ai::ErrNotInstalled))) {
    return Fail(Wrap2(claudecode::ErrNoLocalAI, got.error(), "{}: {}"));
  }
  return got;
}

// Close returns at once when already closed, so an explicit Close followed by destruction is fine.
Runtime::~Runtime() { (void)Close(); }

Status Runtime::Start(const Context& ctx) {
  Guard g(this);
  // closed_ is checked first, so a Start after Close reports "closed" even if the runtime had been
  // started.
  if (closed_) return Fail("runtime is closed");
  if (started_) return Fail("runtime is already started");
  started_ = true;
  base_ctx_ = ctx;
  // The worker ends with the caller's context or at Close, not with the
  // loops.
  pipe_->Start(ctx);
  // Checkpoints off the path of ingest and capture: a writer that ran one
  // kept every other waiting through its fsyncs.
  if (auto st = store_->StartCheckpointer(); !st) {
    log_.Warn("checkpoints stay with the writers", {{"err", st.error()}});
  }
  // The loops run on a child of ctx that Close can cancel through stop_janitor_, independently of
  // the caller's context.
  auto [bg, cancel] = WithCancel(ctx);
  stop_janitor_ = cancel;
  bg_ctx_ = bg;
  janitor_.Go([this, bg = bg] { sealScreenshots(bg); });
  janitor_.Go([this, bg = bg] {
    screenshots::Janitor(bg, dirs_.ShotsDir(), [this] { return liveConfig().Screenshots.TTLDays; },
                         std::chrono::hours(1), log_);
  });
  // A failed first reading leaves battery_.power at its default. Battery mode is settled before
  // reconcileLocked, so connectors start with the battery interval straight away.
  if (auto st = power_reader_->Read(ctx); st) battery_.power = *st;
  applyBatteryLocked(liveConfig().Battery);
  janitor_.Go([this, bg = bg] { watchPower(bg); });
  janitor_.Go([this, bg = bg] { clickhouse_->Run(bg); });
  reconcileLocked();
  startUpdatesLocked(bg);
  // Called while mu_ is held; the request handlers that take mu_ run on the server's threads and
  // simply wait until Start returns.
  serveControl();
  return OK();
}

void Runtime::serveControl() {
  std::string path = dirs_.ControlSocket();
  ::unlink(path.c_str());  // left by a tracker that was killed
  // On failure the runtime runs on without a control socket; only a warning is logged.
  auto l = http::ListenUnix(path);
  if (!l) {
    log_.Warn("control socket unavailable: agents cannot change settings over MCP",
              {{"path", path}, {"err", l.error()}});
    return;
  }
  (void)::chmod(path.c_str(), 0600);
  http::ServerOptions so;
  so.read_header_timeout = std::chrono::seconds(10);
  // No other time-out: agents keep their connection as long as they like.
  so.idle_timeout = std::chrono::hours(24);
  so.write_timeout = std::chrono::hours(24);
  so.oversized_to_handler = true;
  so.on_error = [log = log_](const Error& e) { log.Warn("control socket stopped", {{"err", e}}); };
  // The socket speaks the API only; access is the socket file's mode.
  control_ = std::make_unique<http::Server>(
      [api = Handler()](http::Request& q, http::Response& r) {
        // Only paths under /api/ reach the API handler; every other path gets a 404.
        if (StartsWith(q.path, "/api/")) {
          api(q, r);
        } else {
          http::NotFound(q, r);
        }
      },
      so);
  // A Serve error is logged only; control_ stays set, so closeControl still closes and unlinks it.
  if (auto st = control_->Serve(std::move(*l)); !st) {
    log_.Warn("control socket stopped", {{"err", st.error()}});
  }
}

void Runtime::closeControl() {
  if (!control_) return;
  // Must run outside mu_, because in-flight handlers may be waiting for that lock.
  control_->Close();
  control_.reset();
  ::unlink(dirs_.ControlSocket().c_str());
}

// Seals everything in the shots directory, then waits an hour or until seal_kick_ wakes it, and
// stops when the loops' context is cancelled.
void Runtime::sealScreenshots(const Context& ctx) {
  while (!ctx.Done()) {
    auto n = vault_->SealAll(ctx, dirs_.ShotsDir());
    // An error that comes with cancellation is the loop shutting down, so it is not logged.
    if (!n && !ctx.Done()) {
      log_.Warn("screenshots could not all be encrypted", {{"err", n.error()}});
    } else if (n && *n > 0) {
      log_.Info("screenshots encrypted", {{"files", *n}});
    }
    if (seal_kick_.Wait(ctx, std::chrono::hours(1)) == Kick::Woke::kCanceled) return;
  }
}

Status Runtime::Close() {
  {
    Guard g(this);
    if (closed_) return OK();
    closed_ = true;
    // The ids are copied first so that stopLocked can change running_ without invalidating the
    // loop.
    std::vector<std::string> ids;
    for (auto& [id, rc] : running_) ids.push_back(id);
    for (auto& id : ids) stopLocked(id);
    // Cancels the loops' context; their threads are joined below, outside the lock.
    if (stop_janitor_) stop_janitor_();
    // A running download ends as cancelled; its task is joined when the
    // manager goes with the runtime.
    if (upd_) upd_->Close();
  }
  // closed_ is already set, so no Start can create a new server after this point.
  closeControl();
  janitor_.Wait();
  listeners_.Wait();
  // The pipeline goes before the store because it writes through a plain pointer to it.
  if (pipe_) pipe_->Close();
  // Stops a running install and any engine process.
  if (ai_) (void)ai_->Close();

  if (idle_) (void)idle_->Close();
  Status st = OK();
  // Only the store's close status is returned; the other closes are ignored.
  if (store_) st = store_->Close();
  if (lock_) lock_->Release();
  return st;
}

// The built-in connectors that exist in this build, in their fixed order.
std::vector<std::shared_ptr<connector::Connector>> Runtime::defaultConnectors() {
  // window alone is given the shots directory; the rest take only the logger.
  return {std::shared_ptr<connector::Connector>(window::New(dirs_.ShotsDir(), log_)),
          std::shared_ptr<connector::Connector>(git::New(log_)),
          std::shared_ptr<connector::Connector>(browser::New(log_)),
          std::shared_ptr<connector::Connector>(activitywatch::New(log_)),
          std::shared_ptr<connector::Connector>(mattermost::New(log_)),
          std::shared_ptr<connector::Connector>(github::New(log_)),
          std::shared_ptr<connector::Connector>(gitlab::New(log_)),
          std::shared_ptr<connector::Connector>(jira::New(log_)),
          std::shared_ptr<connector::Connector>(youtrack::New(log_)),
          std::shared_ptr<connector::Connector>(claudecode::New(log_))};
}

}  // namespace qor::runtime

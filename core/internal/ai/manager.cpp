/*
 * Manager keeps the current AI configuration and backend behind a shared mutex, and Classify,
 * Summarize and Status copy both out through snapshot so that calls run without the lock held.
 * Apply rebuilds the backend only when the provider, bundled or external settings change, and
 * closes the old one after the swap. A background install runs on one jthread: thread_mu_
 * serialises starting and joining it, while inst_mu_ guards the cancel function, the per-file
 * progress map and the reported InstallStatus. NewManager must create installer_ before the first
 * Apply, and Close cancels and joins the install before closing the backend.
 */
#include "internal/ai/manager.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/ai/backend.hpp"
#include "internal/ai/engine/installer.hpp"
#include "internal/ai/schema/schema.hpp"
#include "internal/base/text.hpp"

namespace qor::ai {

namespace {

constexpr std::string_view kOffMessage =
    "AI is off: nothing is downloaded, running or kept in memory";
constexpr std::string_view kCancelled = "cancelled";

// An unset variable reads as an empty string, so the language resolution cannot tell it apart from
// a variable set to empty.
std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

std::string resolveLanguage(const config::Config& cfg) {
  return schema::ResolveLanguage(cfg.AI.OutputLanguage, processEnv);
}

// Whether two configurations need the same backend.
bool sameBackend(const config::AI& a, const config::AI& b) {
  // A change that touches only fields outside these three, such as the output language, compares
  // as the same backend.
  return a.Provider == b.Provider && a.Bundled == b.Bundled && a.External == b.External;
}

Error notBundled(const config::Config& cfg) {
  return Error(fmt::format("the built-in engine is only used when ai.provider = {} (it is {})",
                           Quote("bundled"), Quote(cfg.AI.Provider)));
}

}  // namespace

// Both fields are always written, even when empty.
OrderedJson ToJSON(const http::Reason& r) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = r.Kind;
  j["host"] = r.Host;
  return j;
}

// running and both byte counts are always present; phase, file and error appear only when
// non-empty.
OrderedJson ToJSON(const InstallStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["running"] = s.Running;
  if (!s.Phase.empty()) j["phase"] = s.Phase;
  if (!s.File.empty()) j["file"] = s.File;
  j["bytes_done"] = s.BytesDone;
  j["bytes_total"] = s.BytesTotal;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

OrderedJson ToJSON(const BundledInfo& b) {
  OrderedJson j = OrderedJson::object();
  if (!b.ModelID.empty()) j["model_id"] = b.ModelID;
  if (!b.ModelTitle.empty()) j["model_title"] = b.ModelTitle;
  if (!b.EngineTag.empty()) j["engine_tag"] = b.EngineTag;
  if (!b.EngineVariant.empty()) j["engine_variant"] = b.EngineVariant;
  j["installed"] = b.Installed;
  j["available"] = b.Available;
  j["download_bytes"] = b.DownloadBytes;
  j["hardware"] = engine::ToJSON(b.Hardware);
  if (!b.Process.empty()) j["process"] = b.Process;
  if (!b.LogTail.empty()) j["log_tail"] = b.LogTail;
  return j;
}

OrderedJson ToJSON(const Status& s) {
  OrderedJson j = OrderedJson::object();
  j["provider"] = s.Provider;
  j["state"] = s.State;
  if (!s.Message.empty()) j["message"] = s.Message;
  if (!s.Model.empty()) j["model"] = s.Model;
  if (s.Bundled) j["bundled"] = ToJSON(*s.Bundled);
  if (s.Install) j["install"] = ToJSON(*s.Install);
  if (s.Reason) j["reason"] = ToJSON(*s.Reason);
  return j;
}

Manager::Manager(paths::Dirs dirs, log::Logger log, engine::Hardware hw, engine::Catalog catalog)
    : dirs_(std::move(dirs)),
      log_(std::move(log)),
      hw_(std::move(hw)),
      catalog_(std::move(catalog)) {}

// The returned status is dropped; a repeated Close after an explicit one returns OK, because
// backend_ is already empty and no cancel function remains.
Manager::~Manager() { (void)Close(); }

::qor::Result<std::unique_ptr<Manager>> NewManager(paths::Dirs dirs, log::Logger log,
                                                   const config::Config& cfg,
                                                   ManagerOptions options) {
  // Hardware and catalogue given in options replace detection and loading, which is how tests
  // supply a fixed machine and catalogue.
  engine::Hardware hw = options.Hardware ? std::move(*options.Hardware) : engine::DetectHardware();
  engine::Catalog catalog;
  if (options.Catalog) {
    catalog = std::move(*options.Catalog);
  } else {
    auto loaded = engine::LoadCatalog();
    if (!loaded) return Fail(Wrap(loaded.error(), "load engine catalog"));
    catalog = std::move(*loaded);
  }
  // dirs, log and catalog are copied into Manager here and only then moved into the installer, so
  // this order must hold.
  std::unique_ptr<Manager> m(new Manager(dirs, log, std::move(hw), catalog));
  m->installer_ = engine::NewInstaller(std::move(dirs), std::move(catalog), std::move(log));
  if (options.HTTP) m->installer_->HTTP = std::move(options.HTTP);
  // Apply runs last because the bundled backend and CancelInstall both use installer_.
  QOR_RETURN_IF_ERROR(m->Apply(cfg));
  return m;
}

// Copying both under one shared lock gives a consistent pair, and the shared_ptr keeps a backend
// alive even if Apply replaces it meanwhile.
std::pair<std::shared_ptr<Backend>, config::Config> Manager::snapshot() const {
  std::shared_lock lock(mu_);
  return {backend_, cfg_};
}

config::Config Manager::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

bool Manager::Enabled() const {
  std::shared_lock lock(mu_);
  return backend_ != nullptr;
}

::qor::Status Manager::Apply(const config::Config& cfg) {
  QOR_RETURN_IF_ERROR(cfg.Validate());
  {
    std::unique_lock lock(mu_);
    // applied_ is false until the first Apply finishes, so the first call always builds a backend.
    if (applied_ && sameBackend(cfg_.AI, cfg.AI)) {
      // The backend, and a running engine with it, stays: output language,
      // context, OCR and everything outside ai never restart it.
      cfg_ = cfg;
      return OK();
    }
  }
  // Any other provider leaves next null, which Enabled, Classify and Status treat as AI being off.
  std::shared_ptr<Backend> next;
  if (cfg.AI.Provider == "bundled") {
    next = internal::NewBundled(installer_, log_, cfg.AI.Bundled, hw_, dirs_);
  } else if (cfg.AI.Provider == "external") {
    next = internal::NewExternal(log_, cfg.AI.External);
  }
  std::shared_ptr<Backend> old;
  {
    std::unique_lock lock(mu_);
    // The old backend is closed only after the lock is released, so readers are not blocked while
    // it shuts down.
    old = std::exchange(backend_, next);
    cfg_ = cfg;
    applied_ = true;
  }
  // Switching away from the built-in provider stops any background install.
  if (cfg.AI.Provider != "bundled") CancelInstall();
  if (old) {
    if (auto st = old->Close(); !st) {
      log_.Warn("closing the previous AI provider",
                {{"provider", old->Provider()}, {"err", st.error()}});
    }
  }
  return OK();
}

Outcome<ai::Result> Manager::Classify(const Context& ctx, ClassifyInput in) const {
  auto [backend, cfg] = snapshot();
  // An empty value is returned alongside ErrOff.
  if (!backend) return {{}, Fail(ErrOff)};
  // An empty language is filled in from the same snapshot's configuration, not from a later one.
  if (in.Language.empty()) in.Language = resolveLanguage(cfg);
  return backend->Classify(ctx, in);
}

::qor::Result<std::string> Manager::Summarize(const Context& ctx, bool allow_remote,
                                              SummaryInput in) const {
  auto [backend, cfg] = snapshot();
  if (!backend) return Fail(ErrOff);
  // ai.external.allow_remote admits classification only: a work log leaves
  // the machine only when the caller says so.
  if (cfg.AI.Provider == "external" && !allow_remote &&
      !internal::IsLoopbackURL(cfg.AI.External.BaseURL)) {
    return Fail(ErrNotLocal);
  }
  // A backend that cannot summarise is reported as off rather than as a separate error.
  auto* summarizer = dynamic_cast<Summarizer*>(backend.get());
  if (summarizer == nullptr) return Fail(ErrOff);
  if (in.Language.empty()) in.Language = resolveLanguage(cfg);
  return summarizer->Summarize(ctx, in);
}

ai::Status Manager::Status(const Context& ctx) const {
  auto [backend, cfg] = snapshot();
  ai::Status st = backend ? backend->Status(ctx)
                          : ai::Status{.Provider = "off",
                                       .State = "off",
                                       .Message = std::string(kOffMessage)};
  if (!backend || cfg.AI.Provider != "bundled") {
    // Whether the built-in AI could be installed is told whatever runs now:
    // a screen that offers to switch to it must not offer what an install
    // would refuse. Without a plan (an unknown model) nothing is told, as
    // with the built-in provider itself.
    if (auto plan = installer_->Plan(cfg.AI.Bundled, hw_)) {
      st.Bundled = internal::DescribeBundled(*installer_, *plan, hw_);
    }
    return st;
  }
  // For the built-in provider, install state overrides the backend's own: a running install shows
  // as installing, a cancelled one keeps not_installed with a resume hint, and any other failure
  // becomes error, but only while the backend still reports not_installed. After a successful
  // install Error is empty, so the backend's state stands.
  ai::InstallStatus inst = InstallStatus();
  if (inst.Running) {
    st.State = "installing";
    st.Message = "downloading the built-in AI";
    st.Install = inst;
  } else if (inst.Error == kCancelled && st.State == "not_installed") {
    st.Message = "installation was cancelled; start it again to continue where it stopped";
    st.Install = inst;
  } else if (!inst.Error.empty() && st.State == "not_installed") {
    st.State = "error";
    st.Message = "installation failed: " + inst.Error;
    st.Install = inst;
  }
  return st;
}

ai::InstallStatus Manager::InstallStatus() const {
  std::lock_guard lock(inst_mu_);
  return inst_state_;
}

::qor::Status Manager::StartInstall() {
  config::Config cfg = Config();
  if (cfg.AI.Provider != "bundled") return Fail(notBundled(cfg));
  // A bundled setting with no plan (an unknown model) fails here before any thread starts.
  QOR_ASSIGN_OR_RETURN(engine::Plan plan, installer_->Plan(cfg.AI.Bundled, hw_));
  // Refused here, not on the install thread: the caller is told at once and
  // no request is made.
  if (auto why = installer_->Unavailable(plan)) return Fail(*why);
  const int64_t total = installer_->DownloadSize(plan);

  // Held for the whole start, so two callers, or a start and Close, cannot both join or replace
  // inst_thread_.
  std::lock_guard thread_lock(thread_mu_);
  // Descends from no request: the install outlives its caller.
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lock(inst_mu_);
    // A non-null cancel function marks a running install; the freshly made context is cancelled so
    // that it is not left open.
    if (inst_cancel_) {
      cancel();
      return Fail(ErrInstallRunning);
    }
    inst_cancel_ = cancel;
    inst_prog_.clear();
    // Clears BytesDone, Phase, File and Error from any earlier run.
    inst_state_ = {.Running = true, .BytesTotal = total};
  }
  // The previous thread, if any, has already left the install lock for good.
  if (inst_thread_.joinable()) inst_thread_.join();
  inst_thread_ = std::jthread([this, ctx = ctx, cancel = cancel, plan = std::move(plan)] {
    auto installed = installer_->Install(
        ctx, [this](const engine::Progress& p) { onProgress(p); }, plan);
    std::optional<Error> failure;
    {
      std::lock_guard lock(inst_mu_);
      inst_state_.Running = false;
      if (installed) {
        inst_state_.Error.clear();
        inst_state_.BytesDone = inst_state_.BytesTotal;
      } else if (Is(installed.error(), ErrCanceled) || ctx.Done()) {
        inst_state_.Error = std::string(kCancelled);
      } else {
        inst_state_.Error = installed.error().Message();
        failure = installed.error();
      }
      // Clearing this lets the next StartInstall proceed.
      inst_cancel_ = nullptr;
    }
    // Logged after inst_mu_ is released.
    if (failure) log_.Error("installing the built-in AI failed", {{"err", *failure}});
    cancel();
  });
  return OK();
}

void Manager::onProgress(const engine::Progress& p) {
  std::lock_guard lock(inst_mu_);
  // Each phase/file keeps only its latest report, and the total is their sum. Example: engine 100
  // and model 300 give 400; a later model report of 350 gives 450, not 750.
  inst_prog_[p.Phase + "/" + p.File] = p.Done;
  int64_t done = 0;
  for (const auto& [key, bytes] : inst_prog_) done += bytes;
  inst_state_.BytesDone = done;
  inst_state_.Phase = p.Phase;
  inst_state_.File = p.File;
  // Raises the total when reports exceed the planned size, so BytesDone never passes BytesTotal.
  if (inst_state_.BytesTotal < done) inst_state_.BytesTotal = done;
}

void Manager::CancelInstall() {
  // Copied under the lock and called outside it, so the cancellation does not run while inst_mu_
  // is held.
  CancelFunc cancel;
  {
    std::lock_guard lock(inst_mu_);
    cancel = inst_cancel_;
  }
  if (cancel) cancel();
}

::qor::Result<engine::Installed> Manager::Install(const Context& ctx, ProgressFunc progress) {
  config::Config cfg = Config();
  if (cfg.AI.Provider != "bundled") return Fail(notBundled(cfg));
  QOR_ASSIGN_OR_RETURN(engine::Plan plan, installer_->Plan(cfg.AI.Bundled, hw_));
  return installer_->Install(ctx, progress, plan);
}

::qor::Status Manager::Close() {
  // Cancel first so that the join does not wait out a whole download, then close the backend.
  CancelInstall();
  {
    std::lock_guard thread_lock(thread_mu_);
    if (inst_thread_.joinable()) inst_thread_.join();
  }
  std::shared_ptr<Backend> backend;
  {
    std::unique_lock lock(mu_);
    backend = std::move(backend_);
  }
  if (!backend) return OK();
  return backend->Close();
}

}  // namespace qor::ai

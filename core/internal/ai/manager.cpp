#include "internal/ai/manager.hpp"

#include "internal/ai/backend.hpp"

namespace qor::ai {

// Placeholder bodies so that callers can build against the interface; the
// real ones follow.

Manager::Manager(paths::Dirs dirs, log::Logger log, engine::Hardware hw, engine::Catalog catalog)
    : dirs_(std::move(dirs)), log_(std::move(log)), hw_(std::move(hw)), catalog_(std::move(catalog)) {}

Manager::~Manager() { (void)Close(); }

::qor::Result<std::unique_ptr<Manager>> NewManager(paths::Dirs dirs, log::Logger log,
                                                   const config::Config& cfg, ManagerOptions options) {
  engine::Hardware hw = options.Hardware ? *options.Hardware : engine::DetectHardware();
  engine::Catalog catalog;
  if (options.Catalog) {
    catalog = *options.Catalog;
  } else {
    auto loaded = engine::LoadCatalog();
    if (!loaded) return Fail(Wrap(loaded.error(), "load engine catalog"));
    catalog = std::move(*loaded);
  }
  std::unique_ptr<Manager> m(new Manager(std::move(dirs), std::move(log), std::move(hw), std::move(catalog)));
  QOR_RETURN_IF_ERROR(m->Apply(cfg));
  return m;
}

config::Config Manager::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

bool Manager::Enabled() const { return false; }

::qor::Status Manager::Apply(const config::Config& cfg) {
  QOR_RETURN_IF_ERROR(cfg.Validate());
  std::unique_lock lock(mu_);
  cfg_ = cfg;
  return OK();
}

Outcome<ai::Result> Manager::Classify(const Context&, ClassifyInput) const { return {{}, Fail(ErrOff)}; }

Outcome<ai::TestResult> Manager::Test(const Context&, std::optional<std::string>) const {
  return {{}, Fail(ErrOff)};
}

::qor::Result<std::string> Manager::Summarize(const Context&, bool, SummaryInput) const { return Fail(ErrOff); }

ai::Status Manager::Status(const Context&) const {
  return {.Provider = "off", .State = "off", .Message = "AI is off: nothing is downloaded, running or kept in memory"};
}

ai::InstallStatus Manager::InstallStatus() const {
  std::lock_guard lock(inst_mu_);
  return inst_state_;
}

::qor::Status Manager::StartInstall() { return Fail("not built yet"); }

void Manager::CancelInstall() {}

::qor::Status Manager::Close() { return OK(); }

void Manager::onProgress(const engine::Progress&) {}

}  // namespace qor::ai

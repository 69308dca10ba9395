// The built-in backend: the installed engine and model, run by the
// supervisor on first use.
#include <chrono>
#include <mutex>

#include "internal/ai/backend.hpp"
#include "internal/ai/engine/installer.hpp"
#include "internal/ai/engine/supervisor.hpp"

namespace qor::ai {

namespace {

using namespace std::chrono_literals;

class BundledBackend final : public Backend, public Summarizer {
 public:
  BundledBackend(std::shared_ptr<engine::Installer> inst, log::Logger log, config::Bundled cfg,
                 engine::Hardware hw, paths::Dirs dirs)
      : cfg_(std::move(cfg)),
        inst_(std::move(inst)),
        hw_(std::move(hw)),
        log_(std::move(log)),
        dirs_(std::move(dirs)),
        plan_(inst_->Plan(cfg_, hw_)) {}

  ~BundledBackend() override { (void)Close(); }

  Outcome<ai::Result> Classify(const Context& ctx, const ClassifyInput& in) override {
    auto c = client(ctx);
    if (!c) return {{}, Fail(Is(c.error(), ErrNotInstalled) ? notInstalled() : c.error())};
    auto out = internal::ClassifyWith(ctx, c->first, in);
    out.Value.Provider = "bundled";
    // llama-server names whatever file it loaded; the installed id is what
    // the user chose.
    out.Value.Model = c->second;
    return out;
  }

  ::qor::Result<std::string> Summarize(const Context& ctx, const SummaryInput& in) override {
    QOR_ASSIGN_OR_RETURN(auto c, client(ctx));
    return internal::SummarizeWith(ctx, c.first, in);
  }

  ::qor::Status Close() override {
    std::shared_ptr<engine::Supervisor> sup;
    {
      std::lock_guard lock(mu_);
      sup = std::move(sup_);
      sup_for_ = {};
    }
    if (sup) sup->Stop();
    return OK();
  }

  std::string Provider() const override { return "bundled"; }

  ai::Status Status(const Context& ctx) override {
    ai::Status st{.Provider = "bundled"};
    if (!plan_) {
      st.State = "error";
      st.Message = plan_.error().Message();
      return st;
    }
    const engine::Plan& plan = *plan_;
    BundledInfo info = internal::DescribeBundled(*inst_, plan, hw_);
    st.Model = info.ModelID;
    if (info.Installed) {
      std::shared_ptr<engine::Supervisor> sup;
      {
        std::lock_guard lock(mu_);
        sup = sup_;
      }
      st.State = "stopped";
      st.Message = "installed; starts on first use";
      if (sup) {
        engine::SupervisorStatus ss = sup->Status();
        info.Process = std::string(engine::StateText(ss.State));
        switch (ss.State) {
          case engine::State::kReady:
            st.State = "ready";
            st.Message.clear();
            break;
          case engine::State::kStarting:
            st.State = "starting";
            st.Message = "loading the model";
            info.LogTail = ss.Log;
            break;
          case engine::State::kFailed:
            st.State = "error";
            st.Message = ss.Error;
            info.LogTail = ss.Log;
            break;
          case engine::State::kStopped:
            break;
        }
      }
    } else {
      st.State = "not_installed";
      auto why = info.Available ? std::nullopt : inst_->Unavailable(plan);
      st.Message = why ? why->Message() : "the built-in AI engine and model are not downloaded yet";
    }
    st.Bundled = std::move(info);
    return st;
  }

 private:
  // The supervisor for the installed files, replaced when they changed.
  ::qor::Result<std::pair<std::shared_ptr<engine::Supervisor>, engine::Installed>> supervisor() {
    if (!plan_) return Fail(plan_.error());
    std::optional<engine::Installed> installed = inst_->Installed(*plan_);
    if (!installed) return Fail(ErrNotInstalled);
    std::shared_ptr<engine::Supervisor> old;
    std::shared_ptr<engine::Supervisor> sup;
    {
      std::lock_guard lock(mu_);
      if (!sup_ || sup_for_ != *installed) {
        old = std::move(sup_);
        // Stopping the old one under the lock keeps two engines from
        // running at once; it takes at most a few seconds.
        if (old) old->Stop();
        sup_ = engine::NewSupervisor({
            .Binary = installed->Binary,
            .GGUF = installed->GGUF,
            .MMProj = installed->MMProj,
            .CtxSize = cfg_.CtxSize,
            .ImageMaxTokens = cfg_.ImageMaxTokens,
            .IdleUnloadSecs = cfg_.IdleUnloadSecs,
            .StateDir = dirs_.RunDir(),
            .Log = log_,
        });
        sup_for_ = *installed;
      }
      sup = sup_;
    }
    return std::pair{std::move(sup), std::move(*installed)};
  }

  // ErrNotInstalled with the next step, for the user who asked for a
  // classification (qor ai test, eval, capture): the install, or, when this
  // build cannot install, another provider.
  Error notInstalled() const {
    if (auto why = inst_->Unavailable(*plan_)) {
      return Error::Wrapping(fmt::format("{}, and {}", ErrNotInstalled.Message(), why->Message()),
                             {ErrNotInstalled, *why});
    }
    return Error::Wrapping(
        fmt::format("{}: run `qor ai install` (or Install on the AI screen of `qor serve`), or "
                    "choose another provider with ai.provider",
                    ErrNotInstalled.Message()),
        {ErrNotInstalled});
  }

  // A client of a ready server and the installed model id; starts the
  // engine when it is not running.
  ::qor::Result<std::pair<openai::Client, std::string>> client(const Context& ctx) {
    QOR_ASSIGN_OR_RETURN(auto found, supervisor());
    auto ep = found.first->Ensure(ctx);
    if (!ep) return Fail(Wrap(ep.error(), "start the built-in engine"));
    openai::Client c{
        .BaseURL = ep->BaseURL,
        .APIKey = ep->APIKey,
        .Model = found.second.ModelID,
        .Structured = "json_schema",
        // Reasoning is switched off in the model's chat template: it would
        // spend the token budget before the answer.
        .ExtraBody = {{"chat_template_kwargs", R"({"enable_thinking":false})"}},
        .HTTP = http::Client(http::ClientOptions{.timeout = 300s}),
    };
    return std::pair{std::move(c), found.second.ModelID};
  }

  const config::Bundled cfg_;
  const std::shared_ptr<engine::Installer> inst_;
  const engine::Hardware hw_;
  const log::Logger log_;
  const paths::Dirs dirs_;
  // Computed once: a changed setting makes a new backend.
  const ::qor::Result<engine::Plan> plan_;

  std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<engine::Supervisor> sup_;
  engine::Installed sup_for_;
};

}  // namespace

namespace internal {

BundledInfo DescribeBundled(const engine::Installer& inst, const engine::Plan& plan,
                            const engine::Hardware& hw) {
  BundledInfo info{.Hardware = hw};
  if (plan.Model) {
    info.ModelID = plan.Model->ID;
    info.ModelTitle = plan.Model->Title;
  } else {
    info.ModelID = "custom";
    info.ModelTitle = plan.CustomGGUF;
  }
  if (plan.Engine) {
    info.EngineTag = inst.Catalog.EngineTag;
    info.EngineVariant = plan.Engine->Variant;
  }
  info.Installed = inst.Installed(plan).has_value();
  if (!info.Installed) {
    info.DownloadBytes = inst.DownloadSize(plan);
    info.Available = !inst.Unavailable(plan).has_value();
  }
  return info;
}

std::shared_ptr<Backend> NewBundled(std::shared_ptr<engine::Installer> installer, log::Logger log,
                                    const config::Bundled& settings, const engine::Hardware& hw,
                                    const paths::Dirs& dirs) {
  return std::make_shared<BundledBackend>(std::move(installer), std::move(log), settings, hw, dirs);
}

}  // namespace internal

}  // namespace qor::ai

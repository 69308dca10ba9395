// `qor capture`: one observation of the focused window now, through a second
// runtime that takes no lock and starts nothing.
#include <sys/stat.h>

#include <cerrno>

#include <CLI/CLI.hpp>

#include "cmd/qor/root.hpp"
#include "internal/base/defer.hpp"
#include "internal/config/config.hpp"
#include "internal/connectors/window/window.hpp"
#include "internal/paths/paths.hpp"
#include "runtime/runtime.hpp"

namespace qor::cmd {

void NewCaptureCmd(Tree& t) {
  auto no_classify = std::make_shared<bool>(false);
  CLI::App* cmd = t.Root().add_subcommand("capture", "Record the active window and a screenshot of it right now");
  cmd->footer(
      "Stores one observation (the window in focus and its screenshot) and, unless --no-classify is "
      "given, classifies the screenshot with the configured AI before returning. If `qor serve` or "
      "the desktop app is running, prefer their UI: classifying here starts a second engine process.");
  cmd->add_flag("--no-classify", *no_classify, "only record, do not run the AI");
  Globals* g = &t.G();
  t.SetAction(cmd, [g, no_classify](const Context& ctx) -> Status {
    QOR_ASSIGN_OR_RETURN(auto dirs, g->dirs());
    paths::Dirs d{dirs.first, dirs.second};
    QOR_ASSIGN_OR_RETURN(config::Config cfg, config::LoadWithEnv(d.ConfigFile(), config::ProcessEnv()));
    // The runtime creates the database. On a first run, a capture that can
    // see no window (no session bus, say) fails here instead, leaving no
    // empty database behind; a paused one goes on to report its skip.
    struct stat db{};
    if (::stat(d.DBFile().c_str(), &db) != 0 && errno == ENOENT && !cfg.Recording.PausedAt(Time::Now())) {
      auto backend = window::NewPlatform();
      auto found = backend->ActiveWindow(ctx);
      (void)backend->Close();
      if (!found) return Fail(Wrap(found.error(), "find the active window"));
    }
    runtime::RuntimeOptions o;
    o.Dirs = d;
    o.Config = std::move(cfg);
    o.Log = g->logger(log::Level::kWarn);
    o.Version = VersionString();
    QOR_ASSIGN_OR_RETURN(auto rt, runtime::Runtime::New(std::move(o)));
    Defer close_runtime([&rt] { (void)rt->Close(); });
    auto [cctx, cancel] = WithTimeout(ctx, std::chrono::minutes(10));
    auto r = rt->Capture(cctx, !*no_classify);
    cancel();
    if (!r) return Fail(r.error());
    return PrintJSON(stdout, pipeline::ToJSON(*r));
  });
}

}  // namespace qor::cmd

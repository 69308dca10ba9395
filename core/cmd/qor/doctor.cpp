// `qor doctor`: the diagnostic report of this machine and configuration.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qor/root.hpp"
#include "internal/ai/manager.hpp"
#include "internal/config/config.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/paths/paths.hpp"

namespace qor::cmd {

namespace {

const char* Label(std::string_view status) {
  if (status == "ok") return "[ ok ]";
  if (status == "warn") return "[warn]";
  if (status == "fail") return "[FAIL]";
  if (status == "info") return "[info]";
  return "";
}

}  // namespace

static std::string doctorText(const doctor::Report& r) {
  std::string out = fmt::format("qor {} — {}/{}\n\n", r.Version, r.OS, r.Arch);
  for (const doctor::Check& c : r.Checks) {
    out += fmt::format("{} {}: {}\n", Label(c.Status), c.Name, c.Detail);
    for (const std::string& h : c.Hints) out += fmt::format("       -> {}\n", h);
  }
  return out;
}

void NewDoctorCmd(Tree& t) {
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd = t.Root().add_subcommand("doctor", "Check this machine: permissions, window access, database, AI");
  cmd->add_flag("--json", *json, "print JSON");
  Globals* g = &t.G();
  t.SetAction(cmd, [g, json](const Context& ctx) -> Status {
    QOR_ASSIGN_OR_RETURN(auto dirs, g->dirs());
    doctor::DoctorOptions o;
    o.Version = VersionString();
    o.Dirs = paths::Dirs{dirs.first, dirs.second};
    if (auto cfg = config::LoadWithEnv(o.Dirs.ConfigFile(), config::ProcessEnv())) {
      o.Config = std::move(*cfg);
    } else {
      o.Config = config::Defaults();
      o.ConfigErr = cfg.error();
    }
    log::Logger log = g->logger(log::Level::kWarn);
    // Without a manager the report has no AI check; why it could not be made
    // is not reported.
    std::unique_ptr<ai::Manager> manager;
    if (auto m = ai::NewManager(o.Dirs, log, o.Config)) manager = std::move(*m);
    o.AI = manager.get();
    doctor::Report r = doctor::Run(ctx, std::move(o));
    if (manager) (void)manager->Close();
    if (*json) {
      QOR_RETURN_IF_ERROR(PrintJSON(stdout, doctor::ToJSON(r)));
    } else {
      std::string text = doctorText(r);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    if (r.Failed()) return Fail("some checks failed");
    return OK();
  });
}

}  // namespace qor::cmd

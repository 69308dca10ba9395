// `qor ai`: the AI provider from a terminal, without a running tracker.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/printf.h>

#include "cmd/qor/root.hpp"
#include "internal/ai/engine/catalog.hpp"
#include "internal/ai/engine/hardware.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/paths/paths.hpp"

namespace qor::cmd {

namespace {

// The configuration the ai commands work with: config.toml of the
// configuration directory with the environment, and --provider on top
// (validated again, so a bad value is refused like one in the file).
Result<config::Config> aiConfig(const Globals& g, const std::string& provider) {
  QOR_ASSIGN_OR_RETURN(auto dirs, g.dirs());
  paths::Dirs d{dirs.first, dirs.second};
  QOR_ASSIGN_OR_RETURN(config::Config cfg,
                       config::LoadWithEnv(d.ConfigFile(), config::ProcessEnv()));
  if (!provider.empty()) {
    cfg.AI.Provider = provider;
    QOR_RETURN_IF_ERROR(cfg.Validate());
  }
  return cfg;
}

Status write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return Fail("write output: short write");
  }
  return OK();
}

std::string modelsText(const engine::Catalog& cat, const engine::Hardware& hw) {
  std::string out =
      fmt::sprintf("this machine: %s/%s, %.1f GiB RAM, GPU: %s, acceleration: %s\n\n", hw.OS,
                   hw.Arch, hw.RAMGB(), hw.GPUSummary(), hw.Accelerated ? "true" : "false");
  const std::string recommended = cat.Recommend(hw).ID;
  for (const engine::Model& m : cat.Models) {
    out +=
        fmt::sprintf("%s %-14s %-24s %8s   needs %d GB RAM   %s\n", m.ID == recommended ? "*" : " ",
                     m.ID, m.Title, Human(m.TotalSize()), m.MinRAMGB, m.License);
  }
  out +=
      "\n* recommended here. Choose another with ai.bundled.model in config.toml, or bring your "
      "own with model = \"custom\".\n";
  auto e = cat.ResolveEngine("auto", hw);
  if (!e) {
    out += fmt::sprintf("engine: %s\n", e.error().Message());
  } else {
    out += fmt::sprintf("engine: llama.cpp %s, %s build (%s)\n", cat.EngineTag, e->Variant,
                        Human(e->TotalSize()));
  }
  return out;
}

}  // namespace

void newAICmd(Tree& t) {
  auto provider = std::make_shared<std::string>();
  CLI::App* cmd = t.Root().add_subcommand(
      "ai", "Manage and test the AI provider (built-in engine, your own server, or off)");
  // The subcommands fall through to this one for the flag, so it is
  // accepted after their names too.
  cmd->add_option("--provider", *provider,
                  "override ai.provider for this command: bundled | external | off");
  Globals* g = &t.G();

  CLI::App* models = cmd->add_subcommand(
      "models", "List the models the built-in engine can run and which one fits this machine");
  t.SetAction(models, [g, provider](const Context&) -> Status {
    // Nothing of the configuration is listed, but a broken file or
    // --provider still fails the command.
    QOR_RETURN_IF_ERROR(aiConfig(*g, *provider));
    auto cat = engine::LoadCatalog();
    if (!cat) return Fail(Wrap(cat.error(), "load engine catalog"));
    return write(modelsText(*cat, engine::DetectHardware()));
  });
}

}  // namespace qor::cmd

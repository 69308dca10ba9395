#include "cmd/qor/root.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/paths/paths.hpp"

#ifndef QOR_VERSION
#define QOR_VERSION "dev"
#endif

namespace qor::cmd {

namespace {

const char* kRootLong =
    "qor records which application and window has your attention, classifies screenshots with a "
    "local AI model\n(built in, or your own server, or none at all), and lets AI clients read the "
    "result over MCP.";

}  // namespace

std::string VersionString() {
  // The build stamps a release version; anything else is a development build.
  std::string v = QOR_VERSION;
  if (v.empty() || v == "(devel)") return "dev";
  return v;
}

Status PrintJSON(FILE* out, const OrderedJson& value) {
  std::string text = DumpJSON(value, 2) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Fail("write output: short write");
  }
  return OK();
}

Result<std::pair<std::string, std::string>> Globals::dirs() const {
  // A failure to set a variable is ignored: the defaults then apply.
  if (!configDir.empty()) ::setenv("QOR_CONFIG_DIR", configDir.c_str(), 1);
  if (!dataDir.empty()) ::setenv("QOR_DATA_DIR", dataDir.c_str(), 1);
  QOR_ASSIGN_OR_RETURN(paths::Dirs d, paths::Default());
  // Absolute, so that the doctor, the status and the settings name the folders in full
  // whatever the working folder of the command that started the tracker.
  return std::make_pair(AbsPath(d.Config), AbsPath(d.Data));
}

log::Logger Globals::logger(log::Level def) const {
  log::Level level = def;
  if (!log::ParseLevel(logLevel, level)) level = def;
  return log::Logger::Stderr(level);
}

Tree::Tree() : root_(std::make_unique<CLI::App>(kRootLong, "qor")) {}
Tree::~Tree() = default;
CLI::App& Tree::Root() { return *root_; }

void Tree::SetAction(CLI::App* app, Action action) { actions_.emplace_back(app, std::move(action)); }

Status Tree::Run(const Context& ctx, int argc, char** argv) {
  try {
    root_->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << root_->help();
    return OK();
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root_->help("", CLI::AppFormatMode::All);
    return OK();
  } catch (const CLI::CallForVersion&) {
    std::cout << VersionLine();
    return OK();
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  // The deepest chosen subcommand runs.
  CLI::App* chosen = root_.get();
  for (;;) {
    auto subs = chosen->get_subcommands();
    if (subs.empty()) break;
    chosen = subs.front();
  }
  for (auto& [app, action] : actions_) {
    if (app == chosen) return action(ctx);
  }
  // A command without an action (the root, a group): show its help.
  std::cout << chosen->help();
  return OK();
}

std::unique_ptr<Tree> NewRoot() {
  auto t = std::make_unique<Tree>();
  CLI::App& root = t->Root();
  root.description("qor: a local, private AI time tracker");
  root.footer(kRootLong);
  root.fallthrough();
  root.allow_extras(false);
  root.set_help_flag("-h,--help", "help for qor");
  root.set_version_flag("--version", VersionLine());
  auto& g = t->G();
  root.add_option("--config-dir", g.configDir,
                  "config directory (default: per-OS location, env QOR_CONFIG_DIR)");
  root.add_option("--data-dir", g.dataDir,
                  "data directory with the database and screenshots (default: per-OS location, env "
                  "QOR_DATA_DIR)");
  root.add_option("--log-level", g.logLevel,
                  "debug | info | warn | error (default depends on the command)");
  NewServeCmd(*t);
  NewAICmd(*t);
  NewCaptureCmd(*t);
  NewEmitCmd(*t);
  NewVersionCmd(*t);
  NewGnomeExtensionCmd(*t);
  NewMCPCmd(*t);
  NewDoctorCmd(*t);
  NewEvalCmd(*t);
  // Subcommands copy the root's help flag, text included; each names itself.
  std::function<void(CLI::App&)> name_help = [&](CLI::App& app) {
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      sub->set_help_flag("-h,--help", "help for " + sub->get_name());
      name_help(*sub);
    }
  };
  name_help(root);
  return t;
}

}  // namespace qor::cmd

// `qor ai`: the AI provider from a terminal, without a running tracker.
#include <fmt/printf.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cmd/qor/root.hpp"
#include "internal/ai/engine/bundle.hpp"
#include "internal/ai/engine/catalog.hpp"
#include "internal/ai/engine/hardware.hpp"
#include "internal/ai/engine/installer.hpp"
#include "internal/ai/manager.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/paths/paths.hpp"

namespace qor::cmd {

namespace {

// The configuration the ai commands work with: config.toml of the
// configuration directory with the environment, and --provider on top
// (validated again, so a bad value is refused like one in the file).
Result<config::Config> aiConfig(const Globals& g, const std::string& provider) {
  // The pair is (configuration directory, data directory), in that order. runBundle builds Dirs
  // with the same order through named fields.
  QOR_ASSIGN_OR_RETURN(auto dirs, g.dirs());
  paths::Dirs d{dirs.first, dirs.second};
  QOR_ASSIGN_OR_RETURN(config::Config cfg,
                       config::LoadWithEnv(d.ConfigFile(), config::ProcessEnv()));
  // An empty string means --provider was not given, so the file's value stands. Validate reruns
  // only when the flag overrides it. This is why `--provider cloud` fails just like a bad value in
  // config.toml.
  if (!provider.empty()) {
    cfg.AI.Provider = provider;
    QOR_RETURN_IF_ERROR(cfg.Validate());
  }
  return cfg;
}

// A short write to standard output, for example when the output is closed or full, becomes the
// command's error rather than passing silently.
Status write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return Fail("write output: short write");
  }
  return OK();
}

// The manager every subcommand but bundle works through, with the
// configuration it was made for. The caller closes it.
Result<std::pair<std::unique_ptr<ai::Manager>, config::Config>> aiManager(
    const Globals& g, const std::string& provider) {
  QOR_ASSIGN_OR_RETURN(auto dirs, g.dirs());
  QOR_ASSIGN_OR_RETURN(config::Config cfg, aiConfig(g, provider));
  // The manager gets the configuration directories plus a logger at warning level, and works from
  // the configuration just loaded.
  QOR_ASSIGN_OR_RETURN(auto m, ai::NewManager(paths::Dirs{dirs.first, dirs.second},
                                              g.logger(log::Level::kWarn), cfg));
  return std::make_pair(std::move(m), std::move(cfg));
}

// Closes the manager when the command ends, on every path.
struct CloseOnExit {
  ai::Manager* m;
  // Close's result is discarded, because the command returns its own status. m comes from a
  // Manager that was successfully made, so it is never null here.
  ~CloseOnExit() { (void)m->Close(); }
};

const char* Bool(bool v) { return v ? "true" : "false"; }

// The labels are padded so every value starts in the same column. The model and message lines
// appear only when they are non-empty.
std::string statusText(const ai::Status& st) {
  std::string out = fmt::sprintf("provider: %s\nstate:    %s\n", st.Provider, st.State);
  if (!st.Model.empty()) out += fmt::sprintf("model:    %s\n", st.Model);
  // The built-in AI's details are told only while it is the provider; for
  // another, its status still carries them (for the UI's offer to switch).
  if (st.Bundled && st.Provider == "bundled") {
    // Dereferenced only after the check above shows st.Bundled is set.
    const ai::BundledInfo& b = *st.Bundled;
    if (!b.ModelTitle.empty()) out += fmt::sprintf("          %s\n", b.ModelTitle);
    if (!b.EngineTag.empty()) {
      out += fmt::sprintf("engine:   llama.cpp %s (%s)\n", b.EngineTag, b.EngineVariant);
    }
    // Without a published checksum an install is refused: the message line
    // says what to do instead.
    if (b.DownloadBytes > 0 && b.Available) {
      // Printed only when bytes remain to download and the bundled install is available.
      out += fmt::sprintf("download: %s still to fetch (run `qor ai install`)\n",
                          Human(b.DownloadBytes));
    }
    const engine::Hardware& hw = b.Hardware;
    out += fmt::sprintf("hardware: %s/%s, %.1f GiB RAM, %d CPUs, GPU: %s, acceleration: %s\n",
                        hw.OS, hw.Arch, hw.RAMGB(), hw.CPUs, hw.GPUSummary(), Bool(hw.Accelerated));
  }
  if (!st.Message.empty()) out += fmt::sprintf("message:  %s\n", st.Message);
  return out;
}

// Progress lines on standard error, at most one per key every `every`,
// the first and the completing report of each file always.
class ProgressLines {
 public:
  // With by_phase, throttling is keyed on phase and file together, so every phase of a file gets
  // its own first line. percent adds a percentage to each line.
  ProgressLines(Duration every, bool by_phase, bool percent)
      : every_(every), by_phase_(by_phase), percent_(percent) {}

  void operator()(const engine::Progress& p) {
    // Joining with a newline keeps phase 'ab' with file 'c' apart from phase 'a' with file 'bc'.
    const std::string key = by_phase_ ? p.Phase + "\n" + p.File : p.File;
    const SteadyTime now = std::chrono::steady_clock::now();
    auto it = last_.find(key);
    // A report is dropped only when its key printed less than `every` ago and it is not complete
    // (Done < Total). For example, with every = 2 s, reports at 0, 1 and 2.5 s print at 0 and 2.5.
    // A complete report at 3 s would print too.
    if (it != last_.end() && now - it->second < every_ && p.Done < p.Total) return;
    last_[key] = now;
    std::string line;
    if (percent_) {
      // A Total below 1 shows 0% instead of dividing by zero. Done 512 of Total 2048 shows 25%.
      int64_t pct = p.Total < 1 ? 0 : p.Done * 100 / p.Total;
      line = fmt::sprintf("%-6s %s: %s / %s (%d%%)\n", p.Phase, p.File, Human(p.Done),
                          Human(p.Total), pct);
    } else {
      line = fmt::sprintf("%-6s %s: %s / %s\n", p.Phase, p.File, Human(p.Done), Human(p.Total));
    }
    std::fputs(line.c_str(), stderr);
  }

 private:
  Duration every_;
  bool by_phase_;
  bool percent_;
  std::map<std::string, SteadyTime> last_;
};

// --image: "-" is standard input, anything else a file.
Result<std::string> readImage(const std::string& image) {
  if (image != "-") return ReadFile(image);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until fread returns fewer bytes than asked, which happens at end of
    // file or on an error. ferror tells the two apart, and an error discards what was read.
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(stdin)) return Fail("read standard input: read error");
      return out;
    }
  }
}

// These are the defaults for the target machine. variant stays empty until runBundle chooses one
// from os.
struct BundleFlags {
  std::string out;
  std::string os = "darwin";
  std::string arch = "amd64";
  std::string variant;
  std::string model = "qwen3.5-0.8b";
};

// f is taken by value because variant may be filled in below.
Status runBundle(const Context& ctx, const Globals& g, BundleFlags f) {
  if (f.out.empty()) return Fail("--out is required");
  // An empty variant becomes metal for darwin and vulkan for any other OS, as the --variant help
  // states.
  if (f.variant.empty()) f.variant = f.os == "darwin" ? "metal" : "vulkan";
  auto cat = engine::LoadCatalog();
  if (!cat) return Fail(cat.error());
  // The installer's data directory is --out and its configuration directory is empty, so the
  // engine and model directories fall under --out.
  auto in = engine::NewInstaller(paths::Dirs{.Config = "", .Data = f.out}, std::move(*cat),
                                 g.logger(log::Level::kWarn));
  in->OfflineDirs.clear();
  // The target is described, not detected. 1 << 40 bytes (1 TiB) of RAM means a model's RAM
  // minimum never stands in the way of the plan.
  engine::Hardware target{
      .OS = f.os, .Arch = f.arch, .RAMBytes = uint64_t{1} << 40, .Accelerated = true};
  auto planned = in->Plan(config::Bundled{.Model = f.model, .Engine = f.variant}, target);
  if (!planned) {
    // A build whose catalogue publishes no checksum for the model can bundle
    // for no target at all: that is said as install says it, rather than
    // blaming the target the defaults named.
    auto model_only = in->Plan(config::Bundled{.Model = f.model, .Engine = "path"}, target);
    if (model_only) {
      if (auto why = in->Unavailable(*model_only)) return Fail(*why);
    }
    return Fail(planned.error());
  }
  engine::Plan plan = std::move(*planned);
  // Only the levels this run makes are opened to everyone: an existing
  // --out (a home folder, say) keeps its mode.
  std::vector<std::string> created;
  // The directories are recorded before Install may create them. Only those missing now are passed
  // to MakeBundleReadable.
  for (const std::string& d : {f.out, in->Dirs.EngineDir(), in->Dirs.ModelsDir()}) {
    if (!FileExists(d)) created.push_back(d);
  }
  ProgressLines progress(std::chrono::seconds(5), false, false);
  // std::ref hands Install the same progress object, so the last-print times per key persist
  // across callbacks instead of living in a copy.
  QOR_ASSIGN_OR_RETURN(engine::Installed done, in->Install(ctx, std::ref(progress), plan));
  const std::string downloads = JoinPath(in->Dirs.EngineDir(), ".downloads");
  std::error_code ec;
  // The error_code overload reports a failed removal as a status instead of throwing. Removing a
  // directory that does not exist is not an error.
  std::filesystem::remove_all(downloads, ec);
  if (ec) return Fail(SysError("remove", downloads, ec.value()));
  QOR_RETURN_IF_ERROR(engine::MakeBundleReadable(plan, created));
  return write(fmt::sprintf("bundled into %s: engine %s %s/%s %s, model %s\n", f.out,
                            done.EngineTag, f.os, f.arch, done.EngineVariant, done.ModelID));
}

// Writes one line per catalogue model, with '*' marking the model Recommend picks for hw. The
// fixed widths produce the exact table the tests compare byte for byte.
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
  // A failure to resolve an engine becomes the text of the engine line, not an error. `qor ai
  // models` still exits 0 on a machine with no catalogue build.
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

// Flag values live in shared_ptrs captured by the actions. They outlive this function, and CLI11
// writes into the same objects the lambdas later read.
void NewAICmd(Tree& t) {
  auto provider = std::make_shared<std::string>();
  CLI::App* cmd = t.Root().add_subcommand(
      "ai", "Manage and test the AI provider (built-in engine, your own server, or off)");
  // The subcommands fall through to this one for the flag, so it is
  // accepted after their names too.
  cmd->add_option("--provider", *provider,
                  "override ai.provider for this command: bundled | external | off");
  Globals* g = &t.G();

  CLI::App* status = cmd->add_subcommand(
      "status",
      "Show the provider, whether the built-in AI is installed, and what it would download");
  auto json = std::make_shared<bool>(false);
  status->add_flag("--json", *json, "print JSON");
  t.SetAction(status, [g, provider, json](const Context& ctx) -> Status {
    QOR_ASSIGN_OR_RETURN(auto made, aiManager(*g, *provider));
    // Declared right after the manager is made, so it closes on every return below, including the
    // error ones.
    CloseOnExit close{made.first.get()};
    ai::Status st = made.first->Status(ctx);
    if (*json) return PrintJSON(stdout, ai::ToJSON(st));
    return write(statusText(st));
  });

  CLI::App* install = cmd->add_subcommand(
      "install", "Download the built-in engine (llama.cpp) and the model chosen for this machine");
  install->footer(
      "Downloads once, verifies SHA-256 and can be interrupted and resumed. Only needed when "
      "ai.provider = \"bundled\"; with your own server or with AI off nothing is ever "
      "downloaded.");
  t.SetAction(install, [g, provider](const Context& ctx) -> Status {
    QOR_ASSIGN_OR_RETURN(auto made, aiManager(*g, *provider));
    CloseOnExit close{made.first.get()};
    // Install progress prints every 2 s per phase and file, with a percentage.
    ProgressLines progress(std::chrono::seconds(2), true, true);
    QOR_ASSIGN_OR_RETURN(engine::Installed done, made.first->Install(ctx, std::ref(progress)));
    return write(fmt::sprintf("installed: engine %s (%s), model %s\n", done.EngineTag,
                              done.EngineVariant, done.ModelID));
  });

  CLI::App* test = cmd->add_subcommand(
      "test", "Classify a screenshot end to end (starts the built-in engine if needed)");
  test->footer(
      "Sends an image to the configured AI and prints what came back. Without --image a "
      "built-in synthetic code-editor screenshot is used, so it works on headless machines too. "
      "The first call with the built-in engine includes loading the model.");
  auto image = std::make_shared<std::string>();
  test->add_option("--image", *image, "JPEG or PNG file to classify (default: built-in sample)");
  t.SetAction(test, [g, provider, image](const Context& ctx) -> Status {
    // Without --image, bytes stays empty, and Test uses the built-in sample picture.
    std::optional<std::string> bytes;
    if (!image->empty()) {
      // The image is read before the manager is made, so unreadable input fails before anything
      // starts.
      QOR_ASSIGN_OR_RETURN(std::string read, readImage(*image));
      bytes = std::move(read);
    }
    QOR_ASSIGN_OR_RETURN(auto made, aiManager(*g, *provider));
    CloseOnExit close{made.first.get()};
    ai::Outcome<ai::TestResult> got = made.first->Test(ctx, std::move(bytes));
    // The result is printed on success, and also on a failure once a provider was reached, so what
    // came back is shown. The error is still returned either way.
    if (got.ok() || !got.Value.Provider.empty()) {
      QOR_RETURN_IF_ERROR(PrintJSON(stdout, ai::ToJSON(got.Value)));
    }
    return got.Err;
  });

  CLI::App* models = cmd->add_subcommand(
      "models", "List the models the built-in engine can run and which one fits this machine");
  t.SetAction(models, [g, provider](const Context&) -> Status {
    QOR_ASSIGN_OR_RETURN(auto made, aiManager(*g, *provider));
    CloseOnExit close{made.first.get()};
    return write(modelsText(made.first->Catalog(), made.first->Hardware()));
  });

  CLI::App* bundle = cmd->add_subcommand(
      "bundle",
      "Download an engine and a model into a directory for the offline (\"full\") installers");
  bundle->footer(
      "Fills --out with the llama.cpp build and the model for another machine, laid out the way "
      "the tracker looks for them (engine/<tag>-<os>-<arch>-<variant>/ and models/<id>/), so "
      "that an installer carrying this folder runs the built-in AI without downloading "
      "anything. See \"Offline builds\" in the user documentation for where the folder goes.");
  auto bf = std::make_shared<BundleFlags>();
  bundle->add_option("--out", bf->out, "directory to fill (created if missing)");
  bundle->add_option("--os", bf->os, "target OS: linux | windows | darwin");
  bundle->add_option("--arch", bf->arch, "target architecture: amd64 | arm64");
  bundle->add_option("--variant", bf->variant,
                     "llama.cpp build: cpu | vulkan | metal | cuda | rocm (default: metal on "
                     "macOS, vulkan elsewhere; both also run on the CPU)");
  bundle->add_option("--model", bf->model,
                     "model id from `qor ai models`; the default runs on any machine and keeps the "
                     "Windows installer under NSIS's 2 GB limit");
  // runBundle receives a copy of the flags, so filling in the variant leaves the shared object
  // untouched.
  t.SetAction(bundle, [g, bf](const Context& ctx) -> Status { return runBundle(ctx, *g, *bf); });
}

}  // namespace qor::cmd

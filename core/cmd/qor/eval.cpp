// `qor eval`: how well the configured AI classifies screenshots whose right
// answer is known.
#include <fmt/printf.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/qor/root.hpp"
#include "internal/ai/manager.hpp"
#include "internal/aieval/aieval.hpp"
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/paths/paths.hpp"
#include "internal/rules/rules.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"

namespace qor::cmd {

namespace {

// Each case may take this long; loading the model on the first one counts.
constexpr Duration kPerCase = std::chrono::minutes(3);

// Help footer attached to the subcommand in NewEvalCmd; the sample line shows the keys a --cases
// line carries, and the test's cases file also uses an optional name key, which becomes the case's
// label in progress lines.
constexpr const char* kEvalLong =
    "Runs the configured AI (or the one named by --provider) on screenshots whose right answer is "
    "known,\n"
    "and reports how often it named the right category and task, how often its answer was "
    "unusable, and\n"
    "how long answers took.\n"
    "\n"
    "Known answers come by default from your own data: recent screenshots to which a rule in "
    "rules.toml\n"
    "gives a category. Or write them yourself in a JSON-lines file, one case per line, and pass it "
    "with\n"
    "--cases:\n"
    "\n"
    "  {\"image\": \"shots/editor.jpg\", \"app\": \"Code\", \"title\": \"main.go - qor\", "
    "\"category\": \"coding\", "
    "\"task_id\": \"QOR-12\"}\n"
    "\n"
    "Image paths are relative to the file; task_id is optional. Nothing is written to the "
    "database.";

// Bound to CLI options in NewEvalCmd and shared with the action lambda, so runEval reads the
// values CLI11 parsed; the initializers are what a run gets when a flag is absent.
struct EvalFlags {
  std::string cases;
  std::string provider;
  // For a --cases file, zero or a negative value keeps every line (see loadCases); for stored
  // screenshots the value goes to aieval::FromStore as is.
  int limit = 30;
  // Zero or negative leaves since default-constructed in storeCases, so no day bound is applied.
  int days = 0;
  bool json = false;
};

// Known answers from the user's own database: the rule set from rules.toml, the screenshot
// directory and a vault to read the files are handed to aieval::FromStore together with the limit
// and day bound.
Result<std::vector<aieval::Case>> storeCases(const Context& ctx, const paths::Dirs& d,
                                             const config::Config& cfg, const EvalFlags& f) {
  // Rules are read once from the watcher's current state; a broken rules.toml fails the command
  // before the database is opened.
  auto watcher = rules::NewWatcher(d.RulesFile());
  rules::State rs = watcher->Current();
  if (rs.Err) return Fail(*rs.Err);
  QOR_ASSIGN_OR_RETURN(auto st, store::Open(ctx, d.DBFile(), true));
  Time since;
  // If LocalDaysBefore yields nothing, since keeps its default and the run is not bounded by day;
  // with --days 7 it becomes the time given for seven days before now.
  if (f.days > 0) {
    if (auto t = screenshots::LocalDaysBefore(Time::Now(), f.days)) since = *t;
  }
  // The setting is copied into the lambda, so the vault sees the value the config held at this
  // moment.
  const bool encrypt = cfg.Screenshots.Encrypt;
  screenshots::Vault vault(
      d.ScreenshotKeyFile(), [encrypt] { return encrypt; }, screenshots::SystemKeychain());
  // The result is held, error or not, until the store is closed below, so a failed FromStore still
  // closes the database.
  auto cases = aieval::FromStore(ctx, *st, d.ShotsDir(), &vault, "window", rs.Set, f.limit, since);
  // Closed before the first classification: the tracker may run beside us.
  (void)st->Close();
  return cases;
}

// A --cases file takes precedence: with one, the database is never opened.
Result<std::vector<aieval::Case>> loadCases(const Context& ctx, const paths::Dirs& d,
                                            const config::Config& cfg, const EvalFlags& f) {
  if (f.cases.empty()) return storeCases(ctx, d, cfg, f);
  QOR_ASSIGN_OR_RETURN(auto cases, aieval::LoadFile(f.cases));
  // Keeps the first limit cases in file order: with four lines and --limit 3, the fourth is
  // dropped.
  if (f.limit > 0 && static_cast<size_t>(f.limit) < cases.size())
    cases.resize(static_cast<size_t>(f.limit));
  return cases;
}

// "[3/10] MISS #42 editor: want coding, got browsing (1.2s)".
void reportCase(int position, int total, const aieval::Result& r) {
  // An error outranks the category check, so any case with an error prints FAIL; otherwise ok or
  // MISS.
  const char* word = !r.Error.empty() ? "FAIL" : r.CategoryOK ? "ok" : "MISS";
  // An empty answer prints as a dash, as in "got —" for a failed case.
  const std::string got = r.GotCategory.empty() ? "—" : r.GotCategory;
  const double secs = std::chrono::duration<double>(r.Latency).count();
  // %-4s pads the word to four columns so ok lines align with MISS and FAIL; progress goes to
  // stderr, leaving stdout for the report or JSON.
  std::fputs(fmt::sprintf("[%d/%d] %-4s %s: want %s, got %s (%.1fs)\n", position, total, word,
                          r.Name, r.WantCategory, got, secs)
                 .c_str(),
             stderr);
}

// Each distinct error of the failed cases with how many cases it failed, in
// the order first seen: a dead server fails every case with one text.
std::vector<std::pair<std::string, int>> distinctErrors(const aieval::Report& r) {
  // A vector searched linearly keeps first-seen order where a map would sort: errors A, B, A give
  // [(A, 2), (B, 1)].
  std::vector<std::pair<std::string, int>> out;
  for (const aieval::Result& res : r.Results) {
    if (res.Error.empty()) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == res.Error; });
    if (it == out.end()) {
      out.emplace_back(res.Error, 1);
    } else {
      ++it->second;
    }
  }
  return out;
}

// Plain-text report for stdout; each rate is multiplied by 100 and printed without decimals, so 2
// answered of 3 cases prints 67%.
std::string reportText(const aieval::Report& r) {
  auto secs = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  std::string out =
      fmt::sprintf("provider:  %s (%s)\n", r.Provider, r.Model.empty() ? "—" : r.Model);
  out += fmt::sprintf("cases:     %d\n", r.Cases);
  out += fmt::sprintf("answered:  %d (%.0f%%)\n", r.Answered, r.AnswerRate() * 100);
  out +=
      fmt::sprintf("category:  %d right (%.0f%%)\n", r.CategoryCorrect, r.CategoryAccuracy() * 100);
  // The task line appears only when some case wants a task; with two of three cases carrying
  // task_id and one right, it reads "1 of 2 right (50%)".
  if (r.TaskCases > 0) {
    out += fmt::sprintf("task:      %d of %d right (%.0f%%)\n", r.TaskCorrect, r.TaskCases,
                        r.TaskAccuracy() * 100);
  }
  // Latency is shown only when at least one case answered.
  if (r.Answered > 0) {
    out += fmt::sprintf("latency:   mean %.1fs, p50 %.1fs, p95 %.1fs\n", secs(r.LatencyMean),
                        secs(r.LatencyP50), secs(r.LatencyP95));
  }
  if (!r.Confusions.empty()) {
    out += "mistakes:\n";
    // %3d right-aligns each count to three columns.
    for (const aieval::Confusion& c : r.Confusions)
      out += fmt::sprintf("  %3d × %s → %s\n", c.Count, c.Want, c.Got);
  }
  // When nothing answered and one error explains it all, it ends the
  // command instead (runEval).
  if (auto errors = distinctErrors(r); !errors.empty() && (r.Answered > 0 || errors.size() > 1)) {
    // With no answers and one error text shared by all failed cases, this section is left out;
    // with no answers and two distinct texts, both are listed, since the command names only the
    // first.
    out += "errors:\n";
    for (const auto& [text, count] : errors) out += fmt::sprintf("  %3d × %s\n", count, text);
  }
  return out;
}

// Order matters: config and the provider override first, then the off check, then loading cases,
// and only then starting the AI manager. With the AI off, nothing is read.
Status runEval(const Context& ctx, const Globals& g, const EvalFlags& f) {
  QOR_ASSIGN_OR_RETURN(auto dirs, g.dirs());
  paths::Dirs d{dirs.first, dirs.second};
  QOR_ASSIGN_OR_RETURN(config::Config cfg,
                       config::LoadWithEnv(d.ConfigFile(), config::ProcessEnv()));
  // Validate runs again on the changed config, so the flag's value meets the same checks as the
  // file's.
  if (!f.provider.empty()) {
    cfg.AI.Provider = f.provider;
    QOR_RETURN_IF_ERROR(cfg.Validate());
  }
  // Checked before loadCases, so with the AI off neither a cases file nor the database is touched.
  if (cfg.AI.Provider == "off")
    return Fail("the AI is off: set ai.provider, or pass --provider bundled|external");

  QOR_ASSIGN_OR_RETURN(std::vector<aieval::Case> cases, loadCases(ctx, d, cfg, f));

  log::Logger log = g.logger(log::Level::kWarn);
  QOR_ASSIGN_OR_RETURN(std::unique_ptr<ai::Manager> manager, ai::NewManager(d, log, cfg));
  // Closes the manager on every return from here on, including the short-write and error returns.
  // It is declared after manager, so it is destroyed first and Close runs while the manager still
  // exists; Close's status is discarded.
  struct Closer {
    ai::Manager* m;
    ~Closer() { (void)m->Close(); }
  } closer{manager.get()};

  const int total = static_cast<int>(cases.size());
  // The budget is per run, not per case: three cases share nine minutes, so a slow model load on
  // the first case eats into the others' time.
  auto [run_ctx, cancel] = WithTimeout(ctx, kPerCase * total);
  std::fputs(fmt::sprintf("evaluating %s on %d cases…\n", cfg.AI.Provider, total).c_str(), stderr);
  ai::Manager* m = manager.get();
  aieval::Report rep = aieval::Run(
      run_ctx,
      [m](const Context& c, ai::ClassifyInput in) { return m->Classify(c, std::move(in)); }, cases,
      [total](int position, const aieval::Result& r) { reportCase(position, total, r); });
  // Releases the timeout as soon as Run returns.
  cancel();
  // If Run leaves Provider empty, the configured name fills it, so the report still names a
  // provider.
  if (rep.Provider.empty()) rep.Provider = cfg.AI.Provider;

  if (f.json) {
    QOR_RETURN_IF_ERROR(PrintJSON(stdout, aieval::ToJSON(rep)));
  } else {
    const std::string text = reportText(rep);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
      return Fail("write output: short write");
    // Flushed so the report is out before any error below is written to stderr.
    std::fflush(stdout);
  }
  // An AI that answered nothing was not measured: the run failed, and the
  // first error says why (the other cases' errors are in the report).
  if (rep.Cases > 0 && rep.Answered == 0) {
    // Results are scanned in order, so the first failed case's error becomes the command's error.
    for (const aieval::Result& res : rep.Results) {
      if (!res.Error.empty()) return Fail(Error(res.Error));
    }
  }
  return OK();
}

}  // namespace

void NewEvalCmd(Tree& t) {
  // Shared with the action lambda so the parsed values outlive this function.
  auto f = std::make_shared<EvalFlags>();
  CLI::App* cmd = t.Root().add_subcommand("eval",
                                          "Measure how well the AI classifies screenshots: "
                                          "category and task accuracy, failures, speed");
  cmd->footer(kEvalLong);
  cmd->add_option("--cases", f->cases,
                  "JSONL file of cases (default: screenshots that rules.toml gives a category to)");
  cmd->add_option("--provider", f->provider,
                  "override ai.provider for this run: bundled | external");
  // capture_default_str makes the help show the default of 30.
  cmd->add_option("--limit", f->limit, "at most this many cases")->capture_default_str();
  cmd->add_option("--days", f->days,
                  "only screenshots of the last N days (default: any still on disk)");
  cmd->add_flag("--json", f->json, "print the full report, every case included, as JSON");
  // The lambda keeps a raw pointer, so the Tree's globals must outlive the command's run.
  Globals* g = &t.G();
  t.SetAction(cmd, [g, f](const Context& ctx) -> Status { return runEval(ctx, *g, *f); });
}

}  // namespace qor::cmd

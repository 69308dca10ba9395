// `qor emit`: one observation from any script or program, stored through the
// pipeline's ingest steps whether or not the tracker runs.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qor/root.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/paths/paths.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/recording/recording.hpp"
#include "internal/store/store.hpp"

namespace qor::cmd {

namespace {

// Numbers pass through a double on their way, as the command documents.
Json ThroughDouble(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
      if (d >= -9.2e18 && d <= 9.2e18) return Json(static_cast<int64_t>(d));
      if (d > 0 && d < 1.8e19) return Json(static_cast<uint64_t>(d));
    }
    return Json(d);
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = ThroughDouble(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(ThroughDouble(item));
    return out;
  }
  return v;
}

}  // namespace

Result<std::string> mergeExtra(const std::string& extra, const std::vector<std::string>& fields) {
  Json obj = Json::object();
  std::string_view trimmed = TrimSpace(extra);
  if (!trimmed.empty()) {
    auto parsed = ParseJSON(trimmed);
    if (!parsed) return Fail(Wrap(parsed.error(), "--extra is not valid JSON"));
    if (!parsed->is_object()) {
      return Fail(fmt::format("--extra must be a JSON object, got {}", JSONTypeName(*parsed)));
    }
    obj = ThroughDouble(*parsed);
  }
  for (const auto& f : fields) {
    size_t eq = f.find('=');
    if (eq == std::string::npos || eq == 0) return Fail(fmt::format("--field {}: want key=value", Quote(f)));
    obj[f.substr(0, eq)] = f.substr(eq + 1);
  }
  // nlohmann's object keeps its keys sorted.
  return DumpJSON(obj, -1, false);
}

void newEmitCmd(Tree& t) {
  struct Flags {
    std::string source, kind, title, app, ts, extra, extra_file;
    std::vector<std::string> fields;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = t.Root().add_subcommand("emit", "Record an observation from any script or program");
  cmd->footer(
      "Any script or program (a version-control hook, a scheduled job, a shell script, a program in "
      "any language) can feed data in; the data lands in the same database as everything else "
      "whether or not the tracker is running, and shows in the UI and over MCP. Source-specific data "
      "goes into \"extra\", a JSON object.\n\nExamples:\n"
      "  qor emit --source hello --kind ping --field name=world\n"
      "  qor emit --source git --kind commit --title \"$(git log -1 --format=%s)\" "
      "--field hash=$(git rev-parse HEAD)\n"
      "  some-tool --json | qor emit --source jira --kind issue-update --extra-file -");
  cmd->add_option("--source", f->source, "source id: who reports this, e.g. git, jira, mattermost (required)")
      ->required();
  cmd->add_option("--kind", f->kind, "what happened, e.g. commit, issue-update (required)")->required();
  cmd->add_option("--title", f->title, "short human-readable text");
  cmd->add_option("--app", f->app, "application name, if relevant");
  cmd->add_option("--ts", f->ts, "when it happened, RFC 3339 (default: now)");
  cmd->add_option("--extra", f->extra, "source-specific data as a JSON object");
  cmd->add_option("--extra-file", f->extra_file, "read the JSON object from this file (- for stdin)");
  // Each occurrence is one item; a comma inside it is no separator.
  cmd->add_option("--field", f->fields, "add one key=value string to extra (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  Globals* g = &t.G();
  t.SetAction(cmd, [f, g](const Context& ctx) -> Status {
    model::Observation o{.Source = f->source, .Kind = f->kind, .App = f->app, .Title = f->title};
    if (!f->ts.empty()) {
      auto ts = Time::Parse(f->ts);
      if (!ts) {
        return Fail(Wrap(ts.error(), "--ts must be an RFC 3339 timestamp such as 2026-10-01T12:00:00Z"));
      }
      o.TS = *ts;
    }
    std::string extra = f->extra;
    if (!f->extra_file.empty()) {
      if (f->extra_file == "-") {
        extra.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) return Fail("read standard input: I/O error");
      } else {
        QOR_ASSIGN_OR_RETURN(extra, ReadFile(f->extra_file));
      }
    }
    QOR_ASSIGN_OR_RETURN(o.Extra, mergeExtra(extra, f->fields));
    QOR_ASSIGN_OR_RETURN(auto dirs, g->dirs());
    paths::Dirs d{dirs.first, dirs.second};
    QOR_RETURN_IF_ERROR(d.Ensure());
    QOR_ASSIGN_OR_RETURN(auto st, store::Open(ctx, d.DBFile(), false));
    struct Closer {
      store::Store* s;
      ~Closer() { (void)s->Close(); }
    } closer{st.get()};
    QOR_ASSIGN_OR_RETURN(config::Config cfg, config::LoadWithEnv(d.ConfigFile(), config::ProcessEnv()));
    pipeline::Options po;
    po.Store = st.get();
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host) == 0) po.Host = host;
    config::Recording rec = cfg.Recording;
    po.Policy = std::make_shared<recording::Policy>([rec] { return rec; }, nullptr);
    pipeline::Pipeline p(std::move(po));
    QOR_ASSIGN_OR_RETURN(pipeline::Result r, p.Ingest(ctx, std::move(o)));
    if (!r.Skipped.empty()) {
      std::fprintf(stderr, "not recorded: %s\n", r.Skipped.c_str());
      return OK();
    }
    for (const auto& w : r.Warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    std::string line = DumpJSON(model::ToJSON(r.Observation)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return OK();
  });
}

}  // namespace qor::cmd

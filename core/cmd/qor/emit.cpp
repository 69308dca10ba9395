// `qor emit`: one observation from any script or program, stored through the
// pipeline's ingest steps whether or not the tracker runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qor/root.hpp"
#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/connector/connector.hpp"
#include "internal/model/model.hpp"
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

// Invalid UTF-8 becomes U+FFFD byte by byte, as the JSON output prints it,
// so what is stored is what the command showed.
std::string ValidText(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) AppendUTF8(out, DecodeRune(s, i));
  return out;
}

bool AsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the extra text from fd, holding little more than the largest input
// the store accepts: beyond that only the length of the text between its
// first and last non-blank byte is counted, which is what the size limit is
// about, so an oversized file is refused without being parsed or kept.
Result<std::string> ReadExtra(int fd, const std::string& name) {
  constexpr size_t kKeep = model::kMaxRawExtraBytes + 65536;
  std::string out;
  bool started = false;   // a non-blank byte was seen
  uint64_t offset = 0;    // bytes read after the leading blanks
  uint64_t content = 0;   // offset just past the last non-blank byte
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", name, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (!started) {
      size_t first = 0;
      while (first < chunk.size() && AsciiSpace(chunk[first])) ++first;
      if (first == chunk.size()) continue;
      started = true;
      chunk.remove_prefix(first);
    }
    size_t last = chunk.size();
    while (last > 0 && AsciiSpace(chunk[last - 1])) --last;
    if (last > 0) content = offset + last;
    offset += chunk.size();
    if (out.size() <= kKeep) out.append(chunk.substr(0, std::min(chunk.size(), kKeep + 1 - out.size())));
  }
  // What is held is checked exactly (with Unicode blanks) by MergeExtra.
  if (content > kKeep) {
    return Fail(fmt::format("extra is too large ({} bytes, limit is {})", content, model::kMaxExtraBytes));
  }
  out.resize(std::min<uint64_t>(out.size(), content));
  return out;
}

// The parser's reason without its "invalid JSON: " and exception id prefixes.
std::string_view ParserReason(std::string_view msg) {
  if (StartsWith(msg, "invalid JSON: ")) msg.remove_prefix(14);
  if (StartsWith(msg, "[json.exception.")) {
    if (size_t end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  return msg;
}

// err, its text unchanged, exiting with kExitStoreFailed.
Error StoreFailed(const Error& err) {
  return Error::WithPayload(err.Message(), ExitStatus{kExitStoreFailed}, {err});
}

Result<std::string> ReadExtraFile(const std::string& path) {
  if (path == "-") return ReadExtra(STDIN_FILENO, "standard input");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto r = ReadExtra(fd, path);
  ::close(fd);
  return r;
}

}  // namespace

Result<std::string> MergeExtra(const std::string& extra, const std::vector<std::string>& fields) {
  Json obj = Json::object();
  std::string_view trimmed = TrimSpace(extra);
  if (!trimmed.empty()) {
    // The store refuses more than this unparsed; so does the command, before
    // spending time on a parse.
    if (trimmed.size() > model::kMaxRawExtraBytes) return Fail(model::NormalizeExtra(trimmed).error());
    // The compactor's errors read as one sentence ("invalid character 'x'
    // looking for beginning of value"); the parser's carry its own prefix and
    // exception id.
    auto compact = CompactJSON(trimmed, model::kMaxExtraDepth);
    if (!compact) return Fail(Wrap(compact.error(), "--extra is not valid JSON"));
    auto parsed = ParseJSON(*compact);
    if (!parsed) {
      // What the compactor lets through and the parser does not: invalid
      // UTF-8 or a lone surrogate in a string, a number beyond double range.
      return Fail(fmt::format("--extra is not valid JSON: {}", ParserReason(parsed.error().Message())));
    }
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

void NewEmitCmd(Tree& t) {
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
      "  some-tool --json | qor emit --source jira --kind issue-update --extra-file -\n\n"
      "Exit status: 0 when the observation was stored or not recorded (paused), 75 when the "
      "database failed (it could not be opened or could not store it, as on a full disk: send it "
      "again later), 1 for any other error, such as an invalid observation or flag.");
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
    model::Observation o{
        .Source = f->source, .Kind = f->kind, .App = ValidText(f->app), .Title = ValidText(f->title)};
    if (!f->ts.empty()) {
      auto ts = Time::Parse(f->ts);
      if (!ts) {
        return Fail(Wrap(ts.error(), "--ts must be an RFC 3339 timestamp such as 2026-10-01T12:00:00Z"));
      }
      o.TS = *ts;
    }
    std::string extra = f->extra;
    if (!f->extra_file.empty()) {
      QOR_ASSIGN_OR_RETURN(extra, ReadExtraFile(f->extra_file));
    }
    QOR_ASSIGN_OR_RETURN(o.Extra, MergeExtra(extra, f->fields));
    QOR_ASSIGN_OR_RETURN(auto dirs, g->dirs());
    paths::Dirs d{dirs.first, dirs.second};
    QOR_RETURN_IF_ERROR(d.Ensure());
    // emit makes no logger: an upgrade it runs is told on standard error,
    // before the work, as the tracker's banner would.
    store::OpenOptions so;
    so.Hooks.Upgrading = [](const store::Upgrade& u) {
      std::fprintf(stderr, "%s\n", store::UpgradeLine(u).c_str());
    };
    auto opened = store::Open(ctx, d.DBFile(), so);
    if (!opened) return Fail(StoreFailed(opened.error()));
    std::unique_ptr<store::Store> st = std::move(*opened);
    Defer close_store([&st] { (void)st->Close(); });
    QOR_ASSIGN_OR_RETURN(config::Config cfg, config::LoadWithEnv(d.ConfigFile(), config::ProcessEnv()));
    pipeline::Options po;
    po.Store = st.get();
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host) == 0) po.Host = host;
    config::Recording rec = cfg.Recording;
    po.Policy = std::make_shared<recording::Policy>([rec] { return rec; }, nullptr);
    pipeline::Pipeline p(std::move(po));
    auto ingested = p.Ingest(ctx, std::move(o));
    if (!ingested) {
      const Error& err = ingested.error();
      return Fail(connector::IsRefusal(err) ? err : StoreFailed(err));
    }
    pipeline::IngestResult r = std::move(*ingested);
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

#include "internal/connectors/claudecode/claudecode.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "internal/base/defer.hpp"
#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/tz/zone.hpp"

namespace qor::claudecode {
namespace {

constexpr int64_t kDefaultGapMinutes = 30;
constexpr int64_t kDefaultBackfillDays = 14;
constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kMaxLine = 32 << 20;  // its line end included
constexpr size_t kMaxFiles = 20;
constexpr size_t kSummaryFiles = 15;
constexpr size_t kSummaryBudget = 3500;
constexpr int64_t kMaxBackfillDays = 100'000'000;
constexpr std::array<std::string_view, 4> kFileTools = {"Edit", "MultiEdit", "Write",
                                                        "NotebookEdit"};

Result<std::string> Home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

Time DaysBefore(Time t, int64_t days) {
  auto zone = tz::Local();
  tz::Civil c = zone->ToCivil(t);
  c.day -= static_cast<int>(std::clamp<int64_t>(days, 0, kMaxBackfillDays));
  return zone->FromCivil(c);
}

// The sorted names in dir; an error when it cannot be listed.
Result<std::vector<std::string>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Str(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One log line's entry; false when the line is no usable entry.
struct Entry {
  std::string type, uuid, session, cwd, branch;
  bool meta = false;
  Time ts;
  const Json* message = nullptr;
};

bool Decode(const Json& j, Entry& e) {
  if (!j.is_object()) return false;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  std::string ts;
  bool side = false;
  if (!text("type", e.type) || !text("uuid", e.uuid) || !text("timestamp", ts) ||
      !text("sessionId", e.session) || !text("cwd", e.cwd) || !text("gitBranch", e.branch) ||
      !flag("isSidechain", side) || !flag("isMeta", e.meta)) {
    return false;
  }
  if (e.type != "user" && e.type != "assistant") return false;
  if (side) return false;
  auto t = Time::Parse(ts);
  if (!t) return false;
  e.ts = *t;
  if (auto it = j.find("message"); it != j.end()) e.message = &*it;
  return true;
}

void AddFile(Block& b, const std::string& path) {
  if (path.empty()) return;
  std::string name = path;
  if (!b.cwd.empty() && StartsWith(b.cwd, "/") && StartsWith(path, "/")) {
    std::string base = CleanPath(b.cwd), p = CleanPath(path);
    if (p == base) {
      name = ".";
    } else if (base == "/") {
      name = p.substr(1);
    } else if (StartsWith(p, base + "/")) {
      name = p.substr(base.size() + 1);
    }
  }
  if (std::find(b.files.begin(), b.files.end(), name) == b.files.end()) b.files.push_back(name);
}

void Add(Block& b, const Entry& e) {
  if (b.cwd.empty()) b.cwd = e.cwd;
  if (!e.branch.empty() && e.branch != "HEAD") b.branch = e.branch;
  if (e.message == nullptr || !e.message->is_object()) return;
  const Json& m = *e.message;
  if (auto it = m.find("model"); it != m.end() && !it->is_null() && !it->is_string()) return;
  const Json* content = nullptr;
  if (auto it = m.find("content"); it != m.end()) content = &*it;
  if (e.type == "user") {
    if (e.meta || content == nullptr) return;
    std::string request = internal::RequestText(*content);
    if (request.empty()) return;
    b.prompts.push_back(std::move(request));
    if (b.uid.empty() && !e.uuid.empty()) b.uid = e.uuid;
    return;
  }
  std::string model = Str(m, "model");
  if (!model.empty() && !StartsWith(model, "<")) b.model = model;
  if (content == nullptr || !content->is_array()) return;
  for (const Json& part : *content) {
    if (!part.is_object()) continue;
    std::string type = Str(part, "type");
    if (type == "text") {
      std::string t = Str(part, "text");
      if (!TrimSpace(t).empty()) b.answer = std::move(t);
    } else if (type == "tool_use") {
      ++b.tool_calls;
      std::string name = Str(part, "name");
      if (std::find(kFileTools.begin(), kFileTools.end(), name) == kFileTools.end()) continue;
      auto in = part.find("input");
      if (in == part.end() || !in->is_object()) continue;
      std::string path = Str(*in, "file_path");
      if (path.empty()) path = Str(*in, "notebook_path");
      AddFile(b, path);
    }
  }
}

std::string Project(const std::string& cwd) { return cwd.empty() ? std::string() : BaseName(cwd); }

}  // namespace

const std::string& ExtraSchema() {
  static const std::string kSchema = R"js({
  "type": "object",
  "properties": {
    "uid": {"type": "string", "description": "unique per stretch of work: the id of its first request"},
    "session_id": {"type": "string", "description": "Claude Code session id"},
    "project": {"type": "string", "description": "directory name of the project Claude Code worked in"},
    "cwd": {"type": "string", "description": "absolute path Claude Code worked in"},
    "branch": {"type": "string", "description": "git branch of the project at the time"},
    "model": {"type": "string", "description": "the Claude model that answered"},
    "ended_at": {"type": "string", "format": "date-time", "description": "the last message of the stretch; the observation ts is the first"},
    "duration_secs": {"type": "integer", "description": "from the first to the last message"},
    "prompts": {"type": "integer", "description": "requests the user typed"},
    "tool_calls": {"type": "integer", "description": "tools the agent ran (edits, commands, searches)"},
    "files": {"type": "array", "items": {"type": "string"}, "description": "files the agent changed, relative to cwd, at most 20"},
    "files_changed": {"type": "integer"},
    "summary": {"type": "string", "description": "one line by the local AI saying what was done (also the title); absent when the AI was not used"},
    "first_prompt": {"type": "string", "description": "the user's first request, truncated; absent when keep_prompts is false"}
  }
})js";
  return kSchema;
}

Connector::Connector(log::Logger log, Clock now)
    : log_(std::move(log)), now_(now ? std::move(now) : Clock(&Time::Now)) {}

std::unique_ptr<Connector> New(log::Logger log) {
  return std::make_unique<Connector>(log.With({{"connector", kSourceID}}), Clock(&Time::Now));
}

model::Source Connector::Describe() {
  model::Source s;
  s.ID = kSourceID;
  s.Title = "Claude Code";
  s.Description =
      "Stretches of work with the Claude Code coding agent, read from its local conversation logs "
      "(title = what was done, written by the local AI, or the user's first request; ts = the "
      "first message, extra.ended_at = the last). A pause longer than gap_minutes ends a stretch.";
  s.ExtraSchema = ExtraSchema();
  return s;
}

Status Connector::ValidateOptions(const connector::Options& options) {
  QOR_ASSIGN_OR_RETURN(Options decoded, internal::Decode(options));
  (void)decoded;
  return OK();
}

void Connector::SetSummarizer(Summarizer summarizer) {
  std::lock_guard lock(mu_);
  summarize_ = std::move(summarizer);
}

Status Connector::Run(const Context& ctx, const connector::RunOptions& opts,
                      const connector::Emit& emit) {
  auto decoded = internal::Decode(opts.Options);
  if (!decoded) return Fail(Wrap(decoded.error(), "options"));
  QOR_ASSIGN_OR_RETURN(std::string logs, internal::LogsDir(*decoded));
  Time since = DaysBefore(now_(), decoded->BackfillDays);
  std::map<std::string, Time> seen;
  connector::Loop(ctx, log_, opts, [&](const Context& c) {
    return collect(c, logs, since, seen, opts.Known, emit, *decoded);
  });
  return OK();
}

namespace internal {
Status Collect(Connector& c, const Context& ctx, const std::string& logs, Time since,
               std::map<std::string, Time>& seen, const connector::KnownFunc& known,
               const connector::Emit& emit, const Options& opts) {
  return c.collect(ctx, logs, since, seen, known, emit, opts);
}
}  // namespace internal

Status Connector::collect(const Context& ctx, const std::string& logs, Time since,
                          std::map<std::string, Time>& seen, const connector::KnownFunc& known,
                          const connector::Emit& emit, const Options& opts) {
  auto projects = List(logs);
  if (!projects) return Fail(Wrap(projects.error(), "no Claude Code logs at {}", logs));
  std::vector<std::string> files;
  for (const std::string& p : *projects) {
    std::string folder = JoinPath(logs, p);
    auto names = List(folder);
    if (!names) continue;  // not a folder
    for (const std::string& n : *names) {
      if (EndsWith(n, ".jsonl")) files.push_back(JoinPath(folder, n));
    }
  }
  const Time now = now_();
  const Duration gap = std::chrono::minutes(opts.GapMinutes);

  std::map<std::string, Time> candidates;
  std::set<std::string> again;  // files to read again at the next pass
  bool record = true;
  Defer bookkeeping([&] {
    if (!record) return;
    for (const auto& [path, mtime] : candidates) {
      if (!again.contains(path)) seen[path] = mtime;
    }
  });

  std::vector<Error> failed;
  std::vector<Block> chosen;
  std::set<std::string> chosen_uids;
  for (const std::string& path : files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // The stamp only tells a changed file: one touched past what a Time
    // holds reads as the latest moment, so the file is still read.
    Time mtime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)
                     .value_or(Time::FromUnixNano(st.st_mtim.tv_sec < 0 ? INT64_MIN : INT64_MAX));
    if (mtime.Before(since)) continue;
    if (auto it = seen.find(path); it != seen.end() && it->second == mtime) continue;
    auto blocks = internal::ReadSession(path, gap);
    if (!blocks) {
      failed.push_back(Wrap(blocks.error(), "{}", path));
      continue;
    }
    candidates[path] = mtime;
    for (Block& b : *blocks) {
      // Still open while its end is recent; an end far ahead of now is a
      // clock glitch that would otherwise hold the stretch back for years.
      if (now.Sub(b.end) < gap && b.end.Sub(now) < gap) {
        again.insert(path);
        continue;
      }
      if (b.end.Before(since) || b.prompts.empty() || chosen_uids.contains(b.uid) ||
          internal::Excluded(b.cwd, opts.ExcludeProjects)) {
        continue;
      }
      chosen_uids.insert(b.uid);
      chosen.push_back(std::move(b));
    }
  }

  if (!chosen.empty()) {
    std::set<std::string> stored;
    if (known) {
      auto got =
          known(ctx, "uid", std::vector<std::string>(chosen_uids.begin(), chosen_uids.end()));
      if (!got) {
        record = false;
        return Fail(Wrap(got.error(), "check reported sessions"));
      }
      stored = std::move(*got);
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Block& x, const Block& y) { return x.start < y.start; });
    Summarizer hook;
    {
      std::lock_guard lock(mu_);
      hook = summarize_;
    }
    for (const Block& b : chosen) {
      if (stored.contains(b.uid)) continue;
      std::string summary;
      if (hook && opts.Summarize) {
        auto got = hook(ctx, kSummarySubject, internal::SummaryText(b), opts.AllowRemoteAI);
        if (ctx.Done()) {
          record = false;
          return ctx.Err();
        }
        if (got) {
          summary = std::move(*got);
        } else if (Is(got.error(), ErrNoLocalAI) || now.Sub(b.end) >= kSummaryRetry) {
          log_.Debug("reported without a summary", {{"session", b.session}, {"err", got.error()}});
        } else {
          log_.Warn("no summary yet, will try again",
                    {{"session", b.session}, {"err", got.error()}});
          again.insert(b.file);
          continue;
        }
      }
      auto o = internal::Observation(b, summary, opts.KeepPrompts);
      Status st = o ? emit(ctx, std::move(*o)) : Status(Fail(o.error()));
      if (!st && connector::IsRefusal(st.error())) {
        // Refused for its own content: passed over, or it would stop every
        // later stretch on every pass.
        log_.Warn("stretch refused, skipped", {{"session", b.session}, {"uid", b.uid}, {"err", st.error()}});
        continue;
      }
      if (!st) {
        record = false;
        return st;
      }
    }
  }
  if (failed.empty()) return OK();
  return Fail(Join(failed));
}

namespace internal {

Result<Options> Decode(const connector::Options& options) {
  Options o;
  JsonFields fields;
  fields.Field("dir", &o.Dir)
      .Field("gap_minutes", &o.GapMinutes)
      .Field("backfill_days", &o.BackfillDays)
      .Field("summarize", &o.Summarize)
      .Field("allow_remote_ai", &o.AllowRemoteAI)
      .Field("keep_prompts", &o.KeepPrompts)
      .Field("exclude_projects", &o.ExcludeProjects);
  QOR_RETURN_IF_ERROR(connector::DecodeOptions(options, fields));
  if (o.BackfillDays < 0) return Fail("backfill_days must not be negative");
  if (o.GapMinutes < 0) return Fail("gap_minutes must not be negative");
  if (o.BackfillDays == 0) o.BackfillDays = kDefaultBackfillDays;
  if (o.GapMinutes == 0) o.GapMinutes = kDefaultGapMinutes;
  // Far beyond any useful pause, and within what a duration in nanoseconds holds.
  o.GapMinutes = std::min<int64_t>(o.GapMinutes, int64_t{100} * 365 * 24 * 60);
  for (const auto& e : o.ExcludeProjects) {
    if (TrimSpace(e).empty()) return Fail("exclude_projects contains an empty entry");
  }
  return o;
}

Result<std::string> Expand(std::string_view path) {
  std::string_view p = TrimSpace(path);
  std::string out(p);
  if (p == "~" || StartsWith(p, "~/") || StartsWith(p, "~\\")) {
    QOR_ASSIGN_OR_RETURN(std::string home, Home());
    out = p.size() == 1 ? home : JoinPath(home, p.substr(2));
  }
  return AbsPath(out);
}

Result<std::string> LogsDir(const Options& opts) {
  if (!opts.Dir.empty()) return Expand(opts.Dir);
  if (const char* cfg = std::getenv("CLAUDE_CONFIG_DIR"); cfg != nullptr && *cfg != '\0') {
    return JoinPath(cfg, "projects");
  }
  QOR_ASSIGN_OR_RETURN(std::string home, Home());
  return JoinPath(JoinPath(home, ".claude"), "projects");
}

Result<std::vector<Block>> ReadSession(const std::string& path, Duration gap) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(SysError("open", path, errno));
  Defer close([f] { std::fclose(f); });
  std::string fallback = BaseName(path);
  if (EndsWith(fallback, ".jsonl")) fallback.resize(fallback.size() - 6);

  std::vector<Block> out;
  auto take = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) return;
    auto j = ParseJSON(line);
    if (!j) return;
    Entry e;
    if (!Decode(*j, e)) return;
    if (out.empty() || e.ts.Sub(out.back().end) > gap) {
      Block b;
      b.file = path;
      b.start = e.ts;
      b.end = e.ts;
      b.session = e.session.empty() ? fallback : e.session;
      out.push_back(std::move(b));
    }
    Block& b = out.back();
    if (e.ts.After(b.end)) b.end = e.ts;
    Add(b, e);
  };

  std::vector<char> buf(kReadBuffer);
  std::string line;
  bool skipping = false;  // the current line is over the limit
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        size_t with_end = line.size() + part.size() + (nl == std::string_view::npos ? 0 : 1);
        if (with_end > kMaxLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) take(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
    if (n < buf.size()) {
      if (std::ferror(f)) return Fail(SysError("read", path, errno));
      break;
    }
  }
  if (!skipping && !line.empty()) take(line);
  for (Block& b : out) {
    if (b.uid.empty()) b.uid = fmt::format("{}@{}", b.session, b.start.Unix());
  }
  return out;
}

std::string RequestText(const Json& content) {
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    std::vector<std::string> texts;
    for (const Json& part : content) {
      if (!part.is_object()) continue;
      std::string type = Str(part, "type");
      if (type == "tool_result") return {};
      if (type == "text") texts.push_back(Str(part, "text"));
    }
    text = JoinStrings(texts, "\n");
  } else {
    return {};
  }
  std::string_view t = TrimSpace(text);
  if (t.empty()) return {};
  for (std::string_view marker :
       {"<local-command-", "[Request interrupted", "Caveat: The messages below"}) {
    if (StartsWith(t, marker)) return {};
  }
  static const RE2 kName("<command-name>([^<]*)</command-name>", RE2::Quiet);
  static const RE2 kArgs("(?s)<command-args>(.*?)</command-args>", RE2::Quiet);
  std::string name;
  if (RE2::PartialMatch(t, kName, &name)) {
    std::string request(TrimSpace(name));
    std::string args;
    if (RE2::PartialMatch(t, kArgs, &args) && !TrimSpace(args).empty()) {
      request += " " + std::string(TrimSpace(args));
    }
    return std::string(TrimSpace(request));
  }
  return std::string(t);
}

bool Excluded(const std::string& cwd, const std::vector<std::string>& entries) {
  if (cwd.empty()) return false;
  for (const std::string& raw : entries) {
    std::string_view e = TrimSpace(raw);
    if (e.find_first_of("/\\") != std::string_view::npos || e == "~") {
      auto p = Expand(e);
      if (!p) continue;
      std::string base = *p;
      while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
      if (cwd == *p || cwd == base || StartsWith(cwd, base + "/")) return true;
    } else if (EqualFoldAscii(BaseName(cwd), e)) {
      return true;
    }
  }
  return false;
}

std::string OneLine(std::string_view s) { return CollapseSpace(s); }

std::string FirstLine(std::string_view s) {
  static const RE2 kTag("<[^<>]{1,200}>", RE2::Quiet);
  for (const std::string& l : Split(s, "\n")) {
    std::string t = l;
    RE2::GlobalReplace(&t, kTag, " ");
    std::string one = OneLine(t);
    if (!one.empty()) return one;
  }
  return OneLine(s);
}

std::string CutTo(std::string_view s, size_t n) {
  if (CharCount(s) <= n) return std::string(s);
  if (n == 0) return "…";
  // n - 1 characters and "…", with the white space at the cut's ends trimmed.
  std::string cut = CutChars(s, n - 1);
  cut.resize(cut.size() - std::string_view("…").size());
  return std::string(TrimSpace(cut)) + "…";
}

std::string SummaryText(const Block& b) {
  std::string head;
  if (!b.cwd.empty()) head += fmt::format("Project: {}\n", Project(b.cwd));
  if (!b.branch.empty()) head += fmt::format("Git branch: {}\n", b.branch);
  if (!b.files.empty()) {
    std::vector<std::string> first(b.files.begin(),
                                   b.files.begin() + std::min(b.files.size(), kSummaryFiles));
    head += fmt::format("Files changed: {}\n", JoinStrings(first, ", "));
  }
  std::string answer = b.answer.empty() ? std::string() : CutTo(OneLine(b.answer), 600);
  int64_t budget = static_cast<int64_t>(kSummaryBudget) - static_cast<int64_t>(head.size()) -
                   static_cast<int64_t>(answer.size());
  std::string out = head + "Requests of the user:\n";
  for (size_t i = 0; i < b.prompts.size(); ++i) {
    std::string line = "- " + CutTo(OneLine(b.prompts[i]), 400) + "\n";
    if (i > 0 && static_cast<int64_t>(line.size()) > budget) break;
    out += line;
    budget -= static_cast<int64_t>(line.size());
  }
  if (!b.answer.empty()) out += "Last answer of the agent: " + answer + "\n";
  return out;
}

Result<model::Observation> Observation(const Block& b, const std::string& summary,
                                       bool keep_prompts) {
  Json extra = Json::object();
  extra["uid"] = b.uid;
  extra["session_id"] = b.session;
  extra["ended_at"] = b.end.TruncateSecond().Format();
  extra["duration_secs"] =
      std::chrono::duration_cast<std::chrono::seconds>(b.end.Sub(b.start)).count();
  extra["prompts"] = b.prompts.size();
  extra["tool_calls"] = b.tool_calls;
  extra["files_changed"] = b.files.size();
  std::string project = Project(b.cwd);
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"project", &project},
                                   {"cwd", &b.cwd},
                                   {"branch", &b.branch},
                                   {"model", &b.model},
                                   {"summary", &summary}}) {
    if (!value->empty()) extra[key] = *value;
  }
  if (!b.files.empty()) {
    extra["files"] = std::vector<std::string>(
        b.files.begin(), b.files.begin() + std::min(b.files.size(), kMaxFiles));
  }
  if (keep_prompts && !b.prompts.empty()) extra["first_prompt"] = CutTo(b.prompts.front(), 500);

  model::Observation o;
  o.TS = b.start;
  o.Source = kSourceID;
  o.Kind = "session";
  o.App = "Claude Code";
  o.Title = summary;
  if (o.Title.empty() && keep_prompts && !b.prompts.empty())
    o.Title = CutTo(FirstLine(b.prompts.front()), 120);
  if (o.Title.empty())
    o.Title = project.empty() ? "Claude Code session" : "Claude Code session in " + project;
  o.Extra = DumpJSON(extra);
  return o;
}

}  // namespace internal

}  // namespace qor::claudecode

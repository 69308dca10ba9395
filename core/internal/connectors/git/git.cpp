#include "internal/connectors/git/git.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/tz/zone.hpp"

namespace qor::git {
namespace {

constexpr const char* kNoUserEmail =
    "git has no user.email here, so it is unknown which commits are yours: set user.email, or "
    "authors / all_authors in [connectors.git.options]";

// The log's format: a record separator, then nine fields each ended by a
// NUL, so whatever git prints after the format (the --shortstat line) is a
// tenth field. git refuses a NUL in a message and a name cannot hold one, so
// no text a commit carries splits a field; a unit separator could (a message
// holding one was lost on every pass).
constexpr const char* kLogFormat =
    "--format=\x1e%H%x00%S%x00%P%x00%an%x00%ae%x00%at%x00%ct%x00%s%x00%b%x00";

// What git says when HEAD names no commit yet. The last one is what the
// others become once "--" ends the revisions.
bool noCommitsYet(std::string_view err) {
  return err.find("does not have any commits") != std::string_view::npos ||
         err.find("ambiguous argument 'HEAD'") != std::string_view::npos ||
         err.find("bad revision 'HEAD'") != std::string_view::npos;
}

// Keeps day arithmetic far inside what a calendar field holds; 100 million
// days is longer than any history git can date.
constexpr int64_t kMaxBackfillDays = 100'000'000;

}  // namespace

Connector::Connector(log::Logger log, std::string git, Clock now)
    : log_(std::move(log)), git_(std::move(git)), now_(now ? std::move(now) : Clock(&Time::Now)) {}

std::unique_ptr<Connector> New(log::Logger log) {
  return std::make_unique<Connector>(log.With({{"connector", kSourceID}}), "git",
                                     Clock(&Time::Now));
}

model::Source Connector::Describe() {
  model::Source s;
  s.ID = kSourceID;
  s.Title = "Git commits";
  s.Description =
      "The user's commits in local git repositories (title = commit subject, ts = author date). "
      "Read periodically from the repositories configured in [connectors.git.options] by the "
      "built-in git connector, or sent by a post-commit hook.";
  s.ExtraSchema = ExtraSchema();
  return s;
}

Status Connector::ValidateOptions(const connector::Options& options) {
  QOR_ASSIGN_OR_RETURN(Options decoded, internal::Decode(options));
  (void)decoded;
  return OK();
}

Status Connector::Run(const Context& ctx, const connector::RunOptions& opts,
                      const connector::Emit& emit) {
  auto decoded = internal::Decode(opts.Options);
  if (!decoded) return Fail(Wrap(decoded.error(), "options"));
  if (decoded->Repos.empty()) {
    log_.Warn("no repositories configured: set [connectors.git.options] repos");
  }
  if (auto found = childproc::LookPath(git_); !found) {
    return Fail(Wrap(found.error(), "git is not installed or not in PATH"));
  }
  std::map<std::string, Time> last_good;
  warned_.Clear();
  connector::Loop(ctx, log_, opts,
                  [&](const Context& c) { return tick(c, last_good, *decoded, opts.Known, emit); });
  return OK();
}

Status Connector::tick(const Context& ctx, std::map<std::string, Time>& last_good,
                       const Options& opts, const connector::KnownFunc& known,
                       const connector::Emit& emit) {
  // The pass's own now ends every window, so a mark never lies ahead of it.
  Time start = now_();
  std::map<std::string, Time> kept;  // repositories no longer found drop out
  std::vector<Error> failed;
  for (const auto& repo : discover(opts.Repos)) {
    if (ctx.Done()) return ctx.Err();
    auto it = last_good.find(repo);
    Time previous = it == last_good.end() ? Time() : it->second;
    Time since = internal::WindowStart(previous, start, opts.BackfillDays, *tz::Local());
    Status st = collectRepo(ctx, repo, since, known, opts, emit);
    if (st) {
      kept[repo] = start;
      continue;
    }
    if (ctx.Done()) return ctx.Err();
    if (!previous.IsZero()) kept[repo] = previous;
    failed.push_back(Wrap(st.error(), "{}", repo));
  }
  last_good = std::move(kept);
  if (failed.empty()) return OK();
  return Fail(Join(failed));
}

Status Connector::collect(const Context& ctx, Time since, const connector::KnownFunc& known,
                          const connector::Emit& emit, const Options& opts) {
  std::vector<Error> failed;
  for (const auto& repo : discover(opts.Repos)) {
    if (ctx.Done()) return ctx.Err();
    Status st = collectRepo(ctx, repo, since, known, opts, emit);
    if (st) continue;
    if (ctx.Done()) return ctx.Err();
    failed.push_back(Wrap(st.error(), "{}", repo));
  }
  if (failed.empty()) return OK();
  return Fail(Join(failed));
}

Result<std::vector<std::string>> Connector::authors(const Context& ctx, const std::string& repo,
                                                    const Options& opts) {
  if (opts.AllAuthors || !opts.Authors.empty()) return opts.Authors;
  // A failed lookup reads as an unset address: both leave the owner unknown.
  auto email = run(ctx, repo, {"config", "user.email"});
  std::string address = email ? std::string(TrimSpace(*email)) : std::string();
  if (address.empty()) return Fail(kNoUserEmail);
  return std::vector<std::string>{std::move(address)};
}

Status Connector::collectRepo(const Context& ctx, const std::string& repo, Time since,
                              const connector::KnownFunc& known, const Options& opts,
                              const connector::Emit& emit) {
  QOR_ASSIGN_OR_RETURN(std::vector<Commit> log, readLog(ctx, repo, since));
  // Whose commits they are matters only when there are some: a new
  // repository without user.email is no failure.
  if (log.empty()) return OK();
  QOR_ASSIGN_OR_RETURN(std::vector<std::string> mine, authors(ctx, repo, opts));
  std::vector<Commit> kept;
  for (auto& c : log) {
    if (opts.AllAuthors || internal::MatchAuthor(mine, c)) kept.push_back(std::move(c));
  }
  if (kept.empty()) return OK();

  std::set<std::string> seen;
  if (known) {
    std::vector<std::string> hashes;
    hashes.reserve(kept.size());
    for (const auto& c : kept) hashes.push_back(c.SHA);
    auto found = known(ctx, "sha", hashes);
    if (!found) return Fail(Wrap(found.error(), "check reported commits"));
    seen = std::move(*found);
  }

  const std::string name = BaseName(repo);
  // The log lists the newest first; the oldest is handed on first.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (seen.contains(it->SHA)) continue;
    QOR_ASSIGN_OR_RETURN(model::Observation o, internal::Observation(*it, name, repo));
    if (Status st = emit(ctx, std::move(o)); !st) {
      // A commit refused for its own content is passed over, or it would
      // fail its repository's every pass; a store that fails ends it.
      if (!connector::IsRefusal(st.error())) return st;
      log_.Warn("commit refused, skipped", {{"repo", repo}, {"sha", it->SHA}, {"err", st.error()}});
    }
    // The same commit reached through a second ref is one commit.
    seen.insert(it->SHA);
  }
  return OK();
}

Result<std::vector<Commit>> Connector::readLog(const Context& ctx, const std::string& repo,
                                               Time since) {
  // "--" ends the revisions: without it a file named HEAD in the working
  // tree makes git refuse HEAD as ambiguous, which would read as a
  // repository without commits and hide all of them.
  auto out = run(ctx, repo,
                 {"log", "--branches", "--remotes", "--tags", "HEAD", "--source",
                  fmt::format("--since=@{}", since.Unix()), "--no-color", "--no-show-signature",
                  "--shortstat", kLogFormat, "--"});
  if (!out) {
    if (noCommitsYet(out.error().Message())) return std::vector<Commit>{};
    return Fail(out.error());
  }
  internal::Log log = internal::ParseLog(*out);
  for (const internal::Skipped& s : log.skipped) {
    if (warned_.First(repo + "\n" + s.SHA)) {
      log_.Warn("git log record skipped", {{"repo", repo}, {"sha", s.SHA}, {"err", s.Err}});
    }
  }
  return std::move(log.commits);
}

Result<std::string> Connector::run(const Context& ctx, const std::string& repo,
                                   const std::vector<std::string>& args) {
  childproc::Command cmd;
  cmd.path = git_;
  // -C takes the next argument whole, but a leading "./" keeps a relative
  // path that begins with "-" from ever reading as an option.
  cmd.args = {"-C", StartsWith(repo, "-") ? "./" + repo : repo, "-c", "core.quotepath=off"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = {"GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat", "LC_ALL=C"};
  QOR_ASSIGN_OR_RETURN(childproc::Output out, childproc::Run(ctx, cmd));
  if (out.status.Success()) return std::move(out.out);
  std::string_view err = TrimSpace(out.err);
  if (err.empty()) return Fail(out.status.Err().error());
  return Fail(Errorf("git {}: {}", args.empty() ? std::string() : args.front(), err));
}

namespace internal {

Result<Options> Decode(const connector::Options& options) {
  Options o;
  JsonFields fields;
  fields.Field("repos", &o.Repos)
      .Field("authors", &o.Authors)
      .Field("all_authors", &o.AllAuthors)
      .Field("backfill_days", &o.BackfillDays);
  QOR_RETURN_IF_ERROR(connector::DecodeOptions(options, fields));
  if (o.BackfillDays < 0) return Fail("backfill_days must not be negative");
  if (o.BackfillDays == 0) o.BackfillDays = kDefaultBackfillDays;
  for (const auto& r : o.Repos) {
    if (TrimSpace(r).empty()) return Fail("repos contains an empty path");
  }
  return o;
}

Time WindowStart(Time last_good, Time start, int64_t backfill_days, const tz::Zone& zone) {
  if (!last_good.IsZero()) return last_good.Add(-kOverlap);
  tz::Civil c = zone.ToCivil(start);
  c.day -= static_cast<int>(std::clamp<int64_t>(backfill_days, 0, kMaxBackfillDays));
  return zone.FromCivil(c);
}

Status Tick(Connector& c, const Context& ctx, std::map<std::string, Time>& last_good,
            const Options& opts, const connector::KnownFunc& known, const connector::Emit& emit) {
  return c.tick(ctx, last_good, opts, known, emit);
}

Status Collect(Connector& c, const Context& ctx, Time since, const connector::KnownFunc& known,
               const connector::Emit& emit, const Options& opts) {
  return c.collect(ctx, since, known, emit, opts);
}

std::vector<std::string> Discover(Connector& c, const std::vector<std::string>& repos) {
  return c.discover(repos);
}

}  // namespace internal
}  // namespace qor::git

// The git connector: the user's commits in local repositories, read with the
// git program on every pass and handed on once each (source "git", kind
// "commit", the full hash as the key that keeps them from being stored twice).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/model/model.hpp"

namespace qor::tz {
class Zone;
}

namespace qor::git {

inline constexpr const char* kSourceID = "git";
inline constexpr int64_t kDefaultBackfillDays = 14;
// Each pass reads again this much before the start of the last good one, so
// a commit whose committer date lies just before it is not missed.
inline constexpr Duration kOverlap = std::chrono::hours(48);
// How deep below a configured folder repositories are looked for.
inline constexpr int kSearchDepth = 3;
// The longest body kept as `message`, before "…".
inline constexpr size_t kMaxMessageBytes = 4000;

// [connectors.git.options], decoded strictly.
struct Options {
  std::vector<std::string> Repos;
  std::vector<std::string> Authors;  // e-mail addresses or names; empty = user.email
  bool AllAuthors = false;
  int64_t BackfillDays = 0;  // 14 after decode when 0
};

// One commit as the log printed it.
struct Commit {
  std::string SHA;
  std::string Ref;  // shortened; empty when reached only through HEAD
  std::string AuthorName;
  std::string AuthorEmail;
  std::string Subject;
  std::string Body;  // trimmed
  int Parents = 0;
  Time AuthorTime;
  Time CommitTime;
  int64_t Files = 0;
  int64_t Insertions = 0;
  int64_t Deletions = 0;
};

// The JSON Schema of the commit extra, as the source record carries it.
const std::string& ExtraSchema();

class Connector;
namespace internal {
// The steps of Run, for tests that drive them one at a time.
Status Tick(Connector& c, const Context& ctx, std::map<std::string, Time>& last_good,
            const Options& opts, const connector::KnownFunc& known, const connector::Emit& emit);
Status Collect(Connector& c, const Context& ctx, Time since, const connector::KnownFunc& known,
               const connector::Emit& emit, const Options& opts);
std::vector<std::string> Discover(Connector& c, const std::vector<std::string>& repos);
}  // namespace internal

// Run is called by one thread at a time; the connector keeps no state of its
// own between runs (the commits warned about belong to the Run, which alone
// touches them).
class Connector final : public connector::Connector, public connector::OptionsValidator {
 public:
  // git is the program to run: a bare name is looked up on PATH.
  Connector(log::Logger log, std::string git, Clock now);

  std::string ID() override { return kSourceID; }
  model::Source Describe() override;
  Status Run(const Context& ctx, const connector::RunOptions& opts,
             const connector::Emit& emit) override;
  Status ValidateOptions(const connector::Options& options) override;

 private:
  friend Status internal::Tick(Connector&, const Context&, std::map<std::string, Time>&,
                               const Options&, const connector::KnownFunc&,
                               const connector::Emit&);
  friend Status internal::Collect(Connector&, const Context&, Time, const connector::KnownFunc&,
                                  const connector::Emit&, const Options&);
  friend std::vector<std::string> internal::Discover(Connector&, const std::vector<std::string>&);

  // One pass. Each repository has its own window, from the start of its
  // last pass that ended without error (absent before any), moved on only
  // when its own pass is good: one failing repository holds back no other.
  Status tick(const Context& ctx, std::map<std::string, Time>& last_good, const Options& opts,
              const connector::KnownFunc& known, const connector::Emit& emit);
  Status collect(const Context& ctx, Time since, const connector::KnownFunc& known,
                 const connector::Emit& emit, const Options& opts);
  // The repositories of the repos option, each once, in the order found.
  std::vector<std::string> discover(const std::vector<std::string>& repos);
  Status collectRepo(const Context& ctx, const std::string& repo, Time since,
                     const connector::KnownFunc& known, const Options& opts,
                     const connector::Emit& emit);
  Result<std::vector<Commit>> readLog(const Context& ctx, const std::string& repo, Time since);
  // The authors whose commits are the user's: the option, else user.email.
  Result<std::vector<std::string>> authors(const Context& ctx, const std::string& repo,
                                           const Options& opts);
  // git -C repo -c core.quotepath=off args...; standard output on success.
  Result<std::string> run(const Context& ctx, const std::string& repo,
                          const std::vector<std::string>& args);

  const log::Logger log_;
  const std::string git_;
  const Clock now_;
  // Repository and hash of each record that did not read, warned about once
  // a Run: it comes back with every pass while it lies in the window.
  connector::WarnedOnce warned_;
};

// The connector with the program "git" and the system clock; its log lines
// carry connector=git.
std::unique_ptr<Connector> New(log::Logger log = log::Logger::Discard());

namespace internal {

// The options with defaults filled in, or the first problem.
Result<Options> Decode(const connector::Options& options);

// A log printed with the connector's format: its commits in its order, and
// a problem for each record that does not read as one (they are skipped),
// with the hash it began with.
struct Skipped {
  std::string SHA;
  Error Err;
};
struct Log {
  std::vector<Commit> commits;
  std::vector<Skipped> skipped;
};
Log ParseLog(std::string_view text);

// Whether one of the entries names the commit's author by e-mail or name,
// ignoring case (simple Unicode case folding); blank entries match nothing.
bool MatchAuthor(const std::vector<std::string>& authors, const Commit& c);

// The observation of one commit of the repository at repo_path.
Result<model::Observation> Observation(const Commit& c, const std::string& repo,
                                       const std::string& repo_path);

// The body cut to kMaxMessageBytes on a character boundary, then "…";
// unchanged when it fits.
std::string CutMessage(std::string_view body);

// Where a pass that starts at start begins reading: last_good minus the
// overlap, or, before any good pass, backfill_days calendar days of zone
// before start.
Time WindowStart(Time last_good, Time start, int64_t backfill_days, const tz::Zone& zone);

// Calls take with each repository in dir and below, depth levels deep,
// entries in name order; hidden folders, node_modules, vendor and symbolic
// links are never entered, nor is a repository.
Status Walk(const std::string& dir, int depth, const std::function<void(const std::string&)>& take);

// Whether path holds an entry ".git" (a directory, or the file of a
// worktree or submodule).
bool IsRepo(const std::string& path);

// The configured path trimmed, a leading "~" made the home folder, then made
// absolute and clean.
Result<std::string> Expand(std::string_view path);

}  // namespace internal

}  // namespace qor::git

// The Claude Code importer: the coding agent's per-session conversation logs
// read into stretches of work (runs of messages without a pause longer than
// gap_minutes), each reported once, after it has ended, as one observation
// titled by a summary from the injected hook or by the user's first request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/model/model.hpp"

namespace qor::claudecode {

inline constexpr const char* kSourceID = "claudecode";
// Wrapped by the hook's error when no AI may write the summary (switched
// off, not on this machine, not installed): the stretch is reported at once.
inline const Error ErrNoLocalAI = Error::Sentinel("no local AI to write a summary");
// Another failure of the hook is retried for this long after the stretch.
inline constexpr Duration kSummaryRetry = std::chrono::hours(6);
inline constexpr const char* kSummarySubject =
    "a stretch of work with the Claude Code coding agent: the user's requests, the files it "
    "changed and its last answer";

// (context, subject, text, allow remote AI) → one line.
using Summarizer = connector::Summarizer;

// [connectors.claudecode.options], decoded strictly.
struct Options {
  std::string Dir;
  int64_t GapMinutes = 0;    // 30 after decode when 0
  int64_t BackfillDays = 0;  // 14 after decode when 0
  bool Summarize = true;
  bool AllowRemoteAI = false;
  bool KeepPrompts = true;
  std::vector<std::string> ExcludeProjects;
};

// One stretch of work in one log file.
struct Block {
  std::string file;
  std::string uid;
  std::string session;
  Time start, end;
  std::string cwd, branch, model;
  std::vector<std::string> prompts;
  std::string answer;  // the agent's last non-blank answer
  int64_t tool_calls = 0;
  std::vector<std::string> files;  // in the order of their first change
};

const std::string& ExtraSchema();

class Connector;
namespace internal {
// One pass over the logs folder, for tests that drive it; seen maps a file
// to the modification time at which it was last read completely.
Status Collect(Connector& c, const Context& ctx, const std::string& logs, Time since,
               std::map<std::string, Time>& seen, const connector::KnownFunc& known,
               const connector::Emit& emit, const Options& opts);
}  // namespace internal

class Connector final : public connector::Connector,
                        public connector::OptionsValidator,
                        public connector::SummarizerSetter {
 public:
  Connector(log::Logger log, Clock now);

  std::string ID() override { return kSourceID; }
  model::Source Describe() override;
  Status ValidateOptions(const connector::Options& options) override;
  void SetSummarizer(Summarizer summarizer) override;
  Status Run(const Context& ctx, const connector::RunOptions& opts,
             const connector::Emit& emit) override;

 private:
  friend Status internal::Collect(Connector&, const Context&, const std::string&, Time,
                                  std::map<std::string, Time>&, const connector::KnownFunc&,
                                  const connector::Emit&, const Options&);
  Status collect(const Context& ctx, const std::string& logs, Time since,
                 std::map<std::string, Time>& seen, const connector::KnownFunc& known,
                 const connector::Emit& emit, const Options& opts);

  const log::Logger log_;
  const Clock now_;
  std::mutex mu_;
  Summarizer summarize_;  // guarded by mu_
};

// The connector with the wall clock; its log lines carry connector=claudecode.
std::unique_ptr<Connector> New(log::Logger log = log::Logger::Discard());

namespace internal {

Result<Options> Decode(const connector::Options& options);
// The folder of the per-project log folders.
Result<std::string> LogsDir(const Options& opts);
// "~" or "~/…" made the home folder, then absolute.
Result<std::string> Expand(std::string_view path);
Result<std::vector<Block>> ReadSession(const std::string& path, Duration gap);
// The request a user message's content gives; empty when none.
std::string RequestText(const Json& content);
bool Excluded(const std::string& cwd, const std::vector<std::string>& entries);
std::string SummaryText(const Block& b);
Result<model::Observation> Observation(const Block& b, const std::string& summary,
                                       bool keep_prompts);
std::string OneLine(std::string_view s);
std::string FirstLine(std::string_view s);
std::string CutTo(std::string_view s, size_t n);

}  // namespace internal

}  // namespace qor::claudecode

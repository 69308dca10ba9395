// The Jira activity importer: the user's own actions in a Jira instance
// (issues created, transitions and other changes, comments, work logs) as
// observations of source "jira", each keyed by "jira:", the entry's kind and
// Jira's id. Their key and summary name tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/connectors/webapi/service.hpp"

namespace qor::jira {

inline constexpr const char* kSourceID = "jira";
inline constexpr Duration kOverlap = std::chrono::hours(1);
inline constexpr int kPageSize = 100;
// Keys gathered by one search; a page may take the count past it.
inline constexpr size_t kMaxKeys = 300;
// The values kept of one issue's answer, the only answer that is not paged:
// it holds the issue's whole change log, and an issue that automation
// updates on every build holds tens of thousands of entries. The cap
// follows the byte cap, so that an answer under it is refused only when
// what is read of it averages under 16 bytes a value (the members read of a
// real change log average about 47); the tree keeps only what is read
// (kIssueMembers). A kept value costs about 100 bytes of tree, so a hostile
// answer of empty entries peaks near 110 MB before it is refused.
inline constexpr size_t kMaxIssueValues = webapi::kMaxAnswerBytes / 16;

// Jira's own options beside the account's.
struct Settings {
  std::string Email;  // set: Basic authentication (a cloud API token)
  std::string JQL;    // joined to the search with AND
};

namespace internal {

struct User {
  std::string AccountID, Name, Key;
};
// Whether a is b; an absent one is nobody. An account id on either side is
// the only thing compared; without, the key, else the name.
bool Is(const std::optional<User>& a, const std::optional<User>& b);

// The fields read from an issue answer; an unset time is the zero moment.
// Each entry's time is its own: one that does not read fails that entry,
// not the answer.
struct Issue {
  std::string ID, Key, Summary, Project, IssueType, Status;
  Result<Time> Created;
  std::optional<User> Creator, Reporter;
  struct Comment {
    std::string ID, Body;
    std::optional<User> Author;
    Result<Time> Created;
  };
  struct Worklog {
    std::string ID, Comment;
    std::optional<User> Author;
    Result<Time> Started, Updated;
    int64_t TimeSpentSeconds = 0;
  };
  struct Item {
    std::string Field, FromString, ToString;
  };
  struct History {
    std::string ID;
    std::optional<User> Author;
    Result<Time> Created;
    std::vector<Item> Items;
  };
  std::vector<Comment> Comments;
  std::vector<Worklog> Worklogs;
  std::vector<History> Histories;
};

// One of Jira's time texts; null, an empty text or no text is unset. A
// text of a known form naming a moment a Time cannot hold is "time %q out
// of range" (wrapping ErrTimeOutOfRange), any other "unknown time format
// %q".
Result<Time> ParseTime(const Json& v);
// The entries of others are read past, not kept: a change log of thousands
// holds mostly entries by automation or colleagues.
Result<Issue> ReadIssue(const Json& j, const std::optional<User>& me);
// Whether ReadIssue reads members of this name (at any depth).
bool IssueMember(std::string_view name);

// The service as the shared web connector runs it; no default URL.
extern const webapi::Service<Settings> kService;
// Whether jql holds "order" and "by" with white space between them.
bool HasOrderBy(std::string_view jql);
// Basic with an e-mail address, else Bearer.
webapi::AuthFunc Auth(const std::string& email, const std::string& token);

// What one search found: capped when it stopped at the key limit with more
// pages offered.
struct Keys {
  std::vector<std::string> List;
  bool Capped = false;
};

// The state of one Run: the user once read and the two fallback switches,
// which stay on once turned on.
class Reader {
 public:
  Reader(webapi::Client client, std::string base_url, std::string jql, Clock now)
      : client_(std::move(client)), base_url_(std::move(base_url)), jql_(std::move(jql)),
        now_(std::move(now)) {}

  Result<webapi::Batch> Fetch(const Context& ctx, Time since);
  Result<Keys> Search(const Context& ctx, Time since);
  Result<Keys> SearchJQL(const Context& ctx, const std::string& jql);
  std::vector<webapi::Event> Events(Time since, const Issue& issue) const;

  bool OldSearch() const { return old_search_; }
  bool FallbackJQL() const { return fallback_jql_; }

 private:
  webapi::Client client_;
  std::string base_url_;
  std::string jql_;
  Clock now_;
  std::optional<User> me_;  // set once myself answered, identifying or not
  bool old_search_ = false;
  bool fallback_jql_ = false;
};

}  // namespace internal

// The connector; its logger tagged connector=jira; no clock: the wall
// clock.
inline std::unique_ptr<connector::Connector> New(log::Logger log = log::Logger::Discard(),
                                                 Clock now = nullptr) {
  return webapi::New(internal::kService, std::move(log), std::move(now));
}

}  // namespace qor::jira

// The YouTrack activity importer: the user's own actions (issues created,
// state transitions and other field changes, comments, spent time) as
// observations of source "youtrack", each keyed by "youtrack:" and the
// activity id. Their key and summary name tasks. It only reads.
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
#include "internal/connectors/webapi/webapi.hpp"

namespace qor::youtrack {

inline constexpr const char* kSourceID = "youtrack";
inline constexpr Duration kOverlap = std::chrono::hours(1);
inline constexpr int kPageSize = 100;
inline constexpr size_t kMaxItems = 3000;  // per pass

struct Options {
  webapi::Account Account;
  std::string Query;  // an issue query; trimmed
};

// Run may be called again after it returned; each Run keeps its own client,
// user, author-filter flag and mark, on its own thread.
class Connector final : public connector::Connector, public connector::OptionsValidator {
 public:
  // The clock is injectable for tests; New gives the wall clock.
  Connector(log::Logger log, Clock now);

  std::string ID() override { return kSourceID; }
  model::Source Describe() override;
  Status Run(const Context& ctx, const connector::RunOptions& opts,
             const connector::Emit& emit) override;
  Status ValidateOptions(const connector::Options& options) override;

 private:
  log::Logger log_;
  Clock now_;
};

// The connector with the wall clock; its logger tagged connector=youtrack.
std::unique_ptr<Connector> New(log::Logger log = log::Logger::Discard());

namespace internal {

struct User {
  std::string ID, Login;
};
struct WorkDuration {
  std::optional<int64_t> Minutes;
  std::string Presentation;
};
// A value in added or removed.
struct Value {
  std::string ID, Name, Login, Text, IDReadable, Presentation, Type;
  std::optional<WorkDuration> Duration;
};
struct IssueRef {
  std::string ID, IDReadable, Summary, Project;
};
struct ItemTarget {
  IssueRef Self;  // the target's own id, idReadable, summary and project
  std::string Text;
  std::optional<IssueRef> Issue;
  std::optional<WorkDuration> Duration;
};
struct Item {
  std::string ID;
  Time Timestamp;
  std::optional<User> Author;
  std::string Category;
  bool HasField = false;
  std::string FieldName, FieldPresentation;
  std::string TargetMember;
  ItemTarget Target;
  std::vector<Value> Added, Removed;
};

// added and removed read whatever JSON they hold.
std::vector<Value> ReadValues(const Json& v);
// The first non-empty of name, idReadable, presentation, login and text.
std::string Label(const Value& v);
// The labels that are not empty, joined by ", ".
std::string Label(const std::vector<Value>& values);

// The options decoded strictly, the query trimmed, and checked; no default URL.
Result<Options> Decode(const connector::Options& options);

// The state of one Run: the user once read, and whether the server refused
// the author filter (then kept off for the Run).
class Reader {
 public:
  // root is the server's address without trailing "/", for issue links.
  Reader(webapi::Client client, std::string root, std::string query, Clock now)
      : client_(std::move(client)), root_(std::move(root)), query_(std::move(query)),
        now_(std::move(now)) {}

  Result<webapi::Batch> Fetch(const Context& ctx, Time since);
  // One activity item as an Event, or nothing when it is not imported.
  std::optional<webapi::Event> Convert(const Item& item, Time since) const;

  bool NoAuthorFilter() const { return no_author_; }

 private:
  webapi::Client client_;
  std::string root_;
  std::string query_;
  Clock now_;
  std::optional<User> me_;
  bool no_author_ = false;
};

}  // namespace internal

}  // namespace qor::youtrack

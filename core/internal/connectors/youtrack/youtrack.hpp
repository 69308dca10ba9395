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
#include "internal/connector/run_options.hpp"
#include "internal/connectors/webapi/service.hpp"

namespace qor::youtrack {

inline constexpr const char* kSourceID = "youtrack";
inline constexpr Duration kOverlap = std::chrono::hours(1);
inline constexpr int kPageSize = 100;
inline constexpr size_t kMaxItems = 3000;  // per pass

// YouTrack's own options beside the account's.
struct Settings {
  std::string Query;  // an issue query; trimmed
};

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
  Result<Time> Timestamp;  // the item's own: one that does not read fails this item only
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

// The service as the shared web connector runs it: the query trimmed, no
// default URL, the feed read oldest first.
extern const webapi::Service<Settings> kService;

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

// The connector; its logger tagged connector=youtrack; no clock: the wall
// clock.
inline std::unique_ptr<connector::Connector> New(log::Logger log = log::Logger::Discard(),
                                                 Clock now = nullptr) {
  return webapi::New(internal::kService, std::move(log), std::move(now));
}

}  // namespace qor::youtrack

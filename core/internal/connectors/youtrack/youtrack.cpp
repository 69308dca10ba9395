/*
 * Defines the YouTrack activity service that the shared web connector runs. It supplies a source
 * description, an extra JSON schema for event fields, a check that trims the query option, and an
 * Open that wraps a Reader in a webapi Fetch. The feed is read oldest first with kOverlap, so a
 * capped pass goes on from the newest item it read.
 */
#include "internal/connectors/youtrack/youtrack.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/schema.hpp"

namespace qor::youtrack {

namespace {

constexpr const char* kDescription =
    "The user's own actions in YouTrack: issues created, state transitions and other field "
    "changes, comments and spent time (title starts with the issue id and summary; ts = when it "
    "happened). Read with the token in [connectors.youtrack.options].";

// Built once, in a function-local static, with one property per line; the test expects 10
// properties and exactly 4 extra newlines.
const std::string& ExtraSchema() {
  static const std::string schema = [] {
    constexpr auto prop = &webapi::SchemaProp;
    OrderedJson props = OrderedJson::object();
    props["uid"] = prop("string", "youtrack:<activity id>");
    props["key"] = prop("string", "issue id, e.g. PROJ-123");
    props["summary"] = prop("string", "issue summary");
    props["project"] = prop("string", "project short name");
    props["field"] = prop("string", "changes and transitions: the field that was changed");
    props["from_status"] = prop("string", "transitions: the state before");
    props["to_status"] = prop("string", "transitions: the state after");
    props["body"] = prop("string", "comment or work item text, truncated");
    props["time_spent_secs"] = prop("integer", "work items: time spent");
    props["url"] = prop("string", "link to the issue");
    return webapi::ObjectSchema(props, webapi::Layout::kPropertyPerLine);
  }();
  return schema;
}

// Only trims surrounding whitespace and never fails, e.g. "  project: ABC \n" becomes "project:
// ABC".
Status TrimQuery(Settings& s) {
  s.Query = std::string(TrimSpace(s.Query));
  return OK();
}

}  // namespace

namespace internal {

// Each call makes a fresh Reader, so the cached user and the dropped author filter start over.
webapi::Fetch Open(const Settings& s, webapi::Client client, std::string root, Clock now) {
  return webapi::FetchOf(
      std::make_shared<Reader>(std::move(client), std::move(root), s.Query, std::move(now)));
}

// An oldest-first feed: a capped pass goes on from the newest item it read.
const webapi::Service<Settings> kService{
    .Frame = {.Source = {kSourceID, "YouTrack activity", kDescription, ExtraSchema()},
              .Overlap = kOverlap,
              .Order = webapi::Feed::kOldestFirst},
    .Fields = [](JsonFields& fields, Settings& s) { fields.Field("query", &s.Query); },
    .Check = &TrimQuery,
    .Open = &Open};

}  // namespace internal

}  // namespace qor::youtrack

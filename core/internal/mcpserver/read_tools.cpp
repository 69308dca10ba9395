// ping, list_sources and get_recent_observations, and the observation form
// that search and get_context_at share.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "internal/base/text.hpp"
#include "internal/mcpserver/handlers.hpp"

namespace qor::mcpserver {
namespace {

// RecentObservations treats a limit below 1 as 20 and caps a larger limit at 200.
constexpr int64_t kDefaultRecent = 20;
constexpr int64_t kMaxRecent = 200;

constexpr const char* kPingDescription =
    "Check that the qor data store is reachable. Returns the version and how many observations "
    "exist.";
constexpr const char* kListSourcesDescription =
    "List the data sources (connectors) that reported observations, with a description, a JSON "
    "Schema of "
    "their 'extra' payload where available, how many observations each has and when the last one "
    "arrived.";
// Clients see these descriptions in tools/list.
constexpr const char* kRecentDescription =
    "Return raw observations, newest first, including each source's 'extra' payload and any AI "
    "classifications. Filter by source and time. Screenshots are never returned.";

// A missing task id becomes an empty string. In the tests, the failed classification's answer has
// no task_id member.
ClassificationOut ClassificationToOut(const model::Classification& c) {
  ClassificationOut out;
  out.TS = c.TS;
  out.Provider = c.Provider;
  out.Model = c.Model;
  out.Category = c.Category;
  out.Activity = c.Activity;
  out.TaskID = c.TaskID.value_or("");
  out.Confidence = c.Confidence;
  out.Error = c.Error;
  return out;
}

}  // namespace

// Each tool function holds a copy of the shared handlers pointer. As the tests show, arguments are
// checked against the input type before the handler runs, and unknown keys or wrong types are
// refused.
void AddReadTools(Server& server, const std::shared_ptr<const Handlers>& h,
                  const Annotations& read_only) {
  server.AddTool<NoMembers, PingOutput>(
      {"ping", kPingDescription, read_only},
      [h](const Context& ctx, const NoMembers&) { return h->Ping(ctx); });
  server.AddTool<NoMembers, ListSourcesOutput>(
      {"list_sources", kListSourcesDescription, read_only},
      [h](const Context& ctx, const NoMembers&) { return h->ListSources(ctx); });
  server.AddTool<RecentInput, RecentOutput>(
      {"get_recent_observations", kRecentDescription, read_only},
      [h](const Context& ctx, const RecentInput& in) { return h->RecentObservations(ctx, in); });
}

// Uses Info.Timeline when it is set. Otherwise it falls back to the window source, the local zone
// and now, and leaves the interval at zero and the rules empty.
timeline::Options Handlers::Options() const {
  if (info_.Timeline) return info_.Timeline();
  timeline::Options opt;
  opt.Source = "window";
  opt.Loc = timeline::LocalZone();
  opt.Now = Time::Now();
  return opt;
}

// A store error from the count becomes the tool's error answer.
Result<PingOutput> Handlers::Ping(const Context& ctx) const {
  QOR_ASSIGN_OR_RETURN(int64_t n, st_.CountObservations(ctx));
  PingOutput out;
  out.Version = info_.Version;
  out.Database = info_.DBPath;
  out.Observations = n;
  return out;
}

Result<ListSourcesOutput> Handlers::ListSources(const Context& ctx) const {
  QOR_ASSIGN_OR_RETURN(auto sources, st_.ListSources(ctx));
  ListSourcesOutput out;
  out.Note = kDataNote;
  for (const model::Source& s : sources) {
    SourceOut o;
    o.ID = s.ID;
    o.Title = s.Title;
    o.Description = s.Description;
    // An empty schema leaves ExtraSchema unset.
    if (!s.ExtraSchema.empty()) {
      // A schema that does not parse is only left out.
      if (auto schema = ParseJSON(s.ExtraSchema)) o.ExtraSchema = std::move(*schema);
    }
    o.ObservationCount = s.ObservationCount;
    o.LastObservation = s.LastTS;
    out.Sources.push_back(std::move(o));
  }
  return out;
}

// Limit examples: 0 or -3 gives 20, 3 gives 3, and 500 gives 200.
Result<RecentOutput> Handlers::RecentObservations(const Context& ctx, const RecentInput& in) const {
  int64_t limit = in.Limit < 1 ? kDefaultRecent : std::min(in.Limit, kMaxRecent);
  store::ObservationQuery q;
  q.Source = in.Source;
  if (!in.Since.empty()) {
    // since must be a full RFC 3339 timestamp. A bare date such as 2026-10-01 fails with the
    // quoted value in the message.
    auto since = Time::Parse(in.Since);
    if (!since)
      return Fail(fmt::format("since must be an RFC 3339 timestamp, got {}", Quote(in.Since)));
    q.From = *since;
  }
  // A negative before_id is folded to 0, so the query only ever sees 0 or a positive id.
  q.BeforeID = in.BeforeID > 0 ? in.BeforeID : 0;
  q.Limit = static_cast<int>(limit);
  QOR_ASSIGN_OR_RETURN(auto listed, ObservationsOut(ctx, q));
  RecentOutput out;
  out.Observations = std::move(listed.first);
  out.Note = std::move(listed.second);
  return out;
}

// Lists the observations, then fetches the classifications for all their ids in one call, which
// returns a map keyed by observation id. Observations that have no entry in the map get an empty
// list. The data note comes back with the list.
Result<std::pair<std::vector<ObservationOut>, std::string>> Handlers::ObservationsOut(
    const Context& ctx, const store::ObservationQuery& q) const {
  QOR_ASSIGN_OR_RETURN(auto observations, st_.ListObservations(ctx, q));
  std::vector<int64_t> ids;
  ids.reserve(observations.size());
  for (const auto& o : observations) ids.push_back(o.ID);
  // One query for the classifications of the whole list.
  QOR_ASSIGN_OR_RETURN(auto classifications, st_.ClassificationsFor(ctx, ids));
  // A static empty vector gives the ternary a long-lived reference to bind to when an observation
  // has no classifications.
  static const std::vector<model::Classification> kNone;
  std::vector<ObservationOut> out;
  out.reserve(observations.size());
  for (const auto& o : observations) {
    auto it = classifications.find(o.ID);
    out.push_back(ToOut(o, it == classifications.end() ? kNone : it->second));
  }
  return std::pair{std::move(out), std::string(kDataNote)};
}

// Only whether a screenshot exists is exposed, never its path. Extra is filled only when it parses
// to a JSON object. Anything else leaves the field as it is.
ObservationOut Handlers::ToOut(const model::Observation& o,
                               const std::vector<model::Classification>& cs) {
  ObservationOut out;
  out.ID = o.ID;
  out.TS = o.TS;
  out.Host = o.Host;
  out.Source = o.Source;
  out.Kind = o.Kind;
  out.App = o.App;
  out.Title = o.Title;
  out.HasScreenshot = !o.ScreenshotRef.empty();
  if (!o.Extra.empty()) {
    if (auto extra = ParseJSON(o.Extra); extra && extra->is_object())
      out.Extra.value = std::move(*extra);
  }
  out.Classifications.reserve(cs.size());
  for (const auto& c : cs) out.Classifications.push_back(ClassificationToOut(c));
  return out;
}

}  // namespace qor::mcpserver

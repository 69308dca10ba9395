// The read tools' records and their receiver. Internal to the package: the
// report, query and settings tools register through the same Server and
// share the observation form and the note.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/daycache/daycache.hpp"
#include "internal/mcpserver/mcpserver.hpp"
#include "internal/mcpserver/record.hpp"
#include "internal/mcpserver/server.hpp"
#include "internal/model/model.hpp"
#include "internal/store/store.hpp"
#include "internal/timeline/timeline.hpp"

namespace qor::mcpserver {

struct PingOutput {
  bool OK = true;
  std::string Version;
  std::string Database;
  int64_t Observations = 0;
};
QOR_MCP_RECORD(PingOutput) {
  v.Field({"ok"}, s.OK);
  v.Field({"version"}, s.Version);
  v.Field({"database"}, s.Database);
  v.Field({"observations"}, s.Observations);
}

struct SourceOut {
  std::string ID;
  std::string Title;
  std::string Description;
  std::optional<Json> ExtraSchema;
  int64_t ObservationCount = 0;
  std::optional<Time> LastObservation;
};
QOR_MCP_RECORD(SourceOut) {
  v.Field({"id"}, s.ID);
  v.Field({"title", "", kOptional}, s.Title);
  v.Field({"description", "", kOptional}, s.Description);
  v.Field({"extra_schema", "", kOptional}, s.ExtraSchema);
  v.Field({"observation_count"}, s.ObservationCount);
  v.Field({"last_observation", "", kOptional}, s.LastObservation);
}

struct ListSourcesOutput {
  std::vector<SourceOut> Sources;
  std::string Note;
};
QOR_MCP_RECORD(ListSourcesOutput) {
  v.Field({"sources"}, s.Sources);
  v.Field({"note"}, s.Note);
}

struct RecentInput {
  std::string Source;
  int64_t Limit = 0;
  std::string Since;
  int64_t BeforeID = 0;
};
QOR_MCP_RECORD(RecentInput) {
  v.Field({"source", "only observations from this source id (see list_sources)", kOptional},
          s.Source);
  v.Field({"limit", "how many observations to return, newest first (default 20, at most 200)",
           kOptional},
          s.Limit);
  v.Field(
      {"since", "only observations at or after this RFC 3339 timestamp, e.g. 2026-10-01T09:00:00Z",
       kOptional},
      s.Since);
  v.Field({"before_id",
           "pagination: the id of the last observation of the previous page; the older ones follow",
           kOptional},
          s.BeforeID);
}

struct ClassificationOut {
  Time TS;
  std::string Provider;
  std::string Model;
  std::string Category;
  std::string Activity;
  std::string TaskID;
  double Confidence = 0;
  std::string Error;
};
QOR_MCP_RECORD(ClassificationOut) {
  v.Field({"ts"}, s.TS);
  v.Field({"provider"}, s.Provider);
  v.Field({"model", "", kOptional}, s.Model);
  v.Field({"category", "", kOptional}, s.Category);
  v.Field({"activity", "", kOptional}, s.Activity);
  v.Field({"task_id", "", kOptional}, s.TaskID);
  v.Field({"confidence"}, s.Confidence);
  v.Field({"error", "", kOptional}, s.Error);
}

struct ObservationOut {
  int64_t ID = 0;
  Time TS;
  std::string Host;
  std::string Source;
  std::string Kind;
  std::string App;
  std::string Title;
  bool HasScreenshot = false;
  JsonObject Extra;
  std::vector<ClassificationOut> Classifications;
};
QOR_MCP_RECORD(ObservationOut) {
  v.Field({"id"}, s.ID);
  v.Field({"ts"}, s.TS);
  v.Field({"host", "", kOptional}, s.Host);
  v.Field({"source"}, s.Source);
  v.Field({"kind"}, s.Kind);
  v.Field({"app", "", kOptional}, s.App);
  v.Field({"title", "", kOptional}, s.Title);
  v.Field({"has_screenshot"}, s.HasScreenshot);
  v.Field({"extra"}, s.Extra);
  v.Field({"classifications"}, s.Classifications);
}

struct RecentOutput {
  std::vector<ObservationOut> Observations;
  std::string Note;
};
QOR_MCP_RECORD(RecentOutput) {
  v.Field({"observations"}, s.Observations);
  v.Field({"note"}, s.Note);
}

// The receiver of every read tool. Shared by the tools' closures; st and
// info are only read after New.
class Handlers {
 public:
  Handlers(store::Store& st, mcpserver::Info info)
      : st_(st), info_(std::move(info)), days_(std::make_unique<daycache::Memory>()) {}

  Result<PingOutput> Ping(const Context& ctx) const;
  Result<ListSourcesOutput> ListSources(const Context& ctx) const;
  Result<RecentOutput> RecentObservations(const Context& ctx, const RecentInput& in) const;

  // The timeline options of one call.
  timeline::Options Options() const;
  // The listed observations with their classifications, in the store's
  // order, and the note.
  Result<std::pair<std::vector<ObservationOut>, std::string>> ObservationsOut(
      const Context& ctx, const store::ObservationQuery& q) const;
  static ObservationOut ToOut(const model::Observation& o,
                              const std::vector<model::Classification>& cs);

  store::Store& Store() const { return st_; }
  const mcpserver::Info& Info() const { return info_; }
  // The report days this process built, kept for a store that cannot keep
  // them (the read-only one).
  daycache::Memory* DayMemory() const { return days_.get(); }

 private:
  store::Store& st_;
  const mcpserver::Info info_;
  const std::unique_ptr<daycache::Memory> days_;
};

// The timeline options function of `qor mcp`: the window source, its
// interval from config.toml as read now (unset when the file cannot be
// loaded or gives none above 0), the local zone, the moment of the call and
// the rules of rules.toml at that moment.
std::function<timeline::Options()> TimelineOptions(const paths::Dirs& dirs);

// Registers ping, list_sources and get_recent_observations; the tools keep h.
void AddReadTools(Server& server, const std::shared_ptr<const Handlers>& h,
                  const Annotations& read_only);

}  // namespace qor::mcpserver

// The GitLab activity importer: the user's own contribution events (pushes,
// refs, merge requests, issues, comments, other events) as observations of
// source "gitlab", each keyed by "gitlab:" and the event id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/connectors/webapi/service.hpp"

namespace qor::gitlab {

inline constexpr const char* kSourceID = "gitlab";
inline constexpr const char* kDefaultURL = "https://gitlab.com";
inline constexpr Duration kOverlap = std::chrono::hours(1);
inline constexpr int kPageSize = 100;
inline constexpr int kMaxPages = 20;

namespace internal {

// A project's path and web link.
struct Project {
  std::string Path;
  std::string WebURL;
};
// By project id, for one Run; unbounded.
using ProjectCache = std::map<int64_t, Project>;

// The fields read from one events answer entry.
struct RawEvent {
  int64_t ID = 0;
  int64_t ProjectID = 0;
  std::string ActionName;
  std::string TargetType;
  int64_t TargetIID = 0;
  std::string TargetTitle;
  Result<Time> CreatedAt;  // the event's own: a bad one fails this event only
  struct PushInfo {
    int64_t CommitCount = 0;
    std::string Action, RefType, Ref, CommitTitle;
  };
  std::optional<PushInfo> Push;
  struct NoteInfo {
    std::string Body, NoteableType;
    int64_t NoteableIID = 0;
  };
  std::optional<NoteInfo> Note;
};

// The service as the shared web connector runs it.
extern const webapi::Service<webapi::NoSettings> kService;
// The server URL with "/api/v4" added unless it already ends with it.
std::string APIBase(std::string_view url);
// The header that carries the token.
webapi::AuthFunc Auth(std::string token);
// The events from since on, newest first, at most 20 pages of 100.
Result<webapi::Batch> Fetch(const Context& ctx, const webapi::Client& client, ProjectCache& cache,
                            Time since);
// The project's path and link; never fails (a fallback name instead).
Project Lookup(const Context& ctx, const webapi::Client& client, ProjectCache& cache, int64_t id);
// One event as an Event, or nothing for an event that is not imported.
std::optional<webapi::Event> Convert(const Project& project, const RawEvent& e);

}  // namespace internal

// The connector; its logger tagged connector=gitlab; no clock: the wall
// clock.
inline std::unique_ptr<connector::Connector> New(log::Logger log = log::Logger::Discard(),
                                                 Clock now = nullptr) {
  return webapi::New(internal::kService, std::move(log), std::move(now));
}

}  // namespace qor::gitlab

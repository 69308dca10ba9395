// The GitHub activity importer: the user's own event feed (pushes, refs,
// pull requests, issues, reviews, comments, releases, forks, wiki edits) as
// observations of source "github", each keyed by "github:" and the event id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/connectors/webapi/service.hpp"

namespace qor::github {

inline constexpr const char* kSourceID = "github";
inline constexpr const char* kDefaultURL = "https://api.github.com";
inline constexpr Duration kOverlap = std::chrono::hours(6);
inline constexpr int kPageSize = 100;
inline constexpr int kMaxPages = 3;

namespace internal {
// The service as the shared web connector runs it.
extern const webapi::Service<webapi::NoSettings> kService;
// The headers GitHub wants on every request, the token among them.
webapi::AuthFunc Auth(std::string token);
// One pass's events from since on; login is read once and remembered.
Result<webapi::Batch> Fetch(const Context& ctx, const webapi::Client& client, std::string& login,
                            Time since);
// One feed event as an Event, or nothing for a type that is not imported.
std::optional<webapi::Event> Convert(const std::string& id, const std::string& type,
                                     const std::string& repo, const Json& payload, Time created);
}  // namespace internal

// The connector; its logger tagged connector=github; no clock: the wall
// clock.
inline std::unique_ptr<connector::Connector> New(log::Logger log = log::Logger::Discard(),
                                                 Clock now = nullptr) {
  return webapi::New(internal::kService, std::move(log), std::move(now));
}

}  // namespace qor::github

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
#include "internal/connectors/webapi/webapi.hpp"

namespace qor::github {

inline constexpr const char* kSourceID = "github";
inline constexpr const char* kDefaultURL = "https://api.github.com";
inline constexpr Duration kOverlap = std::chrono::hours(6);
inline constexpr int kPageSize = 100;
inline constexpr int kMaxPages = 3;

struct Options {
  webapi::Account Account;
};

// Run may be called again after it returned; each Run keeps its own client,
// login and mark, on its own thread.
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

// The connector with the wall clock; its logger tagged connector=github.
std::unique_ptr<Connector> New(log::Logger log = log::Logger::Discard());

namespace internal {
// The options decoded strictly and checked, with the default URL.
Result<Options> Decode(const connector::Options& options);
// The headers GitHub wants on every request, the token among them.
webapi::AuthFunc Auth(std::string token);
// One pass's events from since on; login is read once and remembered.
Result<webapi::Batch> Fetch(const Context& ctx, const webapi::Client& client, std::string& login,
                            Time since);
// One feed event as an Event, or nothing for a type that is not imported.
std::optional<webapi::Event> Convert(const std::string& id, const std::string& type,
                                     const std::string& repo, const Json& payload, Time created);
}  // namespace internal

}  // namespace qor::github

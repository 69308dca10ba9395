// The Mattermost messages importer: the posts the user wrote in channels,
// threads and direct messages as observations of source "mattermost", each
// keyed by "mattermost:" and the post id. It only reads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connectors/webapi/webapi.hpp"

namespace qor::mattermost {

inline constexpr const char* kSourceID = "mattermost";
inline constexpr Duration kOverlap = std::chrono::hours(1);
inline constexpr int kPageSize = 100;
inline constexpr int kMaxPages = 20;  // per team and pass

struct Options {
  webapi::Account Account;
  bool SkipText = false;  // keep no message text
};

// Run may be called again after it returned; each Run keeps its own client,
// caches and mark, on its own thread.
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

// The connector with the wall clock; its logger tagged connector=mattermost.
std::unique_ptr<Connector> New(log::Logger log = log::Logger::Discard());

namespace internal {

struct Team {
  std::string ID, Name, DisplayName;
};
struct Channel {
  std::string ID, TeamID, Type, Name, DisplayName;
};
struct Post {
  std::string ID, UserID, ChannelID, RootID, Message, Type;
  int64_t CreateAt = 0, DeleteAt = 0;  // Unix milliseconds
};

// The options decoded strictly and checked; no default URL.
Result<Options> Decode(const connector::Options& options);

// The state of one Run: the user once read, channels and usernames cached
// for the Run (a failed read is not cached).
class Reader {
 public:
  // root is the server's address without trailing "/", for permalinks.
  Reader(webapi::Client client, std::string root, bool skip_text)
      : client_(std::move(client)), root_(std::move(root)), skip_text_(skip_text) {}

  Result<webapi::Batch> Fetch(const Context& ctx, Time since);

 private:
  // One team's posts from the day before since on; capped when the last
  // allowed page was full.
  Result<std::vector<Post>> SearchTeam(const Context& ctx, const Team& team, Time since, bool& capped);
  webapi::Event Build(const Context& ctx, const Post& post, const Team& found_by,
                      const std::map<std::string, Team>& teams);
  Channel ChannelOf(const Context& ctx, const std::string& id);
  std::string OtherUser(const Context& ctx, const Channel& ch);

  webapi::Client client_;
  std::string root_;
  bool skip_text_;
  std::string my_id_, my_username_;
  std::map<std::string, Channel> channels_;
  std::map<std::string, std::string> usernames_;
};

}  // namespace internal

}  // namespace qor::mattermost

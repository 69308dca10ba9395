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
#include "internal/connector/run_options.hpp"
#include "internal/connectors/webapi/service.hpp"

namespace qor::mattermost {

inline constexpr const char* kSourceID = "mattermost";
inline constexpr Duration kOverlap = std::chrono::hours(1);
inline constexpr int kPageSize = 100;
inline constexpr int kMaxPages = 20;  // per team and pass

// Mattermost's own options beside the account's.
struct Settings {
  bool SkipText = false;  // keep no message text
};

namespace internal {

struct Team {
  std::string ID, Name, DisplayName;
};
struct Channel {
  std::string ID, TeamID, Type, Name, DisplayName;
};
struct Post {
  std::string ID, UserID, ChannelID, RootID, Message, Type;
  // create_at, the post's own: one that does not read fails this post only.
  Result<Time> Created;
  int64_t DeleteAt = 0;  // Unix milliseconds
};

// The service as the shared web connector runs it; no default URL.
extern const webapi::Service<Settings> kService;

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

// The connector; its logger tagged connector=mattermost; no clock: the wall
// clock.
inline std::unique_ptr<connector::Connector> New(log::Logger log = log::Logger::Discard(),
                                                 Clock now = nullptr) {
  return webapi::New(internal::kService, std::move(log), std::move(now));
}

}  // namespace qor::mattermost

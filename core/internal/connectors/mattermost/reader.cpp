// One pass over the user's teams: their post searches, the user's own posts
// among what they find, and each post's channel, team and permalink.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/mattermost/mattermost.hpp"
#include "internal/connectors/webapi/answer.hpp"
#include "internal/http/escape.hpp"

namespace qor::mattermost::internal {

namespace {

using webapi::EachObject;
using webapi::ReadInt;
using webapi::ReadString;

// An absent or null member leaves the Post's default. create_at is read apart, so a bad time stays
// in p.Created as that post's error, while any other member of the wrong type fails the whole
// search page.
Status ReadPost(const Json& j, Post& p) {
  QOR_RETURN_IF_ERROR(ReadString(j, "id", p.ID));
  p.Created = webapi::ItemMillis(j, "create_at");
  QOR_RETURN_IF_ERROR(ReadInt(j, "delete_at", p.DeleteAt));
  QOR_RETURN_IF_ERROR(ReadString(j, "user_id", p.UserID));
  QOR_RETURN_IF_ERROR(ReadString(j, "channel_id", p.ChannelID));
  QOR_RETURN_IF_ERROR(ReadString(j, "root_id", p.RootID));
  QOR_RETURN_IF_ERROR(ReadString(j, "message", p.Message));
  return ReadString(j, "type", p.Type);
}

// A search answer: the ids in order and the posts by id.
struct SearchPage {
  std::vector<std::string> order;
  std::map<std::string, Post> posts;
};

webapi::Decoder ReadSearch(SearchPage& out) {
  return [&out](const Json& j) -> Status {
    // A null answer reads as an empty page, and since it lists no ids it ends the team's paging.
    if (j.is_null()) return OK();
    if (!j.is_object()) return Fail(JSONTypeError(j, "search", "object"));
    if (auto it = j.find("order"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(JSONTypeError(*it, "order", "array"));
      for (const Json& id : *it) {
        if (!id.is_string()) return Fail(JSONTypeError(id, "order", "string"));
        out.order.push_back(id.get<std::string>());
      }
    }
    QOR_ASSIGN_OR_RETURN(const Json* posts, webapi::ReadObject(j, "posts"));
    if (posts != nullptr) {
      for (const auto& [id, pj] : posts->items()) {
        // A null post is skipped, so an id in order that points to it is passed over like a
        // missing one.
        if (pj.is_null()) continue;
        if (!pj.is_object()) return Fail(JSONTypeError(pj, "posts", "post"));
        Post p;
        QOR_RETURN_IF_ERROR(ReadPost(pj, p));
        out.posts[id] = std::move(p);
      }
    }
    return OK();
  };
}


}  // namespace

// Pages are asked from 0 up. A page listing fewer than kPageSize ids ends the search, and ids
// without a post still count toward that size. After kMaxPages full pages, capped is set. It is
// shared by every team of the pass and is only ever set to true. Example: answers of 100 and then
// 1 ids give two requests and 101 posts.
Result<std::vector<Post>> Reader::SearchTeam(const Context& ctx, const Team& team, Time since,
                                             bool& capped) {
  // "after:" is exclusive and a plain date in UTC.
  const std::string terms =
      fmt::format("from:{} after:{}", my_username_, webapi::UTCDayBefore(since));
  const std::string path = "teams/" + http::PathSegmentEscape(team.ID) + "/posts/search";
  std::vector<Post> out;
  for (int page = 0; page < kMaxPages; ++page) {
    Json body = {{"terms", terms},
                 {"is_or_search", false},
                 {"time_zone_offset", 0},
                 {"include_deleted_channels", false},
                 {"page", page},
                 {"per_page", kPageSize}};
    SearchPage got;
    // A failing page drops the posts of the pages before it, since the whole result is an error.
    QOR_RETURN_IF_ERROR(client_.Post(ctx, path, body, ReadSearch(got)));
    // Posts are taken in the answer's order, and an id with no post is skipped.
    for (const std::string& id : got.order) {
      auto it = got.posts.find(id);
      if (it != got.posts.end()) out.push_back(it->second);
    }
    if (static_cast<int>(got.order.size()) < kPageSize) return out;
  }
  capped = true;
  return out;
}

// The cache lives in the Reader, so a channel read once is not asked again on later passes.
Channel Reader::ChannelOf(const Context& ctx, const std::string& id) {
  if (auto it = channels_.find(id); it != channels_.end()) return it->second;
  Channel ch;
  auto got = client_.Get(ctx, "channels/" + http::PathSegmentEscape(id), {}, [&](const Json& j) -> Status {
    if (!j.is_object()) return Fail(JSONTypeError(j, "channel", "object"));
    QOR_RETURN_IF_ERROR(ReadString(j, "id", ch.ID));
    QOR_RETURN_IF_ERROR(ReadString(j, "team_id", ch.TeamID));
    QOR_RETURN_IF_ERROR(ReadString(j, "type", ch.Type));
    QOR_RETURN_IF_ERROR(ReadString(j, "name", ch.Name));
    return ReadString(j, "display_name", ch.DisplayName);
  });
  // An unreadable channel is known by its id only, and asked again later.
  if (!got) return Channel{.ID = id};
  channels_[id] = ch;
  return ch;
}

// Takes the first id of the name unless it is the user's own, in which case it takes the second.
// "me1__u2" gives u2, "u9__me1" gives u9, and "me1__me1" gives me1, whose name Fetch put in
// usernames_. A name without "__" yields the whole name, or nothing if that is the user's id.
std::string Reader::OtherUser(const Context& ctx, const Channel& ch) {
  // A direct channel's name is the two user ids joined by "__".
  const size_t sep = ch.Name.find("__");
  std::string id = ch.Name.substr(0, sep);
  if (id == my_id_) id = sep == std::string::npos ? "" : ch.Name.substr(sep + 2);
  if (id.empty()) return "direct message";
  if (auto it = usernames_.find(id); it != usernames_.end()) return it->second;
  std::string name;
  auto got = client_.Get(ctx, "users/" + http::PathSegmentEscape(id), {}, [&](const Json& j) -> Status {
    if (!j.is_object()) return Fail(JSONTypeError(j, "user", "object"));
    return ReadString(j, "username", name);
  });
  // A failed read or an empty username is not cached, so the next post in that channel asks again.
  if (!got || name.empty()) return "direct message";
  usernames_[id] = name;
  return name;
}

webapi::Event Reader::Build(const Context& ctx, const Post& post, const Team& found_by,
                            const std::map<std::string, Team>& teams) {
  const Channel ch = ChannelOf(ctx, post.ChannelID);
  webapi::Event ev;
  ev.UID = "mattermost:" + post.ID;
  // With no readable time the event gets the zero Time, and Unreadable holds the reason.
  ev.TS = post.Created.value_or(Time());
  if (!post.Created) ev.Unreadable = post.Created.error();
  ev.App = "Mattermost";
  ev.Extra["post_id"] = post.ID;

  std::string label;
  if (ch.Type == "D") {
    ev.Extra["channel_type"] = "direct";
    label = "@" + OtherUser(ctx, ch);
  } else if (ch.Type == "G") {
    ev.Extra["channel_type"] = "group";
    label = ch.DisplayName.empty() ? "group message" : ch.DisplayName;
  } else {
    // Any type other than D, G or P, the empty one included, counts as public.
    ev.Extra["channel_type"] = ch.Type == "P" ? "private" : "public";
    label = "#" + (!ch.DisplayName.empty() ? ch.DisplayName : !ch.Name.empty() ? ch.Name : post.ChannelID);
  }
  ev.Extra["channel"] = label;

  // Direct and group channels belong to no team: the permalink goes through
  // the team whose search found the post. A team the user is not in gives
  // no permalink.
  const Team* link_team = nullptr;
  // An empty team id means a direct or group channel.
  if (ch.TeamID.empty()) {
    link_team = &found_by;
  } else if (auto it = teams.find(ch.TeamID); it != teams.end()) {
    ev.Extra["team"] = it->second.DisplayName;
    link_team = &it->second;
  }
  if (link_team != nullptr && !link_team->Name.empty()) {
    ev.Extra["url"] = root_ + "/" + link_team->Name + "/pl/" + post.ID;
  }

  if (!post.RootID.empty()) {
    ev.Kind = "reply";
    ev.Extra["thread"] = true;
  } else {
    ev.Kind = "message";
  }
  // This title stays when skip_text is set or the text trims to nothing.
  ev.Title = "Message in " + label;
  if (!skip_text_) {
    std::string text(TrimSpace(post.Message));
    if (!text.empty()) {
      // The message is cut to kMaxBodyBytes, while the title takes only the text's first line.
      ev.Extra["message"] = webapi::Truncate(text, webapi::kMaxBodyBytes);
      ev.Title = label + ": " + webapi::FirstLine(text);
    }
  }
  return ev;
}

Result<webapi::Batch> Reader::Fetch(const Context& ctx, Time since) {
  // The user is read on the first pass only. Seeding usernames_ with the user's own name lets a
  // self-message channel resolve without a request.
  if (my_id_.empty()) {
    std::string id, username;
    QOR_RETURN_IF_ERROR(client_.Get(ctx, "users/me", {}, [&](const Json& j) -> Status {
      // A null answer leaves both names empty and fails below.
      if (j.is_null()) return OK();
      if (!j.is_object()) return Fail(JSONTypeError(j, "user", "object"));
      QOR_RETURN_IF_ERROR(ReadString(j, "id", id));
      return ReadString(j, "username", username);
    }));
    if (id.empty() || username.empty()) return Fail("GET /users/me returned no user");
    my_id_ = id;
    my_username_ = username;
    usernames_[id] = username;
  }
  std::vector<Team> list;
  QOR_RETURN_IF_ERROR(client_.Get(ctx, "users/me/teams", {}, [&](const Json& j) -> Status {
    if (j.is_null()) return OK();
    if (!j.is_array()) return Fail(JSONTypeError(j, "teams", "list of teams"));
    return EachObject(&j, "teams", [&](const Json& t) -> Status {
      Team team;
      QOR_RETURN_IF_ERROR(ReadString(t, "id", team.ID));
      QOR_RETURN_IF_ERROR(ReadString(t, "name", team.Name));
      QOR_RETURN_IF_ERROR(ReadString(t, "display_name", team.DisplayName));
      list.push_back(std::move(team));
      return OK();
    });
  }));
  // The sort by name fixes the search order, and with it which team's copy of a repeated post is
  // kept. stable_sort keeps equal names in the server's order.
  std::stable_sort(list.begin(), list.end(), [](const Team& a, const Team& b) { return a.Name < b.Name; });
  std::map<std::string, Team> teams;
  // emplace keeps the first team when two share an id.
  for (const Team& t : list) teams.emplace(t.ID, t);

  // The posts in the order the searches found them, each with its team.
  std::vector<std::pair<Post, const Team*>> found;
  webapi::Batch batch;
  for (const Team& team : list) {
    auto posts = SearchTeam(ctx, team, since, batch.Capped);
    // One team's failure fails the whole pass, and the posts found so far are discarded.
    if (!posts) return Fail(Wrap(posts.error(), "team {}", team.Name));
    for (auto& p : *posts) found.emplace_back(std::move(p), &team);
  }
  std::set<std::string> taken;
  for (const auto& [post, team] : found) {
    // A direct message comes back in every team's search.
    if (taken.contains(post.ID)) continue;
    // Posts are dropped if they are another user's, deleted, system_ typed, or made before since.
    // A post whose time is unreadable is kept.
    if (post.UserID != my_id_ || post.DeleteAt != 0 || StartsWith(post.Type, "system_") ||
        (post.Created && *post.Created < since)) {
      continue;
    }
    taken.insert(post.ID);
    batch.Events.push_back(Build(ctx, post, *team, teams));
  }
  return batch;
}

}  // namespace qor::mattermost::internal

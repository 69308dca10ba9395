/*
 * Connects GitHub's REST API to the shared web connector. Auth puts the token and GitHub's headers
 * on each request. Open wraps one client and one shared login string into the fetch function that
 * the connector calls once per pass. Fetch first learns the login from GET user if none is
 * remembered, then reads the user's event feed page by page. ReadEvent turns each element into a
 * RawEvent, and Convert turns that into an Event. ExtraSchema describes the Extra members that
 * Convert writes.
 */
#include "internal/connectors/github/github.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/webapi/answer.hpp"
#include "internal/http/escape.hpp"
#include "internal/connectors/webapi/schema.hpp"

namespace qor::github {

namespace {

using http::PathSegmentEscape;
using webapi::ReadString;

// The members of a feed event that are read; everything else is ignored.
struct RawEvent {
  std::string id, type, repo;
  Json payload;
  Result<Time> created;  // the event's own: a bad one fails this event only
};

// One element of the feed. A member of the wrong type fails the page, as
// the answer is then not a list of events.
Result<RawEvent> ReadEvent(const Json& j) {
  RawEvent e;
  // A null element becomes an empty RawEvent instead of failing the page.
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(JSONTypeError(j, "events", "event"));
  QOR_RETURN_IF_ERROR(ReadString(j, "id", e.id));
  QOR_RETURN_IF_ERROR(ReadString(j, "type", e.type));
  // An absent or null repo leaves repo empty; only a non-object, non-null repo fails the page.
  if (auto it = j.find("repo"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(JSONTypeError(*it, "repo", "object"));
    QOR_RETURN_IF_ERROR(ReadString(*it, "name", e.repo));
  }
  if (auto it = j.find("payload"); it != j.end()) e.payload = *it;
  // A bad created_at is stored in the Result rather than returned, so the rest of the page still
  // decodes.
  e.created = webapi::ItemTime(j, "created_at");
  return e;
}

webapi::Decoder Events(std::vector<RawEvent>& out) {
  return webapi::ListInto(out, "events", "list of events", &ReadEvent);
}

constexpr const char* kDescription =
    "The user's own GitHub events: pushes, pull requests, issues, reviews and comments (title = "
    "repository, number and what was done; ts = event time). Read from the user's event feed "
    "with the token in [connectors.github.options].";

const std::string& ExtraSchema() {
  // Built once, on the first call; the language makes this static initialisation happen only once
  // even with concurrent callers.
  static const std::string schema = [] {
    constexpr auto prop = &webapi::SchemaProp;
    OrderedJson props = OrderedJson::object();
    props["uid"] = prop("string", "github:<event id>");
    props["repo"] = prop("string", "owner/name");
    props["event_type"] = prop("string", "GitHub event type, e.g. PushEvent, PullRequestEvent");
    props["action"] = prop("string", "opened, closed, merged, created, approved, …");
    props["number"] = prop("integer", "pull request or issue number");
    props["ref"] = prop("string", "branch or tag (pushes, created and deleted refs, releases)");
    props["commits"] = prop("integer", "number of commits in a push, when GitHub reports it");
    props["body"] = prop("string", "comment or review text, truncated");
    props["url"] = prop("string", "link to the pull request, issue, comment or release");
    return webapi::ObjectSchema(props, webapi::Layout::kOneLine);
  }();
  return schema;
}

}  // namespace

namespace internal {

webapi::AuthFunc Auth(std::string token) {
  // The token is moved into the capture, so every request sent through this function carries the
  // same three headers.
  return [token = std::move(token)](http::ClientRequest& req) {
    req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("Accept", "application/vnd.github+json");
    req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  };
}

Result<webapi::Batch> Fetch(const Context& ctx, const webapi::Client& client, std::string& login,
                            Time since) {
  // The login is written back only when it is non-empty and the GET succeeded. A failed lookup
  // leaves it empty, so the next pass asks again.
  if (login.empty()) {
    std::string got;
    QOR_RETURN_IF_ERROR(client.Get(ctx, "user", {}, [&](const Json& j) -> Status {
      if (!j.is_object()) return Fail(JSONTypeError(j, "user", "object"));
      return ReadString(j, "login", got);
    }));
    if (got.empty()) return Fail("GET /user returned no login");
    login = std::move(got);
  }
  // The login is escaped as one path segment. For example, "a/b c" becomes "a%2Fb%20c", so a slash
  // cannot add a path level.
  const std::string path = "users/" + PathSegmentEscape(login) + "/events";
  webapi::Batch batch;
  for (int page = 1; page <= kMaxPages; ++page) {
    std::vector<RawEvent> items;
    webapi::Values query{{"per_page", {std::to_string(kPageSize)}}, {"page", {std::to_string(page)}}};
    auto got = client.Get(ctx, path, query, Events(items));
    if (!got) {
      // GitHub answers 422 for pages beyond what it keeps of the feed.
      if (page > 1 && webapi::IsStatus(got.error(), {422})) break;
      return Fail(got.error());
    }
    // The feed comes newest first, so one event older than since means later pages hold only older
    // events.
    bool reached_older = false;
    for (auto& e : items) {
      // An event whose time could not be read never counts as older. It is converted with a
      // default Time and marked Unreadable.
      if (e.created && *e.created < since) {
        reached_older = true;
        continue;
      }
      // A nullopt from Convert, such as for a WatchEvent, drops the event silently.
      if (auto ev = Convert(e.id, e.type, e.repo, e.payload, e.created.value_or(Time()))) {
        if (!e.created) ev->Unreadable = e.created.error();
        batch.Events.push_back(std::move(*ev));
      }
    }
    // Paging stops at the first page that reaches events before since, or at a page shorter than
    // kPageSize. For example, 99 events on page 2 end the pass there.
    if (reached_older || static_cast<int>(items.size()) < kPageSize) break;
    // A full last page: the feed may hold more since `since` than one pass reads.
    if (page == kMaxPages) batch.Capped = true;
  }
  return batch;
}

webapi::Fetch Open(const webapi::NoSettings&, webapi::Client client, std::string, Clock) {
  // Held in shared_ptrs so that every copy of the returned function shares one client and one
  // remembered login.
  auto c = std::make_shared<const webapi::Client>(std::move(client));
  auto login = std::make_shared<std::string>();  // read by the first pass that gets it
  return [c, login](const Context& ctx, Time since) { return Fetch(ctx, *c, *login, since); };
}

const webapi::Service<webapi::NoSettings> kService{
    .Frame = {{kSourceID, "GitHub activity", kDescription, ExtraSchema()}, kDefaultURL, kOverlap},
    .Auth = [](const webapi::NoSettings&, std::string token) { return Auth(std::move(token)); },
    .Open = &Open};

}  // namespace internal

}  // namespace qor::github

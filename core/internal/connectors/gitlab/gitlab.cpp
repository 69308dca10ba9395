/*
 * Fetches the user's GitLab events page by page, decodes each answer entry into a RawEvent,
 * resolves its project through a cache and converts it into an Event batch. Open builds the state
 * for one connector run: a client and a ProjectCache that every call of the returned fetch
 * function shares, so a project is looked up at most once while its cache entry lasts. ReadEvent
 * and Events decode the events answer, Lookup fills the cache, and APIBase and Auth shape each
 * request. kService ties the source description, the Extra schema, the defaults and these
 * functions together for the shared web connector.
 */
#include "internal/connectors/gitlab/gitlab.hpp"

#include <fmt/format.h>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/answer.hpp"
#include "internal/connectors/webapi/schema.hpp"

namespace qor::gitlab {

namespace {

using webapi::ReadInt;
using webapi::ReadObject;
using webapi::ReadString;

// A null entry gives a default RawEvent rather than an error, and a non-object fails the whole
// answer. Each Read call fails on a wrong type, so an "id" given as a string fails the whole
// answer.
Result<internal::RawEvent> ReadEvent(const Json& j) {
  internal::RawEvent e;
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(JSONTypeError(j, "events", "event"));
  QOR_RETURN_IF_ERROR(ReadInt(j, "id", e.ID));
  QOR_RETURN_IF_ERROR(ReadInt(j, "project_id", e.ProjectID));
  QOR_RETURN_IF_ERROR(ReadString(j, "action_name", e.ActionName));
  QOR_RETURN_IF_ERROR(ReadString(j, "target_type", e.TargetType));
  QOR_RETURN_IF_ERROR(ReadInt(j, "target_iid", e.TargetIID));
  QOR_RETURN_IF_ERROR(ReadString(j, "target_title", e.TargetTitle));
  // The time is not checked here. A bad created_at stays as an error inside CreatedAt, so only
  // this event is affected and the rest of the page still reads.
  e.CreatedAt = webapi::ItemTime(j, "created_at");
  // A null pointer from ReadObject leaves Push empty, as it does for an event whose push_data is
  // null.
  QOR_ASSIGN_OR_RETURN(const Json* push, ReadObject(j, "push_data"));
  if (push != nullptr) {
    internal::RawEvent::PushInfo p;
    QOR_RETURN_IF_ERROR(ReadInt(*push, "commit_count", p.CommitCount));
    QOR_RETURN_IF_ERROR(ReadString(*push, "action", p.Action));
    QOR_RETURN_IF_ERROR(ReadString(*push, "ref_type", p.RefType));
    QOR_RETURN_IF_ERROR(ReadString(*push, "ref", p.Ref));
    QOR_RETURN_IF_ERROR(ReadString(*push, "commit_title", p.CommitTitle));
    e.Push = std::move(p);
  }
  QOR_ASSIGN_OR_RETURN(const Json* note, ReadObject(j, "note"));
  if (note != nullptr) {
    internal::RawEvent::NoteInfo n;
    QOR_RETURN_IF_ERROR(ReadString(*note, "body", n.Body));
    QOR_RETURN_IF_ERROR(ReadString(*note, "noteable_type", n.NoteableType));
    QOR_RETURN_IF_ERROR(ReadInt(*note, "noteable_iid", n.NoteableIID));
    e.Note = std::move(n);
  }
  return e;
}

// Fills out with one RawEvent per list entry through ReadEvent. An answer that is not a list, such
// as {"events":[]}, fails the request.
webapi::Decoder Events(std::vector<internal::RawEvent>& out) {
  return webapi::ListInto(out, "events", "list of events", &ReadEvent);
}


constexpr const char* kDescription =
    "The user's own GitLab events: pushes, merge requests, issues, approvals and comments (title = "
    "project, number and what was done; ts = event time). Read with the token in "
    "[connectors.gitlab.options].";

// The schema is built once, on the first call, by the static initializer. It describes uid and
// each Extra member Convert writes.
const std::string& ExtraSchema() {
  static const std::string schema = [] {
    constexpr auto prop = &webapi::SchemaProp;
    OrderedJson props = OrderedJson::object();
    props["uid"] = prop("string", "gitlab:<event id>");
    props["project"] = prop("string", "project path with namespace");
    props["project_id"] = prop("integer", nullptr);
    props["action"] =
        prop("string", "GitLab action name: pushed to, opened, accepted, commented on, approved, …");
    props["target_type"] = prop("string", "MergeRequest, Issue, Note, DiffNote, …");
    props["iid"] = prop("integer", "merge request or issue number within the project");
    props["ref"] = prop("string", "branch or tag of a push");
    props["commits"] = prop("integer", "number of commits in a push");
    props["body"] = prop("string", "comment text, truncated");
    props["url"] = prop("string", "link to the project, merge request or issue");
    return webapi::ObjectSchema(props, webapi::Layout::kOneLine);
  }();
  return schema;
}

}  // namespace

namespace internal {

std::string APIBase(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string base(url);
  if (!EndsWith(base, "/api/v4")) base += "/api/v4";
  return base;
}

// The token is moved into the closure, which sets it as the PRIVATE-TOKEN header on each request
// it is given.
webapi::AuthFunc Auth(std::string token) {
  return [token = std::move(token)](http::ClientRequest& req) {
    req.headers.Set("PRIVATE-TOKEN", token);
  };
}

// Id 0 means the event has no project. It returns an empty Project with no request, so Convert
// names it "GitLab" and stores no project members.
Project Lookup(const Context& ctx, const webapi::Client& client, ProjectCache& cache, int64_t id) {
  if (id == 0) return {};
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  Project p;
  // The decoder writes straight into p. A failed request may leave p partly filled, so only the
  // success check below decides whether p is used.
  auto got = client.Get(ctx, fmt::format("projects/{}", id), {}, [&](const Json& j) -> Status {
    if (!j.is_object()) return Fail(JSONTypeError(j, "project", "object"));
    QOR_RETURN_IF_ERROR(ReadString(j, "path_with_namespace", p.Path));
    return ReadString(j, "web_url", p.WebURL);
  });
  // Only a successful answer with a non-empty path is cached. An empty path_with_namespace is
  // asked for again at the project's next event.
  if (got && !p.Path.empty()) {
    cache[id] = p;
    return p;
  }
  // Fallback name such as "project 1234", with no link, so the events of that project carry no
  // "url".
  Project fallback{.Path = fmt::format("project {}", id), .WebURL = ""};
  // A project that is gone or hidden stays so; anything else may pass.
  if (!got && webapi::IsStatus(got.error(), {404, 403}) && !ctx.Done()) cache[id] = fallback;
  return fallback;
}

Result<webapi::Batch> Fetch(const Context& ctx, const webapi::Client& client, ProjectCache& cache,
                            Time since) {
  // "after" is exclusive and a plain date in UTC.
  webapi::Values query{{"after", {webapi::UTCDayBefore(since)}},
                       {"sort", {"desc"}},
                       {"per_page", {std::to_string(kPageSize)}}};
  webapi::Batch batch;
  // Pages are numbered from 1, and at most kMaxPages requests are made.
  for (int page = 1; page <= kMaxPages; ++page) {
    query["page"] = {std::to_string(page)};
    std::vector<RawEvent> items;
    // Any request or decoding error fails the whole Fetch, and events gathered from earlier pages
    // are dropped with it.
    QOR_ASSIGN_OR_RETURN(http::Headers headers, client.Get(ctx, "events", query, Events(items)));
    bool reached_older = false;
    for (const RawEvent& e : items) {
      // Because the order is newest first, one older event means the rest are older too. Older
      // events are skipped and this page becomes the last. An event with an unreadable time is not
      // compared and is kept.
      if (e.CreatedAt && *e.CreatedAt < since) {
        reached_older = true;
        continue;
      }
      // Lookup runs before Convert, so the project of an event that Convert drops, such as
      // "joined", is still requested and cached.
      Project p = Lookup(ctx, client, cache, e.ProjectID);
      if (auto ev = Convert(p, e)) {
        // The event is still imported, with TS left at Time() and the read error kept in
        // Unreadable.
        if (!e.CreatedAt) ev->Unreadable = e.CreatedAt.error();
        batch.Events.push_back(std::move(*ev));
      }
    }
    // An empty X-Next-Page is GitLab's "last page"; a missing one says
    // nothing (it is left out for large result sets).
    const bool last = headers.Has("X-Next-Page") && headers.Get("X-Next-Page").empty();
    // Worked example: a 99-event twentieth page stops here as short, so Capped stays false. A full
    // page with an empty X-Next-Page also stops before the cap is set.
    if (reached_older || static_cast<int>(items.size()) < kPageSize || last) break;
    // Capped only when the last allowed page was full and not marked last, so older events in the
    // window may remain unread.
    if (page == kMaxPages) batch.Capped = true;
  }
  return batch;
}

webapi::Fetch Open(const webapi::NoSettings&, webapi::Client client, std::string, Clock) {
  using State = std::pair<const webapi::Client, ProjectCache>;
  // The shared_ptr keeps the client and the cache alive as long as any copy of the returned
  // function exists. The cache carries over between its calls.
  auto state = std::make_shared<State>(std::move(client), ProjectCache{});
  return [state](const Context& ctx, Time since) {
    return Fetch(ctx, state->first, state->second, since);
  };
}

// DefaultURL is the account URL used when none is configured. Auth ignores the empty settings and
// only wraps the token.
const webapi::Service<webapi::NoSettings> kService{
    .Frame = {.Source = {kSourceID, "GitLab activity", kDescription, ExtraSchema()},
              .DefaultURL = kDefaultURL,
              .Overlap = kOverlap,
              .APIBase = &APIBase},
    .Auth = [](const webapi::NoSettings&, std::string token) { return Auth(std::move(token)); },
    .Open = &Open};

}  // namespace internal

}  // namespace qor::gitlab

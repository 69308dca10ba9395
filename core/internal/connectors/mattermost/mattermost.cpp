/*
 * Describes Mattermost to the shared web connector: its source entry (id, title, description and
 * the JSON schema of the extra fields), the overlap, how the API base is derived from the server
 * root, the skip_text option, and how a fetcher is opened. kService ties these together, and Open
 * is what it calls to turn settings and a client into a fetch backed by a Reader.
 */
#include "internal/connectors/mattermost/mattermost.hpp"

#include "internal/base/json.hpp"
#include "internal/connectors/webapi/schema.hpp"

namespace qor::mattermost {

namespace {

constexpr const char* kDescription =
    "Messages the user wrote in Mattermost (title = channel and the first line of the message; ts "
    "= when it was posted). Read with the token in [connectors.mattermost.options]; with skip_text "
    "the text is not kept.";

// Built once, on first use, by a static initializer, and the same string is returned after that.
// OrderedJson keeps the properties in the order they are set here.
const std::string& ExtraSchema() {
  static const std::string schema = [] {
    constexpr auto prop = &webapi::SchemaProp;
    OrderedJson props = OrderedJson::object();
    props["uid"] = prop("string", "mattermost:<post id>");
    props["post_id"] = prop("string", nullptr);
    props["team"] = prop("string", "team display name (empty for direct and group messages)");
    props["channel"] = prop("string", "channel display name, or @user for a direct message");
    OrderedJson type = prop("string", nullptr);
    type["enum"] = OrderedJson::array({"public", "private", "direct", "group"});
    props["channel_type"] = std::move(type);
    props["thread"] = prop("boolean", "the post is a reply in a thread");
    props["message"] = prop("string", "message text, truncated; absent when skip_text is set");
    props["url"] = prop("string", "permalink of the post");
    return webapi::ObjectSchema(props, webapi::Layout::kPropertyPerLine);
  }();
  return schema;
}

}  // namespace

namespace internal {

// The clock is not used; of the settings, only SkipText reaches the Reader, which FetchOf holds
// through a shared_ptr.
webapi::Fetch Open(const Settings& s, webapi::Client client, std::string root, Clock) {
  return webapi::FetchOf(std::make_shared<Reader>(std::move(client), std::move(root), s.SkipText));
}

const webapi::Service<Settings> kService{
    .Frame = {.Source = {kSourceID, "Mattermost messages", kDescription, ExtraSchema()},
              .Overlap = kOverlap,
              .APIBase = [](std::string_view root) { return std::string(root) + "/api/v4"; }},
    .Fields = [](JsonFields& fields, Settings& s) { fields.Field("skip_text", &s.SkipText); },
    .Open = &Open};

}  // namespace internal

}  // namespace qor::mattermost

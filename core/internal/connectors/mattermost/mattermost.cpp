#include "internal/connectors/mattermost/mattermost.hpp"

#include "internal/base/json.hpp"
#include "internal/connectors/webapi/schema.hpp"

namespace qor::mattermost {

namespace {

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

Result<Options> Decode(const connector::Options& options) {
  Options o;
  JsonFields fields;
  o.Account.AddFields(fields);
  fields.Field("skip_text", &o.SkipText);
  QOR_RETURN_IF_ERROR(connector::DecodeOptions(options, fields));
  QOR_RETURN_IF_ERROR(o.Account.Check(""));
  return o;
}

}  // namespace internal

Connector::Connector(log::Logger log, Clock now) : log_(std::move(log)), now_(std::move(now)) {}

std::unique_ptr<Connector> New(log::Logger log) {
  return std::make_unique<Connector>(log.With({{"connector", kSourceID}}), Clock(&Time::Now));
}

model::Source Connector::Describe() {
  model::Source s;
  s.ID = kSourceID;
  s.Title = "Mattermost messages";
  s.Description =
      "Messages the user wrote in Mattermost (title = channel and the first line of the message; "
      "ts = when it was posted). Read with the token in [connectors.mattermost.options]; with "
      "skip_text the text is not kept.";
  s.ExtraSchema = ExtraSchema();
  return s;
}

Status Connector::ValidateOptions(const connector::Options& options) {
  auto o = internal::Decode(options);
  if (!o) return Fail(o.error());
  return OK();
}

Status Connector::Run(const Context& ctx, const connector::RunOptions& opts,
                      const connector::Emit& emit) {
  auto o = internal::Decode(opts.Options);
  if (!o) return Fail(Wrap(o.error(), "options"));
  QOR_ASSIGN_OR_RETURN(std::string token, o->Account.Ready());
  std::string root = o->Account.URL;
  while (!root.empty() && root.back() == '/') root.pop_back();
  QOR_ASSIGN_OR_RETURN(
      webapi::Client client,
      webapi::Client::New(root + "/api/v4", std::nullopt,
                          [auth = "Bearer " + token](http::ClientRequest& req) {
                            req.headers.Set("Authorization", auth);
                          }));
  internal::Reader reader(std::move(client), std::move(root), o->SkipText);
  webapi::Poll(ctx, log_, opts,
               {.SourceID = kSourceID,
                .BackfillDays = o->Account.BackfillDays,
                .Overlap = kOverlap,
                .Now = now_},
               [&](const Context& pass_ctx, Time since) { return reader.Fetch(pass_ctx, since); },
               emit);
  return OK();
}

}  // namespace qor::mattermost

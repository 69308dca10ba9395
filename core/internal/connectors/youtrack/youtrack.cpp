#include "internal/connectors/youtrack/youtrack.hpp"

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/connectors/webapi/schema.hpp"

namespace qor::youtrack {

namespace {

const std::string& ExtraSchema() {
  static const std::string schema = [] {
    constexpr auto prop = &webapi::SchemaProp;
    OrderedJson props = OrderedJson::object();
    props["uid"] = prop("string", "youtrack:<activity id>");
    props["key"] = prop("string", "issue id, e.g. PROJ-123");
    props["summary"] = prop("string", "issue summary");
    props["project"] = prop("string", "project short name");
    props["field"] = prop("string", "changes and transitions: the field that was changed");
    props["from_status"] = prop("string", "transitions: the state before");
    props["to_status"] = prop("string", "transitions: the state after");
    props["body"] = prop("string", "comment or work item text, truncated");
    props["time_spent_secs"] = prop("integer", "work items: time spent");
    props["url"] = prop("string", "link to the issue");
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
  fields.Field("query", &o.Query);
  QOR_RETURN_IF_ERROR(connector::DecodeOptions(options, fields));
  o.Query = std::string(TrimSpace(o.Query));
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
  s.Title = "YouTrack activity";
  s.Description =
      "The user's own actions in YouTrack: issues created, state transitions and other field "
      "changes, comments and spent time (title starts with the issue id and summary; ts = when it "
      "happened). Read with the token in [connectors.youtrack.options].";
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
  QOR_ASSIGN_OR_RETURN(webapi::Client client,
                       webapi::Client::New(o->Account.URL, std::nullopt,
                                           [auth = "Bearer " + token](http::ClientRequest& req) {
                                             req.headers.Set("Authorization", auth);
                                           }));
  std::string root = o->Account.URL;
  while (!root.empty() && root.back() == '/') root.pop_back();
  const Clock now = now_ ? now_ : Clock(&Time::Now);
  internal::Reader reader(std::move(client), std::move(root), o->Query, now);
  webapi::Poll(ctx, log_, opts,
               {.SourceID = kSourceID,
                .BackfillDays = o->Account.BackfillDays,
                .Overlap = kOverlap,
                .Now = now},
               [&](const Context& pass_ctx, Time since) { return reader.Fetch(pass_ctx, since); },
               emit);
  return OK();
}

}  // namespace qor::youtrack

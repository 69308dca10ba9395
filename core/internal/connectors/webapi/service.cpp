/*
 * Builds the bearer-token header setter and the shared steps of a service Run. The account options
 * are decoded and checked, then the API base is derived, the client and fetch are made, and
 * polling runs until the context ends.
 */
#include "internal/connectors/webapi/service.hpp"

namespace qor::webapi {

AuthFunc Bearer(std::string token) {
  return [value = "Bearer " + std::move(token)](http::ClientRequest& req) {
    req.headers.Set("Authorization", value);
  };
}

namespace internal {

Status DecodeAccount(const connector::Options& options, JsonFields& fields, Account& account,
                     std::string_view default_url) {
  QOR_RETURN_IF_ERROR(connector::DecodeOptions(options, fields));
  return account.Check(default_url);
}

Status Run(const Context& ctx, const log::Logger& log, const connector::RunOptions& run,
           const ServiceFrame& frame, const Account& account, Clock now,
           const std::function<AuthFunc(std::string token)>& auth,
           const std::function<Fetch(Client client, std::string root)>& open,
           const connector::Emit& emit) {
  QOR_ASSIGN_OR_RETURN(std::string token, account.Ready());
  std::string root = account.URL;
  while (!root.empty() && root.back() == '/') root.pop_back();
  const std::string api = frame.APIBase ? frame.APIBase(root) : root;
  QOR_ASSIGN_OR_RETURN(Client client, Client::New(api, std::nullopt, auth(token), token));
  const Fetch fetch = open(std::move(client), std::move(root));
  Poll(ctx, log, run,
       {.SourceID = frame.Source.ID,
        .BackfillDays = account.BackfillDays,
        .Overlap = frame.Overlap,
        .Now = now,
        .Order = frame.Order},
       fetch, emit);
  // Poll returns nothing, so errors come only from the token and client steps above.
  return OK();
}

}  // namespace internal

}  // namespace qor::webapi

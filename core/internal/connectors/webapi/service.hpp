// One connector for every web service: a service is a small description
// (its source record, default address, overlap, feed order, its own option
// keys, its token header and the fetch of one Run) and this class does the
// rest: strict options, the token, the client and the poll loop.
//
//   const webapi::Service<Settings>& S = ...;
//   std::unique_ptr<connector::Connector> c = webapi::New(S, log);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connectors/webapi/webapi.hpp"
#include "internal/model/model.hpp"

namespace qor::webapi {

// What every service's description holds.
struct ServiceFrame {
  model::Source Source;
  // A literal, held as a view: a std::string built here, after Source, in a
  // static description could throw while Source is already made, and GCC's
  // optimiser reads that unwinding path as Source used uninitialised. May be
  // empty: then url is required.
  std::string_view DefaultURL;
  Duration Overlap{};
  Feed Order = Feed::kNewestFirst;
  // The API's base from the configured address (without its trailing "/");
  // none: the address itself.
  std::string (*APIBase)(std::string_view root) = nullptr;
};

// A service whose own options (beside the account's keys) decode into
// Settings, a default-constructible record.
template <class Settings>
struct Service {
  ServiceFrame Frame;
  // Adds the service's own keys to the strict decoder.
  void (*Fields)(JsonFields& fields, Settings& s) = nullptr;
  // Checks and normalises them after the account's checks passed.
  Status (*Check)(Settings& s) = nullptr;
  // The headers that carry the token; none: "Authorization: Bearer".
  AuthFunc (*Auth)(const Settings& s, std::string token) = nullptr;
  // The fetch of one Run; root is the configured address without its
  // trailing "/", for the links of the items.
  Fetch (*Open)(const Settings& s, Client client, std::string root, Clock now) = nullptr;
};

// The options of a service's connector.
template <class Settings>
struct Options {
  webapi::Account Account;
  Settings Own;
};

// For the services without options of their own.
struct NoSettings {};

AuthFunc Bearer(std::string token);

// The fetch of a service whose Run state is one reader with a Fetch of its
// own.
template <class Reader>
Fetch FetchOf(std::shared_ptr<Reader> reader) {
  return [reader = std::move(reader)](const Context& ctx, Time since) {
    return reader->Fetch(ctx, since);
  };
}

namespace internal {
// The strict decoding of the account's and the service's keys, then the
// account's check with the default URL.
Status DecodeAccount(const connector::Options& options, JsonFields& fields, Account& account,
                     std::string_view default_url);
// A Run after its options decoded: the token, the client, then Poll until
// ctx ends.
Status Run(const Context& ctx, const log::Logger& log, const connector::RunOptions& run,
           const ServiceFrame& frame, const Account& account, Clock now,
           const std::function<AuthFunc(std::string token)>& auth,
           const std::function<Fetch(Client client, std::string root)>& open,
           const connector::Emit& emit);
}  // namespace internal

// The options decoded strictly and checked.
template <class Settings>
Result<Options<Settings>> Decode(const Service<Settings>& service,
                                 const connector::Options& options) {
  Options<Settings> o;
  JsonFields fields;
  o.Account.AddFields(fields);
  if (service.Fields) service.Fields(fields, o.Own);
  QOR_RETURN_IF_ERROR(
      internal::DecodeAccount(options, fields, o.Account, service.Frame.DefaultURL));
  if (service.Check) QOR_RETURN_IF_ERROR(service.Check(o.Own));
  return o;
}

// Run may be called again after it returned; each Run keeps its own client,
// the fetch's state and the mark, on its own thread. The service outlives
// the connector (the descriptions are static).
template <class Settings>
class Connector final : public connector::Connector, public connector::OptionsValidator {
 public:
  Connector(const Service<Settings>& service, log::Logger log, Clock now)
      : service_(service), log_(std::move(log)), now_(now ? std::move(now) : Clock(&Time::Now)) {}

  std::string ID() override { return service_.Frame.Source.ID; }
  model::Source Describe() override { return service_.Frame.Source; }
  Status ValidateOptions(const connector::Options& options) override {
    auto o = Decode(service_, options);
    if (!o) return Fail(o.error());
    return OK();
  }
  Status Run(const Context& ctx, const connector::RunOptions& run,
             const connector::Emit& emit) override {
    auto o = Decode(service_, run.Options);
    if (!o) return Fail(Wrap(o.error(), "options"));
    const Settings& own = o->Own;
    return internal::Run(
        ctx, log_, run, service_.Frame, o->Account, now_,
        [&](std::string token) {
          return service_.Auth ? service_.Auth(own, std::move(token)) : Bearer(std::move(token));
        },
        [&](Client client, std::string root) {
          return service_.Open(own, std::move(client), std::move(root), now_);
        },
        emit);
  }

 private:
  const Service<Settings>& service_;
  log::Logger log_;
  Clock now_;
};

// The service's connector, its logger tagged connector=<id>; no clock: the
// wall clock.
template <class Settings>
std::unique_ptr<connector::Connector> New(const Service<Settings>& service, log::Logger log,
                                          Clock now = nullptr) {
  return std::make_unique<Connector<Settings>>(
      service, log.With({{"connector", service.Frame.Source.ID}}), std::move(now));
}

}  // namespace qor::webapi

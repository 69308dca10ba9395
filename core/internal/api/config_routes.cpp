// GET /api/status, GET and PUT /api/config and GET /api/connectors.
#include <string>
#include <utility>
#include <vector>

#include "internal/ai/manager.hpp"
#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/config/mask.hpp"
#include "internal/base/json.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/store/store.hpp"

namespace qor::api {

// A failed count answers 500 and nothing else; the language is resolved from the configured value
// and the process environment.
void Routes::GetStatus(http::Request& req, http::Response& res) {
  auto count = svc.Store().CountObservations(req.context);
  if (!count) {
    WriteError(res, 500, count.error().Message());
    return;
  }
  config::Config cfg = svc.Config();
  OrderedJson out = OrderedJson::object();
  out["version"] = svc.Version();
  out["now"] = Time::Now().Format();
  out["data_dir"] = svc.DataDir();
  out["tracking"] = svc.TrackingEnabled();
  out["recording"] = recording::ToJSON(svc.RecordingStatus(req.context));
  out["observations"] = *count;
  out["ai"] = ai::ToJSON(svc.AI().Status(req.context));
  out["language"] = i18n::Resolve(cfg.UI.Language, i18n::ProcessEnv);
  out["edition"] = "direct";
  WriteJSON(res, 200, out);
}

// Secrets are masked before the configuration leaves the process.
void Routes::GetConfig(http::Request&, http::Response& res) {
  WriteJSON(res, 200, config::ToJSON(config::MaskConfig(svc.Config())));
}

void Routes::PutConfig(http::Request& req, http::Response& res) {
  // Checked once against a copy, so a bad body changes nothing; the same
  // body is then laid over the live configuration inside the change, so
  // fields it does not name keep what others set meanwhile.
  config::Config check = svc.Config();
  // Kept so the same body can be laid over the live configuration inside the change.
  Json body;
  bool present = false;
  bool ok = DecodeBody(res, req, [&](const Json& v) -> Status {
    QOR_RETURN_IF_ERROR(config::FromJSON(v, check));
    body = v;
    present = true;
    return OK();
  });
  if (!ok) return;

  // Any failure inside the change, in validation or in saving answers 400 and leaves the live
  // configuration unchanged.
  auto updated = svc.UpdateConfig([&](config::Config& cfg) -> Status {
    // Gives RestoreSecrets the configuration as it stood before this body was laid over it.
    config::Config saved = cfg.Clone();
    if (present) QOR_RETURN_IF_ERROR(config::FromJSON(body, cfg));
    config::RestoreSecrets(cfg, saved);
    return OK();
  });
  if (!updated) {
    WriteError(res, 400, updated.error().Message());
    return;
  }
  // Masked the same way as GET, so the answer never shows stored secrets.
  WriteJSON(res, 200, config::ToJSON(config::MaskConfig(std::move(*updated))));
}

void Routes::GetConnectors(http::Request&, http::Response& res) {
  OrderedJson list = OrderedJson::array();
  for (ConnectorInfo& c : svc.Connectors()) {
    // The error text is masked before the options are, because ShownError needs the real secrets
    // to find them in the text.
    if (c.LastPass) c.LastPass->Error = ShownError(c.LastPass->Error, c.Options);
    c.Options = config::MaskOptions(c.Options);
    list.push_back(ToJSON(c));
  }
  OrderedJson out = OrderedJson::object();
  out["connectors"] = std::move(list);
  WriteJSON(res, 200, out);
}

}  // namespace qor::api

// GET /api/status, GET and PUT /api/config, GET /api/connectors, and the
// masking of stored secrets.
#include <string>

#include "internal/ai/manager.hpp"
#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/store/store.hpp"

namespace qor::api {

namespace {

void maskText(std::string& secret) {
  if (!secret.empty()) secret = std::string(kSecretMask);
}

void restoreText(std::string& target, const std::string& saved) {
  if (target == kSecretMask) target = saved;
}

}  // namespace

config::AnyTable maskOptions(const config::AnyTable& options) {
  config::AnyTable out = options;
  if (out.Absent()) return out;
  for (auto& [key, value] : out.Mutable().items()) {
    if (config::IsSecretOption(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
      value = std::string(kSecretMask);
    }
  }
  return out;
}

config::Config MaskConfig(config::Config cfg) {
  maskText(cfg.Sinks.ClickHouse.Password);
  maskText(cfg.AI.External.APIKey);
  for (auto& [id, entry] : cfg.Connectors) entry.Options = maskOptions(entry.Options);
  return cfg;
}

void restoreSecrets(config::Config& target, const config::Config& saved) {
  restoreText(target.Sinks.ClickHouse.Password, saved.Sinks.ClickHouse.Password);
  restoreText(target.AI.External.APIKey, saved.AI.External.APIKey);
  for (auto& [id, entry] : target.Connectors) {
    if (entry.Options.Absent()) continue;
    const Json* stored = nullptr;
    if (auto it = saved.Connectors.find(id); it != saved.Connectors.end()) stored = &it->second.Options.Get();
    Json& options = entry.Options.Mutable();
    for (auto it = options.begin(); it != options.end();) {
      bool masked = it->is_string() && it->get_ref<const std::string&>() == kSecretMask &&
                    config::IsSecretOption(it.key());
      if (!masked) {
        ++it;
        continue;
      }
      if (stored && stored->contains(it.key())) {
        *it = stored->at(it.key());
        ++it;
      } else {
        // The mask stands for a secret that is not there: never store the
        // mask itself as one.
        it = options.erase(it);
      }
    }
  }
}

void Routes::GetStatus(http::Request& req, http::Response& res) {
  auto count = svc.Store().CountObservations(req.context);
  if (!count) {
    writeError(res, 500, count.error().Message());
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
  writeJSON(res, 200, out);
}

void Routes::GetConfig(http::Request&, http::Response& res) {
  writeJSON(res, 200, config::ToJSON(MaskConfig(svc.Config())));
}

void Routes::PutConfig(http::Request& req, http::Response& res) {
  // Checked once against a copy, so a bad body changes nothing; the same
  // body is then laid over the live configuration inside the change, so
  // fields it does not name keep what others set meanwhile.
  config::Config check = svc.Config();
  Json body;
  bool present = false;
  bool ok = decode(res, req, [&](const Json& v) -> Status {
    QOR_RETURN_IF_ERROR(config::FromJSON(v, check));
    body = v;
    present = true;
    return OK();
  });
  if (!ok) return;

  auto updated = svc.UpdateConfig([&](config::Config& cfg) -> Status {
    config::Config saved = cfg.Clone();
    if (present) QOR_RETURN_IF_ERROR(config::FromJSON(body, cfg));
    restoreSecrets(cfg, saved);
    return OK();
  });
  if (!updated) {
    writeError(res, 400, updated.error().Message());
    return;
  }
  writeJSON(res, 200, config::ToJSON(MaskConfig(std::move(*updated))));
}

void Routes::GetConnectors(http::Request&, http::Response& res) {
  OrderedJson list = OrderedJson::array();
  for (ConnectorInfo& c : svc.Connectors()) {
    c.Options = maskOptions(c.Options);
    list.push_back(ToJSON(c));
  }
  OrderedJson out = OrderedJson::object();
  out["connectors"] = std::move(list);
  writeJSON(res, 200, out);
}

}  // namespace qor::api

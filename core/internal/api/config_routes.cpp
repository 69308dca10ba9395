// GET /api/status, GET and PUT /api/config, GET /api/connectors, and the
// masking of stored secrets.
#include <string>
#include <utility>
#include <vector>

#include "internal/ai/manager.hpp"
#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/base/json.hpp"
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

namespace {

bool maskedSecret(const std::string& key, const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kSecretMask && config::IsSecretOption(key);
}

}  // namespace

// A secret nested below the options table (`nested = { token = "…" }`,
// `[{ api_key = "…" }]`) is one too: the key rule holds at every depth. The
// walks use a stack of their own, as the tables come from outside.
config::AnyTable maskOptions(const config::AnyTable& options) {
  config::AnyTable out = options;
  if (out.Absent()) return out;
  std::vector<Json*> todo = {&out.Mutable()};
  while (!todo.empty()) {
    Json* node = todo.back();
    todo.pop_back();
    if (node->is_array()) {
      for (Json& item : *node) todo.push_back(&item);
      continue;
    }
    if (!node->is_object()) continue;
    for (auto& [key, value] : node->items()) {
      if (config::IsSecretOption(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        value = std::string(kSecretMask);
      } else if (value.is_structured()) {
        todo.push_back(&value);
      }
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
    // Each node with the stored node at the same place, or null.
    std::vector<std::pair<Json*, const Json*>> todo = {{&entry.Options.Mutable(), stored}};
    while (!todo.empty()) {
      auto [node, old] = todo.back();
      todo.pop_back();
      if (node->is_array()) {
        for (size_t i = 0; i < node->size(); ++i) {
          const Json* was = old && old->is_array() && i < old->size() ? &(*old)[i] : nullptr;
          todo.push_back({&(*node)[i], was});
        }
        continue;
      }
      if (!node->is_object()) continue;
      for (auto it = node->begin(); it != node->end();) {
        const Json* was = nullptr;
        if (old && old->is_object()) {
          if (auto found = old->find(it.key()); found != old->end()) was = &*found;
        }
        if (!maskedSecret(it.key(), *it)) {
          if (it->is_structured()) todo.push_back({&*it, was});
          ++it;
        } else if (was) {
          *it = *was;
          ++it;
        } else {
          // The mask stands for a secret that is not there: never store the
          // mask itself as one.
          it = node->erase(it);
        }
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

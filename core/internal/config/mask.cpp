/*
 * Hides stored secrets behind kSecretMask for display and puts them back when an edited
 * configuration returns. MaskOptions and MaskSecretsIn walk an options table with their own stack,
 * testing each object key with IsSecretOption at every depth, and treat array items as nodes to
 * walk. MaskConfig masks the ClickHouse password, the external API key and each connector's
 * options. RestoreSecrets walks each incoming connector's options together with the saved
 * connector's options, pairing nodes by key or index, and either puts the stored value in place of
 * a mask or erases the mask.
 */
#include "internal/config/mask.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::config {

namespace {

using Json = nlohmann::json;

// An empty secret stays empty, so a cleared field is never shown as if a secret were set.
void maskText(std::string& secret) {
  if (!secret.empty()) secret = std::string(kSecretMask);
}

void restoreText(std::string& target, const std::string& saved) {
  // Only an exact mask means "keep the stored one"; any other text, including empty, is a new
  // value and stays.
  if (target == kSecretMask) target = saved;
}

bool maskedSecret(const std::string& key, const Json& value) {
  // The mask under a key that is not a secret key is ordinary text and is kept as it came in.
  return value.is_string() && value.get_ref<const std::string&>() == kSecretMask && IsSecretOption(key);
}

}  // namespace

// A secret nested below the options table (`nested = { token = "…" }`,
// `[{ api_key = "…" }]`) is one too: the key rule holds at every depth. The
// walks use a stack of their own, as the tables come from outside.
AnyTable MaskOptions(const AnyTable& options) {
  AnyTable out = options;
  if (out.Absent()) return out;
  std::vector<Json*> todo = {&out.Mutable()};
  while (!todo.empty()) {
    Json* node = todo.back();
    todo.pop_back();
    if (node->is_array()) {
      // Array items have no key of their own, so an array under a secret key is walked rather than
      // masked.
      for (Json& item : *node) todo.push_back(&item);
      continue;
    }
    if (!node->is_object()) continue;
    for (auto& [key, value] : node->items()) {
      // Only non-empty text is masked; a number under a secret key stays, and a table under one is
      // walked like any other.
      if (IsSecretOption(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        value = std::string(kSecretMask);
      } else if (value.is_structured()) {
        todo.push_back(&value);
      }
    }
  }
  return out;
}

std::string MaskSecretsIn(std::string_view text, const AnyTable& options) {
  std::string out(text);
  if (options.Absent()) return out;
  std::vector<std::string> secrets;
  std::vector<const Json*> todo = {&options.Get()};
  while (!todo.empty()) {
    const Json* node = todo.back();
    todo.pop_back();
    if (node->is_array()) {
      for (const Json& item : *node) todo.push_back(&item);
      continue;
    }
    if (!node->is_object()) continue;
    for (const auto& [key, value] : node->items()) {
      if (IsSecretOption(key) && value.is_string() && !value.get_ref<const std::string&>().empty()) {
        secrets.push_back(value.get<std::string>());
      } else if (value.is_structured()) {
        todo.push_back(&value);
      }
    }
  }
  // The longest first, so that a secret holding another is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    // The next search starts after the mask just written. For example, the secret "ab" in "abab"
    // is found at 0 and replaced, and the search goes on past the mask, so the second "ab" is
    // found next.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kSecretMask.size())) {
      out.replace(at, secret.size(), kSecretMask);
    }
  }
  return out;
}

Config MaskConfig(Config cfg) {
  maskText(cfg.Sinks.ClickHouse.Password);
  maskText(cfg.AI.External.APIKey);
  for (auto& [id, entry] : cfg.Connectors) entry.Options = MaskOptions(entry.Options);
  return cfg;
}

void RestoreSecrets(Config& target, const Config& saved) {
  restoreText(target.Sinks.ClickHouse.Password, saved.Sinks.ClickHouse.Password);
  restoreText(target.AI.External.APIKey, saved.AI.External.APIKey);
  for (auto& [id, entry] : target.Connectors) {
    if (entry.Options.Absent()) continue;
    const Json* stored = nullptr;
    // With no saved entry for this id, stored stays null, so every masked secret in the entry is
    // erased.
    if (auto it = saved.Connectors.find(id); it != saved.Connectors.end()) stored = &it->second.Options.Get();
    // Each node with the stored node at the same place, or null.
    std::vector<std::pair<Json*, const Json*>> todo = {{&entry.Options.Mutable(), stored}};
    while (!todo.empty()) {
      auto [node, old] = todo.back();
      todo.pop_back();
      if (node->is_array()) {
        for (size_t i = 0; i < node->size(); ++i) {
          // Items are paired by index; an item past the end of the saved array, or under a saved
          // value that is not an array, gets no stored node.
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
        // Text that is not a masked secret is left as it is, and a structured value is walked with
        // its stored counterpart.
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

}  // namespace qor::config

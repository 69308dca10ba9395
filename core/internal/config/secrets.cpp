#include "internal/config/secrets.hpp"

#include <cstdlib>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/config/codec.hpp"

namespace qor::config::internal {

std::string Scope(const std::string& path) { return path; }

void ResolveSecrets(Config&, const std::string&) {}

std::vector<std::string> KeychainNames(const std::string&) { return {}; }

void StoredSecrets::Undo() {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  undo.clear();
}

Result<StoredSecrets> StoreSecrets(Config&, const std::string&) { return StoredSecrets{}; }

void DeleteStale(const std::string&, const std::vector<std::string>&, const std::set<std::string>&) {}

}  // namespace qor::config::internal

namespace qor::config {

bool IsSecretOption(std::string_view key) {
  std::string k = AsciiLower(key);
  for (std::string_view word : {"token", "password", "secret", "api_key"}) {
    if (k == word || EndsWith(k, "_" + std::string(word))) return true;
  }
  return false;
}

std::vector<std::string> UnresolvedSecrets(const Config& cfg) {
  Config copy = cfg;
  std::vector<std::string> out;
  for (const auto& s : internal::Secrets(copy)) {
    if (*s.value == kKeychainPlaceholder) out.push_back(s.name);
  }
  return out;
}

Result<std::vector<std::string>> PlaintextSecrets(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::vector<std::string>{};
    return Fail(Wrap(text.error(), "read {}", path));
  }
  Config cfg;
  if (auto st = internal::DecodeTOML(*text, cfg); !st) return Fail(Wrap(st.error(), "parse {}", path));
  std::vector<std::string> out;
  for (const auto& s : internal::Secrets(cfg)) {
    if (!s.value->empty() && *s.value != kKeychainPlaceholder) out.push_back(s.name);
  }
  return out;
}

std::string ClickHouse::Secret() const {
  if (!PasswordEnv.empty()) {
    if (const char* v = std::getenv(PasswordEnv.c_str())) return v;
  }
  return Password;
}

}  // namespace qor::config

#include "internal/config/secrets.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/config/codec.hpp"
#include "internal/keychain/keychain.hpp"

namespace qor::config::internal {


std::string Scope(const std::string& path) { return AbsPath(path); }

void ResolveSecrets(Config& cfg, const std::string& path) {
  const std::string scope = Scope(path);
  for (const auto& s : Secrets(cfg)) {
    if (*s.value != kKeychainPlaceholder) continue;
    auto value = keychain::Get(scope, s.name);
    if (value) {
      *s.value = *value;
    } else if (Is(value.error(), keychain::ErrNoAnswer)) {
      // A keychain that does not answer once will not answer the next
      // secret either; the rest keep their placeholders at once.
      return;
    }
  }
}

std::vector<std::string> KeychainNames(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {};
  Config cfg;
  if (!DecodeTOML(*text, cfg)) return {};
  std::vector<std::string> out;
  for (const auto& s : Secrets(cfg)) {
    if (*s.value == kKeychainPlaceholder) out.push_back(s.name);
  }
  return out;
}

void StoredSecrets::Undo() {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  undo.clear();
}

Result<StoredSecrets> StoreSecrets(Config& cfg, const std::string& path) {
  const std::string scope = Scope(path);
  StoredSecrets out;
  for (const auto& s : Secrets(cfg)) {
    std::string& value = *s.value;
    // The mask is what the API shows for a stored secret; arriving here it
    // means "keep what is stored", never a new secret.
    if (value == kKeychainPlaceholder || value == kSecretMask) {
      value = kKeychainPlaceholder;
      out.held.insert(s.name);
      continue;
    }
    if (value.empty()) continue;
    auto old = keychain::Get(scope, s.name);
    if (!old && !Is(old.error(), keychain::ErrNotFound)) {
      out.Undo();
      return Fail(Wrap(old.error(), "{}", s.name));
    }
    if (!old || *old != value) {
      Status st = keychain::Set(scope, s.name, value);
      // Put back the old state, queued behind this Set: after a time-out it
      // may still land.
      std::string name = s.name;
      if (old) {
        out.undo.push_back([scope, name, prev = *old] { keychain::SetQueued(scope, name, prev); });
      } else {
        out.undo.push_back([scope, name] { keychain::DeleteQueued(scope, name); });
      }
      if (!st) {
        out.Undo();
        return Fail(Wrap(st.error(), "{}", s.name));
      }
    }
    value = kKeychainPlaceholder;
    out.held.insert(s.name);
  }
  return out;
}

void DeleteStale(const std::string& path, const std::vector<std::string>& before,
                 const std::set<std::string>& held) {
  const std::string scope = Scope(path);
  bool answered = true;
  for (const auto& name : before) {
    if (held.contains(name)) continue;
    // After one "no answer" the rest is queued without waiting: every stale
    // item still goes, behind the call that did not answer.
    if (!answered) {
      keychain::DeleteQueued(scope, name);
      continue;
    }
    Status st = keychain::Delete(scope, name);
    if (!st && Is(st.error(), keychain::ErrNoAnswer)) answered = false;
  }
}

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

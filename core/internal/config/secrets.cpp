#include "internal/config/secrets.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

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

namespace {

// The secrets that the file at path holds as plain text, by name; none when
// it cannot be read or decoded.
std::map<std::string, std::string> PlainValues(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = ReadFile(path);
  if (!text) return out;
  Config cfg;
  if (!DecodeTOML(*text, cfg)) return out;
  for (const auto& s : Secrets(cfg)) {
    if (!s.value->empty() && *s.value != kKeychainPlaceholder) out.emplace(s.name, *s.value);
  }
  return out;
}

// The setting that keeps this secret in an environment variable instead.
std::string EnvSetting(const std::string& name) {
  if (name == "ai.external.api_key") return "ai.external.api_key_env";
  if (name == "sinks.clickhouse.password") return "sinks.clickhouse.password_env";
  if (EndsWith(name, ".options.token")) return name + "_env";
  return "";
}

// A refusal that says what to do without a keychain.
Error Refused(const Error& cause, const std::string& name) {
  const std::string env = EnvSetting(name);
  std::string hint = env.empty()
      ? fmt::format("without the OS keychain, remove {} from config.toml", name)
      : fmt::format("without the OS keychain, name an environment variable that holds it in {}, "
                    "or remove {} from config.toml", env, name);
  return WrapText(cause, name + ": " + cause.Message() + "\n" + hint);
}

}  // namespace

Result<StoredSecrets> StoreSecrets(Config& cfg, const std::string& path) {
  const std::string scope = Scope(path);
  StoredSecrets out;
  // A secret the file already holds in plain text and this save leaves as it
  // is stays there when the keychain refuses it: a save of other settings is
  // not refused for it, and a later save with a keychain moves it.
  std::optional<std::map<std::string, std::string>> plain;
  auto unchanged = [&](const std::string& name, const std::string& value) {
    if (!plain) plain = PlainValues(path);
    auto it = plain->find(name);
    return it != plain->end() && it->second == value;
  };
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
      if (unchanged(s.name, value)) continue;
      out.Undo();
      return Fail(Refused(old.error(), s.name));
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
        if (unchanged(s.name, value)) continue;
        out.Undo();
        return Fail(Refused(st.error(), s.name));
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
    if (k == word || (EndsWith(k, word) && k[k.size() - word.size() - 1] == '_')) return true;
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

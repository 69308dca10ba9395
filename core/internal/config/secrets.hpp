// Inside the config package: the keychain steps of loading and saving.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace qor::config::internal {

// The keychain scope of config.toml's secrets: its absolute path.
std::string Scope(const std::string& path);

// Replaces each "@keychain" placeholder whose item can be read.
void ResolveSecrets(Config& cfg, const std::string& path);

// The names of the secrets that the file at path marks "@keychain"; none
// when it cannot be read or decoded.
std::vector<std::string> KeychainNames(const std::string& path);

// What StoreSecrets did: the names the keychain now holds, and how to put
// back what it replaced when the save fails before the rename.
struct StoredSecrets {
  std::set<std::string> held;
  std::vector<std::function<void()>> undo;
  void Undo();
};

// Moves each plain secret of cfg into the keychain, leaving "@keychain" in
// its place. On a refusal, restores what it had already replaced.
Result<StoredSecrets> StoreSecrets(Config& cfg, const std::string& path);

// Deletes the items that the old file marked and the new one no longer
// holds; errors are ignored.
void DeleteStale(const std::string& path, const std::vector<std::string>& before,
                 const std::set<std::string>& held);

}  // namespace qor::config::internal

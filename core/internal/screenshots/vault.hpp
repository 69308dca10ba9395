// Screenshots at rest: sealed with AES-256-GCM under one key per
// installation, kept in the key file or, once moved there, the OS keychain.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"

namespace qor::screenshots {

inline const Error ErrKeyMissing =
    Error::Sentinel("the screenshot is encrypted and its key is missing");

inline constexpr std::string_view kMagic = "QORENC1\n";
inline constexpr std::string_view kKeychainMarker = "@keychain";
inline constexpr std::string_view kKeychainName = "screenshots.key";

// The keychain as the vault uses it (scope, name) → value.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::string> Get(const std::string& scope, const std::string& name) = 0;
  virtual Status Set(const std::string& scope, const std::string& name, const std::string& value) = 0;
};

// The system keychain (Secret Service, Security framework) as a SecretStore.
std::shared_ptr<SecretStore> SystemKeychain();

// Whether b is a sealed file: at least 8 bytes beginning with the magic.
bool Sealed(std::string_view b);

// Threads. Every operation may be called from any thread, by several at
// once; the vault starts no thread. The key is read (or created, and moved to
// the keychain) once, by the first Seal or Open that needs it, under mu_;
// calls that need it meanwhile wait for that one, then share the loaded key.
// mu_ is held across the key file's reads and writes and the SecretStore's
// calls, so a SecretStore must never call back into the vault. enabled is
// called on the caller's thread without any lock of the vault's, by several
// threads at once. SealAll and Sweep (of any vault, in this process) never
// run at once: one process-wide lock orders them.
//
// Lifetime. The vault is shared (runtime, pipeline, connectors) and holds its
// SecretStore; enabled usually reads its owner's configuration, so that owner
// must outlive every call of the vault's.
class Vault {
 public:
  // keychain null = no keychain (keys stay in the file).
  Vault(std::string key_file, std::function<bool()> enabled,
        std::shared_ptr<SecretStore> keychain = nullptr);

  bool Enabled() const;
  // Sealed bytes, or the image unchanged when encryption is off.
  Result<std::string> Seal(std::string_view image);
  // Image bytes of a sealed or plain file.
  Result<std::string> Open(std::string_view bytes);
  Result<std::string> ReadFile(const std::string& path);
  Status WriteFile(const std::string& path, std::string_view image);
  // Seals every plain image under dir; returns how many. A file deleted or
  // replaced while it is being sealed is left as it then is, and so is every
  // file the pass reaches after encryption was turned off.
  Result<int> SealAll(const Context& ctx, const std::string& dir);

  const std::string& KeyFile() const { return key_file_; }

 private:
  Result<std::array<unsigned char, 32>> key(bool create);
  Result<std::string> createKey();
  void moveToKeychain(const std::string& hex);
  std::string keychainScope() const;

  std::string key_file_;
  std::function<bool()> enabled_;
  std::shared_ptr<SecretStore> keychain_;
  std::mutex mu_;
  // Guarded by mu_:
  std::optional<std::array<unsigned char, 32>> aead_;  // the loaded key
};

// Work on an absent vault too: plain bytes pass, sealed ones fail with
// ErrKeyMissing.
Result<std::string> Open(Vault* v, std::string_view bytes);
Result<std::string> ReadFile(Vault* v, const std::string& path);
Status WriteFile(Vault* v, const std::string& path, std::string_view image);

namespace internal {
// Tests: hook called by SealAll after it sealed a plain file's bytes and just
// before it replaces the file (null removes it).
void SetBeforeReplaceHook(std::function<void(const std::string& path)> hook);
}  // namespace internal

// The key file holds the keychain marker.
bool KeyInKeychain(const std::string& path);

// Atomic replace through a ".shot-" temporary file made 0600 from the start.
Status WriteAtomic(const std::string& path, std::string_view bytes);

struct SweepResult {
  int files = 0;
  int64_t bytes = 0;
  Status err;
};
// Deletes images modified before cutoff, then emptied folders below dir.
SweepResult Sweep(const Context& ctx, const std::string& dir, Time cutoff);

// One pass at once, then one per interval, until ctx ends.
// A ttl_days of any size is taken as it is: one beyond the calendar keeps
// every screenshot.
void Janitor(const Context& ctx, const std::string& dir, const std::function<int64_t()>& ttl_days,
             Duration interval, const log::Logger& logger, Clock clock = nullptr);

// The local time `days` calendar days before t (DST-aware); none when that
// moment lies beyond what Time holds.
std::optional<Time> LocalDaysBefore(Time t, int64_t days);

}  // namespace qor::screenshots

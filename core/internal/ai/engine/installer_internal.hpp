// The installer's pieces that its tests reach: the installed.json record and
// the lock that keeps two processes from installing into one data folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/ai/engine/catalog.hpp"
#include "internal/ai/engine/download.hpp"
#include "internal/ai/engine/installer.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/unique_fd.hpp"

namespace qor::engine::internal {

inline constexpr std::string_view kManifestName = "installed.json";
// In data/engine: flock'ed for the whole of an install.
inline constexpr std::string_view kLockName = ".install.lock";

// installed.json of an engine folder (Tag, Variant, Binary) or of a model
// folder (ModelID, Files).
struct Manifest {
  std::string Tag;
  std::string Variant;
  std::string ModelID;
  std::string Binary;  // relative to the folder, "/" separators
  std::vector<File> Files;
  std::string InstalledAt;  // RFC 3339 in UTC
};

// The keys in the record's order, empty ones left out (installed_at
// always), indented by two spaces, no final line break.
std::string ManifestJSON(const Manifest& m);
// Lenient: unknown keys are ignored; a known key of another type fails.
Result<Manifest> ParseManifest(std::string_view text);
// Sets InstalledAt to now and writes folder/installed.json (0600), making
// folder (0700) first.
Status WriteManifest(const std::string& folder, Manifest m);
// A missing or undecodable file is an error.
Result<Manifest> ReadManifest(const std::string& folder);

// Takes data/engine/.install.lock without waiting; ErrInstallBusy when
// another open file holds it. The lock lasts as long as the descriptor.
Result<UniqueFd> LockInstall(const std::string& engine_dir);

// What one Install hands to its steps.
struct InstallRun {
  const Context& ctx;
  Downloader dl;
  const InstallProgressFunc& progress;
};

}  // namespace qor::engine::internal

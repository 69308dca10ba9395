// Offline bundles: folders shipped beside the program (or named by
// QOR_OFFLINE_DIR) that hold engine builds and models laid out as the
// installer lays out the data folder (engine/<tag>-<os>-<arch>-<variant>/,
// models/<id>/). What a bundle holds is used in place, never copied; bundles
// are only read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/ai/engine/installer.hpp"
#include "internal/base/error.hpp"

namespace qor::engine {

// QOR_OFFLINE_DIR when set and not empty, then <program folder>/offline and
// <program folder>/../Resources/offline (cleaned), the program folder being
// that of this executable with its links resolved.
std::vector<std::string> DefaultOfflineDirs();

// After an install into a bundle folder out: gives mode 0755 to every folder
// and to every file with its owner-execute bit, 0644 to every other file,
// within the plan's engine and model folders, and to those of out, out/engine
// and out/models that this run created (created lists them). Links are
// never followed or changed, so nothing that was there before is opened to
// others. The first failure ends the walk.
Status MakeBundleReadable(const Plan& plan, const std::vector<std::string>& created);

namespace internal {

// DefaultOfflineDirs for the variable's value (may be empty) and the
// executable's path (none when unknown; a relative one is taken from the
// working folder).
std::vector<std::string> OfflineDirsFor(const std::string& env,
                                        const std::optional<std::string>& exe);

}  // namespace internal

}  // namespace qor::engine

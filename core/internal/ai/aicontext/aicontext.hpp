// The recent-activity context: a few short lines saying what the user's other
// sources recorded around the moment of a screenshot, put into the
// classification prompt and searched for task ids. Built from stored
// observations only. Every function is safe to call from any thread; Build
// uses only the store's own locking.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/model/model.hpp"

namespace qor::store {
class Store;
}

namespace qor::aicontext {

// How many observations one Build reads from the store.
inline constexpr int kListLimit = 300;
// What was recorded up to this long after the screenshot counts too.
inline constexpr Duration kAfterWindow = std::chrono::seconds(60);
// Longest line, and longest title inside a description, in characters.
inline constexpr size_t kMaxLineChars = 200;
inline constexpr size_t kMaxTitleChars = 120;

// The lines for the observation being classified, newest first, read from
// the store (which may be null). Off, a window or a limit below 1, or no
// store give no lines and no error; a store error gives no lines.
Result<std::vector<std::string>> Build(const Context& ctx, store::Store* st,
                                       const config::AIContext& settings,
                                       const model::Observation& shot);

// The lines made from observations already listed newest first.
std::vector<std::string> Lines(const std::vector<model::Observation>& listed,
                               const config::AIContext& settings, const model::Observation& shot);

// One observation's description, or "" when it must not be described
// (ActivityWatch presence events, private observations, nothing to say).
std::string Describe(const model::Observation& o);

namespace internal {

// The time tag of an observation at `at` seen from a screenshot at `shot`:
// "[same minute]", "[N min before]" or "[N min after]".
std::string When(Time at, Time shot);

// Every run of white space turned into one space, trimmed.
std::string OneLine(std::string_view s);

}  // namespace internal
}  // namespace qor::aicontext

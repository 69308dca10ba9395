// The two history layouts' queries over an open copy of a browser's
// database.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/connectors/browser/browser.hpp"
#include "internal/store/sqlite.hpp"

namespace qor::browser::internal {

// Microseconds between 1601-01-01 and 1970-01-01 UTC: the start of
// Chromium's clock.
inline constexpr int64_t kChromiumEpochOffsetMicros = 11644473600000000;

extern const std::string_view kChromiumQuery;
extern const std::string_view kFirefoxQuery;

Result<std::vector<Visit>> ReadChromium(const Context& ctx, store::Conn& db, Time since,
                                        const std::optional<Mark>& after = std::nullopt);
Result<std::vector<Visit>> ReadFirefox(const Context& ctx, store::Conn& db, Time since,
                                       const std::optional<Mark>& after = std::nullopt);

// Copies of a profile made in one pass while its files keep changing.
inline constexpr int kCopyAttempts = 4;

// Copies db and its side files into dir, again while they changed during
// the copy, at most kCopyAttempts times; copied (may be empty) is called
// after each copy, before the files are looked at again.
Status CopyProfile(const Context& ctx, const std::string& db, const std::string& dir,
                   const std::function<void(int attempt)>& copied);

// Microseconds after 1970, floored.
int64_t UnixMicros(Time t);

}  // namespace qor::browser::internal

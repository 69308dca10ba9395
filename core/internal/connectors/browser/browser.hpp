// The browser history importer: page visits that Chromium-family browsers
// and Firefox wrote into their own history databases, each handed on once
// as an observation (source "browser", kind "visit"). The databases are
// only ever read through private copies, so a running browser's lock is
// never in the way and its files are never written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/log.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connector/run_options.hpp"
#include "internal/model/model.hpp"

namespace qor::browser {

inline constexpr const char* kSourceID = "browser";
inline constexpr int64_t kDefaultBackfillHours = 24;
// Visits a little older than a profile's cursor are read again, in case the
// browser wrote them late; their keys keep them from being stored twice.
inline constexpr Duration kLookBack = std::chrono::minutes(15);
// Rows read per profile and pass; a larger backlog is taken over passes.
inline constexpr int kRowLimit = 5000;

// [connectors.browser.options], decoded strictly.
struct Options {
  std::vector<std::string> Browsers;      // empty = every browser of the table
  std::vector<std::string> ExcludeHosts;  // trimmed, lower-cased, dots stripped
  bool KeepQuery = false;
  int64_t BackfillHours = 0;  // 24 after decoding when 0
};

// The JSON Schema of the visit extra, as the source record carries it.
const std::string& ExtraSchema();

namespace internal {

// The base folders profile roots are written against.
struct BaseDirs {
  std::string system;  // "darwin", "windows", anything else is Linux
  std::string home;
  std::string config;  // the user's configuration folder of the platform
  std::string local;   // $LOCALAPPDATA
};

// One browser of the built-in table.
struct Kind {
  std::string id;
  std::string name;
  bool firefox = false;  // Firefox layout, else Chromium layout
  // Profile roots per family of systems, as "<base>:<relative path>".
  std::vector<std::string> linux, darwin, windows;
};
// The seven browsers, in their fixed order.
const std::vector<Kind>& Kinds();

struct Profile {
  const Kind* kind = nullptr;
  std::string name;  // the profile folder's name, such as "Default"
  std::string db;    // the history database's full path
};

// The last visit of a read that hit the row limit, in the browser's own
// terms (its time column and visit id): the next read goes on after it in
// that order, so a stretch of more visits than one read takes, even of one
// and the same time, is taken over passes instead of read from its start
// again each time.
struct Mark {
  int64_t time = 0;
  int64_t id = 0;
};

struct ProfileState {
  Time cursor;                // visits after it are still to be read
  Time modTime;               // of the files at the last complete read; zero until then
  std::optional<Mark> after;  // set while a backlog is being read on
};

struct Visit {
  int64_t id = 0;
  Time ts;
  std::string url;
  std::string title;
  std::string transition;                 // may be empty
  std::chrono::microseconds duration{0};  // Chromium layout only
  bool skip = false;                      // never imported
  int64_t raw_time = 0;                   // the time column as the browser wrote it
  // Why its time does not read: never imported, told once a Run.
  std::optional<Error> bad_time;
};

Result<Options> Decode(const connector::Options& options);
BaseDirs DefaultBaseDirs();
// Profiles of the named browsers (all when empty) whose database exists.
std::vector<Profile> FindProfiles(const BaseDirs& dirs, const std::vector<std::string>& browsers);
// The latest modification time of db, db-wal and db-journal; zero when none
// exists.
Time ModTime(const std::string& db);
// The profile's visits after since, or after the mark when one is given,
// read from a private copy, oldest first (by time, then visit id).
Result<std::vector<Visit>> ReadVisits(const Context& ctx, const Profile& profile, Time since,
                                      const std::optional<Mark>& after = std::nullopt);
// Copies src to dst (created or truncated, mode 0600).
Status CopyFile(const std::string& src, const std::string& dst);
bool Excluded(const std::string& host, const std::vector<std::string>& exclude_hosts);

// How a Chromium visit was opened (the core type in the low 8 bits) and
// whether it is a redirect step or a sub-frame load.
std::string ChromiumTransition(int64_t transition);
bool ChromiumSkip(int64_t transition);
std::string FirefoxTransition(int64_t visit_type);
bool FirefoxSkip(int64_t visit_type);

}  // namespace internal

class Connector;
namespace internal {
// One collection pass of c over the given states, for tests that step the
// passes themselves.
Status Collect(Connector& c, const Context& ctx, std::map<std::string, ProfileState>& states,
               const connector::KnownFunc& known, const connector::Emit& emit, const Options& opts,
               const connector::KnownAtFunc& known_at = {});
}  // namespace internal

class Connector final : public connector::Connector, public connector::OptionsValidator {
 public:
  using DirsFunc = std::function<internal::BaseDirs()>;

  // The parts New fills, given explicitly (tests pin the clock and point the
  // base folders into a temporary folder).
  Connector(log::Logger log, Clock now, DirsFunc dirs);

  std::string ID() override { return kSourceID; }
  model::Source Describe() override;
  Status ValidateOptions(const connector::Options& options) override;
  // Fails only for bad options; otherwise collects until ctx ends.
  Status Run(const Context& ctx, const connector::RunOptions& opts,
             const connector::Emit& emit) override;

 private:
  friend Status internal::Collect(Connector& c, const Context& ctx,
                                  std::map<std::string, internal::ProfileState>& states,
                                  const connector::KnownFunc& known, const connector::Emit& emit,
                                  const Options& opts, const connector::KnownAtFunc& known_at);

  Status collect(const Context& ctx, std::map<std::string, internal::ProfileState>& states,
                 const connector::KnownFunc& known, const connector::KnownAtFunc& known_at,
                 const connector::Emit& emit, const Options& opts);
  Status report(const Context& ctx, const std::vector<internal::Visit>& visits,
                const connector::KnownFunc& known, const connector::KnownAtFunc& known_at,
                const connector::Emit& emit, const internal::Profile& profile, const Options& opts);

  const log::Logger log_;
  const Clock now_;
  const DirsFunc dirs_;
  // The visit keys whose time did not read, warned about once a Run;
  // touched by the Run's thread only.
  connector::WarnedOnce bad_time_warned_;
};

// The connector with the system clock and this system's base folders; its
// log lines carry connector=browser. Cannot fail.
std::unique_ptr<Connector> New(log::Logger log = log::Logger::Discard());

}  // namespace qor::browser

// The incremental copy of observations and classifications to a ClickHouse
// server over its HTTP interface: rows as JSON lines in batches, the database
// and tables made on first use, progress kept in a small state file so each
// row is sent once in the normal course.
//
// Thread safety: Run (the copy loop's thread), Export (the loop and request
// threads) and Status (any thread) may be called at once. Exports never
// overlap: a second Export waits for the running one (or for its own
// context's end) before it starts, since two would read the same progress
// and send the same batches. mu_ guards only the status and the known
// destination and is never held across a store query, a request or a file
// write. The exporter starts no thread: Run runs on its owner's thread, and
// settings is called on the calling thread with no lock of the exporter's
// held.
//
// Lifetime. The store outlives the exporter, and the exporter outlives its
// Run (the owner joins the loop's thread before destroying it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sync.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/http/client.hpp"
#include "internal/model/model.hpp"

namespace qor::store {
class Store;
}

namespace qor::clickhouse {

// Rows per insert request, and per state write.
inline constexpr int kBatchRows = 5000;
// The answer text read from the server at most.
inline constexpr size_t kMaxAnswerBytes = 4096;
inline constexpr Duration kRequestTimeout = std::chrono::seconds(60);

// What the API shows of the copy.
struct Status {
  bool Enabled = false;
  std::optional<Time> LastRun;  // start of the last export
  std::optional<Time> LastOK;   // start of the last export that succeeded
  std::string Error;            // the last export's error; empty after a success
  int64_t Observations = 0;     // rows sent since the program started
  int64_t Classifications = 0;
  int64_t Pending = 0;  // rows not yet copied as of the last export
};
// {"enabled", "last_run", "last_ok", "error", "observations",
// "classifications", "pending"}; the moments in RFC 3339 with the local
// offset, left out with "error" while empty.
OrderedJson ToJSON(const Status& s);

// The live sinks.clickhouse section, read afresh at every use.
using SettingsFunc = std::function<config::ClickHouse()>;

class Exporter {
 public:
  // store must outlive the exporter. The state file is written by the first
  // batch (its folder made 0700 when missing); machine names this computer
  // in every row.
  Exporter(store::Store& store, SettingsFunc settings, std::string state_path, std::string machine,
           log::Logger logger);
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The copy loop: an export when enabled, then a wait for interval_secs, a
  // Kick or the end of ctx. Returns when ctx ends.
  void Run(const Context& ctx);

  // One full copy now, whether or not the copy is enabled (callers decide).
  // Waits for an export already running; ctx's error when ctx ends first.
  qor::Status Export(const Context& ctx);

  // A copy of the status, with Enabled from the live settings.
  clickhouse::Status Status() const;

  // Wakes the loop; a kick already waiting absorbs this one.
  void Kick();

 private:
  struct Progress {
    std::string dest;
    int64_t observation_id = 0;
    int64_t classification_id = 0;
  };
  struct Sent {
    int64_t observations = 0;
    int64_t classifications = 0;
  };

  qor::Status export_(const Context& ctx, const config::ClickHouse& s, Sent& sent);
  qor::Status ensureSchema(const Context& ctx, const config::ClickHouse& s,
                           const std::string& dest);
  qor::Status insert(const Context& ctx, const config::ClickHouse& s, std::string_view table,
                     std::string body);
  // The answer's body (at most kMaxAnswerBytes) on status 200.
  Result<std::string> query(const Context& ctx, const config::ClickHouse& s,
                            const std::string& statement, std::optional<std::string> rows);
  // err of making the tables, or, when the server is older than the types
  // of the tables allow, an error that names its version and what is needed.
  Error tooOld(const Context& ctx, const config::ClickHouse& s, const Error& err);
  std::string observationRows(const std::vector<model::Observation>& batch) const;
  std::string classificationRows(const std::vector<model::Classification>& batch) const;
  Result<Progress> loadState(const std::string& dest) const;
  qor::Status saveState(const Progress& p) const;

  // Taking and giving back the right to export (held for a whole export).
  qor::Status acquire(const Context& ctx);
  void release();

  store::Store& store_;
  SettingsFunc settings_;
  std::string state_path_;
  std::string machine_;
  log::Logger log_;
  http::Client client_;
  Clock clock_;
  qor::Kick kick_;

  // Held (exporting_ true) from the start to the end of one export.
  std::mutex export_mu_;
  std::condition_variable export_cv_;
  bool exporting_ = false;  // guarded by export_mu_

  mutable std::mutex mu_;
  // Guarded by mu_:
  clickhouse::Status status_;
  std::string known_dest_;  // the destination whose tables exist
};

// An Exporter with a 60-second time-out per request and the system clock,
// its status empty and no destination known yet. The caller owns it; store
// must outlive it.
std::unique_ptr<Exporter> New(store::Store& store, SettingsFunc settings, std::string state_path,
                              std::string machine, log::Logger logger);

namespace internal {

// The url without trailing "/", "#", and the database.
std::string DestKey(const config::ClickHouse& s);
// "2024-05-01 09:30:00.250" in UTC.
std::string FormatRowTime(Time t);
// RFC 3339 with fractional seconds (trailing zeros dropped) and the local
// zone's offset ("Z" at offset 0).
std::string FormatLocalRFC3339(Time t);
// The three statements that make the database and both tables.
std::vector<std::string> SchemaStatements(std::string_view database);
// The request URL for one statement: the base URL with one "/" and the
// query parameters sorted by name (statement set only when rows are sent).
// An error when the URL does not parse.
Result<std::string> RequestURL(std::string_view url, const std::string* statement);
// The oldest ClickHouse with every type of the tables (DateTime64 came in 20.1).
inline constexpr std::pair<int, int> kMinVersion{20, 1};
// Major and minor of a version() answer such as "18.16.1"; none when it
// does not read as one.
std::optional<std::pair<int, int>> ParseVersion(std::string_view text);

}  // namespace internal

}  // namespace qor::clickhouse

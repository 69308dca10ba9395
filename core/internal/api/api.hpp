// The local HTTP API: one handler over the running tracker (the Service), the
// guard that keeps it to this user (Host, token, Origin), the token file and
// the loopback listener.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/connector/connector.hpp"
#include "internal/http/http.hpp"
#include "internal/http/server.hpp"
#include "internal/model/model.hpp"
#include "internal/ocr/ocr.hpp"
#include "internal/pipeline/pipeline.hpp"
#include "internal/recording/recording.hpp"
#include "internal/update/manager.hpp"

namespace qor::store {
class Store;
}
namespace qor::rules {
class Watcher;
}
namespace qor::doctor {
struct Report;
}
namespace qor::clickhouse {
class Exporter;
}
namespace qor::ai {
class Manager;
}

namespace qor::api {

// A connector as GET /api/connectors lists it.
struct ConnectorInfo {
  std::string ID;
  std::string Title;
  bool External = false;
  bool Enabled = false;
  int64_t IntervalSecs = 0;
  config::AnyTable Options;
  // How its last pass ended while it runs; absent before the first pass and
  // while it does not run.
  std::optional<connector::PassOutcome> LastPass;
};

// {"id", "title" (left out when empty), "external", "enabled",
// "interval_secs", "options" (left out when empty), "last_pass" (left out
// when absent: {"at", "ok", "error" (left out when ok), "failures",
// "reason" (left out when none: {"kind", "host"})})}.
OrderedJson ToJSON(const ConnectorInfo& c);

// A pass's error text as the API shows it: every secret of the connector's
// options replaced by the secret mask and every web address by
// http::ShownURL, cut to kMaxShownError bytes.
std::string ShownError(std::string_view text, const config::AnyTable& options);
inline constexpr size_t kMaxShownError = 2000;

// A stored screenshot as the API hands it out: plain JPEG bytes and the
// file's modification time.
struct Screenshot {
  std::string Data;
  Time ModTime;
};

// Edits a configuration in place; an error abandons the change.
using ConfigChange = std::function<Status(config::Config& cfg)>;

// The running tracker as the API sees it. The API keeps no state: every
// change is one of these operations. Requests call them from many threads
// at once.
//
class Service {
 public:
  virtual ~Service() = default;

  // The AI provider manager; it lives as long as the Service.
  virtual ai::Manager& AI() = 0;
  // Stores one on-demand snapshot; with wait it is classified at once.
  virtual Result<pipeline::IngestResult> Capture(const Context& ctx, bool wait) = 0;
  // The ClickHouse copy; it lives as long as the Service.
  virtual clickhouse::Exporter& ClickHouse() = 0;
  // A deep copy of the live configuration.
  virtual config::Config Config() = 0;
  // One entry per registered connector, by id.
  virtual std::vector<ConnectorInfo> Connectors() = 0;
  virtual std::string DataDir() = 0;
  // The doctor report over the live configuration; whatever its checks
  // say, it is an answer.
  virtual doctor::Report Doctor(const Context& ctx) = 0;
  // Stores one observation without queueing classification.
  virtual Result<pipeline::IngestResult> Ingest(const Context& ctx, model::Observation obs) = 0;
  // Text recognition as the live ai.ocr settings pick it.
  virtual ocr::Status OCRStatus(const Context& ctx) = 0;
  virtual Result<recording::RecordingState> Pause(Duration d) = 0;
  // A missing file gives an error that Is ErrNotExist.
  virtual Result<Screenshot> ReadScreenshot(const std::string& ref) = 0;
  virtual recording::RecordingState RecordingStatus(const Context& ctx) = 0;
  virtual Result<recording::RecordingState> Resume() = 0;
  virtual rules::Watcher& Rules() = 0;
  virtual Result<config::Config> SetTracking(bool on) = 0;
  // No route calls it.
  virtual std::string ShotsDir() = 0;
  // For reading only.
  virtual store::Store& Store() = 0;
  virtual bool TrackingEnabled() = 0;
  // Applies change to the live configuration as it stands under the
  // tracker's update lock, validates, saves and applies the result; gives
  // the new configuration, or the error with the live one unchanged.
  virtual Result<config::Config> UpdateConfig(const ConfigChange& change) = 0;
  virtual std::string Version() = 0;
};

// Start at login as the API shows it.
struct AutostartStatus {
  // This process can manage start at login (a host gave it an entry).
  bool Available = false;
  bool Enabled = false;
};
// {"available", "enabled"}.
OrderedJson ToJSON(const AutostartStatus& s);

// What a change of start at login left: the state, and the failure.
struct AutostartChange {
  api::AutostartStatus State;
  Status Err;  // OK, or why the change did not happen
};

// An ability a Service may have, found by testing it on each request:
// managing start at login.
class Autostarter {
 public:
  virtual ~Autostarter() = default;
  virtual Result<api::AutostartStatus> AutostartStatus() = 0;
  virtual AutostartChange SetAutostart(bool on) = 0;
};

// An ability a Service may have, found the same way: self-update through the
// update manager. Download and install give the manager's status with the
// refusal or failure.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual update::Status CheckUpdate(const Context& ctx) = 0;
  virtual std::pair<update::Status, Status> DownloadUpdate() = 0;
  virtual std::pair<update::Status, Status> InstallUpdate() = 0;
  virtual update::Status UpdateStatus() = 0;
};

// The API handler over svc, which must outlive it: the routes under /api/,
// the JSON 404 for any other /api/ path, the web UI's files everywhere else,
// and the security headers on every answer. It checks no token (Secure
// does).
http::Handler New(Service& svc);

// The guard's settings: the access token and the listener's port as text.
struct SecureOptions {
  // Goes into the access cookie as it is: a token from LoadOrCreateToken.
  std::string Token;
  std::string Port;
};

// Wraps next in the access guard: Host check, token trade on GET /, token
// (bearer header or cookie) for /api/, Origin check for changing /api/
// requests.
http::Handler Secure(http::Handler next, SecureOptions opts);
// The same, and sets options.head_filter to the guard, so that the server
// answers a refused request (and the token trade) from its head and closes
// the connection without reading a byte of its body: a client without the
// token cannot hold a worker by sending its body slowly. Serve the returned
// handler with these options.
http::Handler Secure(http::Handler next, SecureOptions opts, http::ServerOptions& options);

// Reads the token in path, or makes a new one (48 lower-case hex digits)
// when the file is missing or holds fewer than 32 bytes after trimming. A
// token that a cookie cannot carry (white space, control characters,
// non-ASCII, '"', ',', ';' or '\\' inside) is an error naming the file: the
// browser could never authenticate with it.
Result<std::string> LoadOrCreateToken(const std::string& path);

// Listens on addr ("host:port") when host is exactly "localhost" or a
// loopback IP address, else fails with "refusing to listen on <addr>: only
// loopback addresses are allowed". "localhost" listens on 127.0.0.1 and an
// IPv4-mapped address on its IPv4 address.
Result<http::Listener> ListenLoopback(std::string_view addr);

// What the API shows in place of a stored secret.
inline constexpr std::string_view kSecretMask = config::kSecretMask;

}  // namespace qor::api

// Inside the api package: the answer and body helpers every route uses, and
// the routes' receiver.
#pragma once

#include <functional>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/http/http.hpp"

namespace qor::api {

// Request bodies are read up to this many bytes.
inline constexpr size_t kMaxBodyBytes = 2 * 1024 * 1024;

// Compact JSON and a newline, with Content-Type "application/json" and
// Cache-Control "no-store". <, > and & are written as \u escapes and invalid
// UTF-8 is replaced, so encoding never fails.
void WriteJSON(http::Response& res, int status, const OrderedJson& value);
void WriteJSON(http::Response& res, int status, const Json& value);
// {"error": text}.
void WriteError(http::Response& res, int status, std::string_view text);

// Reads the body as one JSON value (white space around it allowed, nothing
// else) and hands it to apply, which lays it over the route's record
// (members overwrite fields, fields not named keep their starting values).
// An empty or blank body, or null, leaves the record alone. Any failure
// answers 400 "invalid JSON body: <reason>" and gives false; the route then
// just returns.
bool DecodeBody(http::Response& res, const http::Request& req,
                const std::function<Status(const Json& value)>& apply);
// The same into a field table. strict refuses keys the record lacks;
// otherwise they are skipped.
bool DecodeBody(http::Response& res, const http::Request& req, const JsonFields& target, bool strict);

// The receiver of every route.
struct Routes {
  Service& svc;

  void GetStatus(http::Request& req, http::Response& res);
  void GetConfig(http::Request& req, http::Response& res);
  void PutConfig(http::Request& req, http::Response& res);
  void GetConnectors(http::Request& req, http::Response& res);

  // Data and report routes.
  void GetObservations(http::Request& req, http::Response& res);
  void GetScreenshot(http::Request& req, http::Response& res);
  void GetSources(http::Request& req, http::Response& res);
  void GetDay(http::Request& req, http::Response& res);
  void GetDays(http::Request& req, http::Response& res);
  void GetReport(http::Request& req, http::Response& res);
  void GetStandup(http::Request& req, http::Response& res);
  void GetBilling(http::Request& req, http::Response& res);
  void GetExport(http::Request& req, http::Response& res);
  void PostIngest(http::Request& req, http::Response& res);
  void GetDoctor(http::Request& req, http::Response& res);
  void GetRules(http::Request& req, http::Response& res);

  // Control routes.
  void AIStatus(http::Request& req, http::Response& res);
  void AIInstall(http::Request& req, http::Response& res);
  void AIInstallCancel(http::Request& req, http::Response& res);
  void AITest(http::Request& req, http::Response& res);
  void Capture(http::Request& req, http::Response& res);
  void Tracking(http::Request& req, http::Response& res);
  void RecordingStatus(http::Request& req, http::Response& res);
  void Pause(http::Request& req, http::Response& res);
  void Resume(http::Request& req, http::Response& res);
  void OCRStatus(http::Request& req, http::Response& res);
  void GnomeExtension(http::Request& req, http::Response& res);
  void InstallGnomeExtension(http::Request& req, http::Response& res);
  void ClickHouseStatus(http::Request& req, http::Response& res);
  void ClickHouseExport(http::Request& req, http::Response& res);
  void MCP(http::Request& req, http::Response& res);
  void Autostart(http::Request& req, http::Response& res);
  void SetAutostart(http::Request& req, http::Response& res);
  void UpdateStatus(http::Request& req, http::Response& res);
  void UpdateCheck(http::Request& req, http::Response& res);
  void UpdateDownload(http::Request& req, http::Response& res);
  void UpdateInstall(http::Request& req, http::Response& res);
};

}  // namespace qor::api

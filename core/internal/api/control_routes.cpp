// The routes that operate the running tracker: on-demand capture, tracking,
// pause and resume, text recognition, the GNOME Shell extension, the
// ClickHouse copy, start at login, the MCP launch facts and updates.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal/api/api.hpp"
#include "internal/api/control.hpp"
#include "internal/api/frame.hpp"
#include "internal/base/json.hpp"
#include "internal/childproc/childproc.hpp"
#include "internal/connectors/window/gnome_extension.hpp"
#include "internal/sink/clickhouse/clickhouse.hpp"

namespace qor::api {

namespace {

// A pause longer than a week is more likely a typo than a wish.
constexpr int64_t kMaxPauseMinutes = 10080;

#if defined(__APPLE__)
constexpr std::string_view kBuildOS = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kBuildOS = "windows";
#else
constexpr std::string_view kBuildOS = "linux";
#endif

void writeGnome(http::Response& res, const window::GnomeExtension& ext) {
  OrderedJson out = OrderedJson::object();
  // This program sees windows without the extension on every system it
  // runs on, so the UI never offers it.
  out["needed"] = false;
  OrderedJson members = window::ToJSON(ext);
  for (auto& [key, value] : members.items()) out[key] = value;
  WriteJSON(res, 200, out);
}

// The running program's file; empty when the system does not say.
std::string executablePath() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return ec ? std::string() : path;
}

// The Service as an Updater; without that ability the route is answered
// 404 here and the caller stops.
Updater* updater(Service& svc, http::Response& res) {
  auto* u = dynamic_cast<Updater*>(&svc);
  if (u == nullptr) WriteError(res, 404, "updates are not available here");
  return u;
}

void writeUpdate(http::Response& res, int status, const update::Status& s) {
  OrderedJson out;
  update::to_json(out, s);
  WriteJSON(res, status, out);
}

}  // namespace

OrderedJson ToJSON(const AutostartStatus& s) {
  OrderedJson out = OrderedJson::object();
  out["available"] = s.Available;
  out["enabled"] = s.Enabled;
  return out;
}

void Routes::Capture(http::Request& req, http::Response& res) {
  // Only the first value counts, as a boolean; anything else does not wait.
  auto first = req.query.lower_bound("wait");
  bool wait =
      first != req.query.end() && first->first == "wait" && internal::ParseBool(first->second);
  auto r = svc.Capture(req.context, wait);
  if (!r) return WriteError(res, 422, r.error().Message());
  WriteJSON(res, 200, pipeline::ToJSON(*r));
}

void Routes::Tracking(http::Request& req, http::Response& res) {
  bool enabled = false;
  if (!DecodeBody(res, req, JsonFields().Field("enabled", &enabled), true)) return;
  if (auto r = svc.SetTracking(enabled); !r) return WriteError(res, 400, r.error().Message());
  OrderedJson out = OrderedJson::object();
  out["tracking"] = svc.TrackingEnabled();
  WriteJSON(res, 200, out);
}

void Routes::RecordingStatus(http::Request& req, http::Response& res) {
  WriteJSON(res, 200, recording::ToJSON(svc.RecordingStatus(req.context)));
}

void Routes::Pause(http::Request& req, http::Response& res) {
  int64_t minutes = 0;
  if (!DecodeBody(res, req, JsonFields().Field("minutes", &minutes), true)) return;
  if (minutes < 0 || minutes > kMaxPauseMinutes) {
    return WriteError(res, 400, "minutes must be between 0 (until resumed) and 10080 (a week)");
  }
  auto r = svc.Pause(std::chrono::minutes(minutes));
  if (!r) return WriteError(res, 400, r.error().Message());
  WriteJSON(res, 200, recording::ToJSON(*r));
}

void Routes::Resume(http::Request&, http::Response& res) {
  auto r = svc.Resume();
  if (!r) return WriteError(res, 400, r.error().Message());
  WriteJSON(res, 200, recording::ToJSON(*r));
}

void Routes::OCRStatus(http::Request& req, http::Response& res) {
  WriteJSON(res, 200, ocr::ToJSON(svc.OCRStatus(req.context)));
}

void Routes::GnomeExtension(http::Request&, http::Response& res) {
  auto ext = window::GnomeExtensionStatus();
  if (!ext) return WriteError(res, 500, ext.error().Message());
  writeGnome(res, *ext);
}

void Routes::InstallGnomeExtension(http::Request&, http::Response& res) {
  auto ext = window::InstallGnomeExtension();
  if (!ext) return WriteError(res, 500, ext.error().Message());
  writeGnome(res, *ext);
}

void Routes::ClickHouseStatus(http::Request&, http::Response& res) {
  WriteJSON(res, 200, clickhouse::ToJSON(svc.ClickHouse().Status()));
}

void Routes::ClickHouseExport(http::Request& req, http::Response& res) {
  if (!svc.Config().Sinks.ClickHouse.Enabled) {
    return WriteError(res, 409, "the copy to ClickHouse is switched off");
  }
  clickhouse::Exporter& exporter = svc.ClickHouse();
  // The exporter waits for a copy its loop is running, so rows are never
  // sent twice, and keeps a failure in its status, which is the answer.
  (void)exporter.Export(req.context);
  WriteJSON(res, 200, clickhouse::ToJSON(exporter.Status()));
}

void Routes::MCP(http::Request&, http::Response& res) {
  auto getenv = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? v : "";
  };
  WriteJSON(
      res, 200,
      internal::ToJSON(internal::MCPInfoFor(kBuildOS, executablePath(), childproc::LookPath, getenv)));
}

void Routes::Autostart(http::Request&, http::Response& res) {
  auto* a = dynamic_cast<Autostarter*>(&svc);
  if (a == nullptr) return WriteJSON(res, 200, ToJSON(AutostartStatus{}));
  auto s = a->AutostartStatus();
  if (!s) return WriteError(res, 500, s.error().Message());
  WriteJSON(res, 200, ToJSON(*s));
}

void Routes::SetAutostart(http::Request& req, http::Response& res) {
  std::optional<bool> enabled;
  if (!DecodeBody(res, req, JsonFields().Field("enabled", &enabled), false)) return;
  if (!enabled) return WriteError(res, 400, "\"enabled\" is required");
  auto* a = dynamic_cast<Autostarter*>(&svc);
  if (a == nullptr) return WriteError(res, 409, "autostart is only available in the desktop app");
  AutostartChange c = a->SetAutostart(*enabled);
  // Available with an error: the change itself failed. Not available: this
  // process has no start-at-login entry to change.
  if (!c.Err) return WriteError(res, c.State.Available ? 500 : 409, c.Err.error().Message());
  WriteJSON(res, 200, ToJSON(c.State));
}

void Routes::UpdateStatus(http::Request&, http::Response& res) {
  Updater* u = updater(svc, res);
  if (u == nullptr) return;
  writeUpdate(res, 200, u->UpdateStatus());
}

void Routes::UpdateCheck(http::Request& req, http::Response& res) {
  Updater* u = updater(svc, res);
  if (u == nullptr) return;
  // A failed check is still a status: its error is in it.
  writeUpdate(res, 200, u->CheckUpdate(req.context));
}

void Routes::UpdateDownload(http::Request&, http::Response& res) {
  Updater* u = updater(svc, res);
  if (u == nullptr) return;
  auto [st, err] = u->DownloadUpdate();
  if (!err) return WriteError(res, 409, err.error().Message());
  writeUpdate(res, 202, st);
}

void Routes::UpdateInstall(http::Request&, http::Response& res) {
  Updater* u = updater(svc, res);
  if (u == nullptr) return;
  auto [st, err] = u->InstallUpdate();
  if (!err) return WriteError(res, 409, err.error().Message());
  writeUpdate(res, 200, st);
}

}  // namespace qor::api

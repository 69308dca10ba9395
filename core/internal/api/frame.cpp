#include <memory>
#include <string>

#include "internal/api/api.hpp"
#include "internal/api/frame.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/config/mask.hpp"
#include "internal/http/addr.hpp"
#include "internal/webui/webui.hpp"

namespace qor::api {

namespace {

void securityHeaders(http::Response& res) {
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Referrer-Policy", "no-referrer");
  res.headers.Set("X-Frame-Options", "DENY");
  res.headers.Set("Content-Security-Policy",
                  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                  "frame-ancestors 'none'");
}

void finishJSON(http::Response& res, int status, std::string body) {
  res.status = status;
  res.SetContentType("application/json");
  res.headers.Set("Cache-Control", "no-store");
  body.push_back('\n');
  res.body = std::move(body);
}

// Deeper bodies are refused before they are parsed: copying and writing a
// JSON value recurses once per level, and a 2 MiB body could otherwise nest
// deep enough to overflow a request thread's stack.
constexpr int kMaxDepth = 512;

// Whether the first JSON value of text nests at most kMaxDepth levels.
bool depthWithin(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return true;
    }
  }
  return true;
}

// Reads text as one JSON value; anything but white space after it is
// refused, so that a body is never half applied: a client that sent two
// values, or a value and garbage, did not send what it meant.
Result<Json> parseValue(std::string_view text) {
  if (!depthWithin(text)) return Fail("exceeded max depth");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

}  // namespace

void WriteJSON(http::Response& res, int status, const OrderedJson& value) {
  finishJSON(res, status, DumpJSON(value));
}

void WriteJSON(http::Response& res, int status, const Json& value) {
  finishJSON(res, status, DumpJSON(value));
}

void WriteError(http::Response& res, int status, std::string_view text) {
  OrderedJson body = OrderedJson::object();
  body["error"] = std::string(text);
  WriteJSON(res, status, body);
}

bool DecodeBody(http::Response& res, const http::Request& req,
                const std::function<Status(const Json& value)>& apply) {
  auto refuse = [&](std::string_view reason) {
    WriteError(res, 400, std::string("invalid JSON body: ") + std::string(reason));
    return false;
  };
  // The server caps bodies too; this holds whatever cap it was given.
  if (req.body_too_large || req.body.size() > kMaxBodyBytes) return refuse("http: request body too large");
  if (TrimSpace(req.body).empty()) return true;
  auto v = parseValue(req.body);
  if (!v) return refuse(v.error().Message());
  if (v->is_null()) return true;
  auto st = apply(*v);
  if (!st) return refuse(st.error().Message());
  return true;
}

bool DecodeBody(http::Response& res, const http::Request& req, const JsonFields& target, bool strict) {
  return DecodeBody(res, req, [&](const Json& v) -> Status {
    if (strict || !v.is_object()) return target.Decode(v);
    for (const auto& [key, member] : v.items()) {
      // A null probe sets nothing and fails only for a key the record lacks.
      if (!target.Decode(Json{{key, nullptr}})) continue;
      QOR_RETURN_IF_ERROR(target.Decode(Json{{key, member}}));
    }
    return OK();
  });
}

std::string ShownError(std::string_view text, const config::AnyTable& options) {
  return CutBytes(http::ShownURLsIn(config::MaskSecretsIn(text, options)), kMaxShownError);
}

OrderedJson ToJSON(const ConnectorInfo& c) {
  OrderedJson out = OrderedJson::object();
  out["id"] = c.ID;
  if (!c.Title.empty()) out["title"] = c.Title;
  out["external"] = c.External;
  out["enabled"] = c.Enabled;
  out["interval_secs"] = c.IntervalSecs;
  if (!c.Options.Empty()) out["options"] = OrderedJson(c.Options.Get());
  if (c.LastPass) {
    OrderedJson pass = OrderedJson::object();
    pass["at"] = c.LastPass->At.Format();
    pass["ok"] = c.LastPass->OK;
    if (!c.LastPass->OK) pass["error"] = c.LastPass->Error;
    pass["failures"] = c.LastPass->Failures;
    if (!c.LastPass->ReasonKind.empty()) {
      pass["reason"] = {{"kind", c.LastPass->ReasonKind}, {"host", c.LastPass->ReasonHost}};
    }
    out["last_pass"] = std::move(pass);
  }
  return out;
}

http::Handler New(Service& svc) {
  auto h = std::make_shared<Routes>(Routes{svc});
  auto router = std::make_shared<http::Router>();
  auto route = [&](std::string_view method, std::string_view path,
                   void (Routes::*fn)(http::Request&, http::Response&)) {
    router->Handle(method, path, [h, fn](http::Request& req, http::Response& res) { ((*h).*fn)(req, res); });
  };
  route("GET", "/api/status", &Routes::GetStatus);
  route("GET", "/api/config", &Routes::GetConfig);
  route("PUT", "/api/config", &Routes::PutConfig);
  route("GET", "/api/ai/status", &Routes::AIStatus);
  route("POST", "/api/ai/install", &Routes::AIInstall);
  route("POST", "/api/ai/install/cancel", &Routes::AIInstallCancel);
  route("POST", "/api/ai/test", &Routes::AITest);
  route("POST", "/api/capture", &Routes::Capture);
  route("POST", "/api/tracking", &Routes::Tracking);
  route("GET", "/api/recording", &Routes::RecordingStatus);
  route("POST", "/api/recording/pause", &Routes::Pause);
  route("POST", "/api/recording/resume", &Routes::Resume);
  route("GET", "/api/connectors", &Routes::GetConnectors);
  route("GET", "/api/observations", &Routes::GetObservations);
  route("GET", "/api/observations/{id}/screenshot", &Routes::GetScreenshot);
  route("GET", "/api/sources", &Routes::GetSources);
  route("GET", "/api/day", &Routes::GetDay);
  route("GET", "/api/days", &Routes::GetDays);
  route("GET", "/api/report", &Routes::GetReport);
  route("GET", "/api/report/standup", &Routes::GetStandup);
  route("GET", "/api/report/billing", &Routes::GetBilling);
  route("GET", "/api/report/export", &Routes::GetExport);
  route("POST", "/api/ingest", &Routes::PostIngest);
  route("GET", "/api/doctor", &Routes::GetDoctor);
  route("GET", "/api/rules", &Routes::GetRules);
  route("GET", "/api/ai/ocr", &Routes::OCRStatus);
  route("GET", "/api/window/gnome-extension", &Routes::GnomeExtension);
  route("POST", "/api/window/gnome-extension", &Routes::InstallGnomeExtension);
  route("GET", "/api/sinks/clickhouse", &Routes::ClickHouseStatus);
  route("POST", "/api/sinks/clickhouse/export", &Routes::ClickHouseExport);
  route("GET", "/api/mcp", &Routes::MCP);
  route("GET", "/api/autostart", &Routes::Autostart);
  route("PUT", "/api/autostart", &Routes::SetAutostart);
  route("GET", "/api/update", &Routes::UpdateStatus);
  route("POST", "/api/update/check", &Routes::UpdateCheck);
  route("POST", "/api/update/download", &Routes::UpdateDownload);
  route("POST", "/api/update/install", &Routes::UpdateInstall);

  http::Handler ui = webui::Handler();
  router->Fallback([ui](http::Request& req, http::Response& res) {
    if (StartsWith(req.path, "/api/")) {
      WriteError(res, 404, "no such endpoint: " + req.method + " " + req.path);
      return;
    }
    ui(req, res);
  });

  return [router](http::Request& req, http::Response& res) {
    securityHeaders(res);
    router->Serve(req, res);
  };
}

}  // namespace qor::api

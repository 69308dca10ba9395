// `qor doctor`: the diagnostic report of this machine and configuration.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qor/root.hpp"
#include "internal/ai/manager.hpp"
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/doctor/doctor.hpp"
#include "internal/http/client.hpp"
#include "internal/paths/paths.hpp"

namespace qor::cmd {

namespace {

// The longest answer read from the tracker.
constexpr size_t kMaxConnectorsAnswer = 8 << 20;

// The connectors that a tracker running on this data directory runs, asked
// over its control socket; nothing when none answers there. A record that
// does not read is passed over.
std::optional<std::vector<doctor::RunningConnector>> LiveConnectors(const Context& ctx,
                                                                    const paths::Dirs& dirs) {
  // Without a socket file there is no tracker to ask, so no client is built and no request is
  // made.
  struct stat sb {};
  if (::stat(dirs.ControlSocket().c_str(), &sb) != 0) return std::nullopt;
  // The 10-second timeout and the 8 << 20 byte cap (8 MiB) bound how long and how much the doctor
  // reads from a tracker that answers slowly or at length.
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(10),
                                          .unix_socket = dirs.ControlSocket(),
                                          .max_response_bytes = kMaxConnectorsAnswer});
  auto res = client.Do(ctx, http::ClientRequest{.method = "GET", .url = "http://control/api/connectors"});
  // A transport error or any status other than 200 counts as no tracker and gives nullopt, not an
  // empty list.
  if (!res || res->status != 200) return std::nullopt;
  auto body = ParseJSON(res->body);
  if (!body || !body->is_object() || !(*body)["connectors"].is_array()) return std::nullopt;
  std::vector<doctor::RunningConnector> out;
  for (const Json& c : (*body)["connectors"]) {
    // Disabled connectors and records without a string id are skipped, so only enabled connectors
    // are returned.
    if (!c.is_object() || !c.value("enabled", false) || !c.contains("id") || !c["id"].is_string()) continue;
    doctor::RunningConnector rc{.ID = c["id"].get<std::string>()};
    // A last_pass whose time does not parse drops the whole connector, not just its pass. A
    // missing last_pass keeps the connector with no pass. A missing ok defaults to true and
    // missing failures to 0.
    if (const auto p = c.find("last_pass"); p != c.end() && p->is_object()) {
      auto at = Time::Parse(p->value("at", ""));
      if (!at) continue;
      rc.LastPass = connector::PassOutcome{.At = *at,
                                           .OK = p->value("ok", true),
                                           .Error = p->value("error", ""),
                                           .Failures = p->value("failures", int64_t{0})};
    }
    out.push_back(std::move(rc));
  }
  return out;
}

// Every label is six characters wide, so the check names line up. An unknown status gets an empty
// label.
const char* Label(std::string_view status) {
  if (status == "ok") return "[ ok ]";
  if (status == "warn") return "[warn]";
  if (status == "fail") return "[FAIL]";
  if (status == "info") return "[info]";
  return "";
}

}  // namespace

static std::string doctorText(const doctor::Report& r) {
  std::string out = fmt::format("qor {} — {}/{}\n\n", r.Version, r.OS, r.Arch);
  for (const doctor::Check& c : r.Checks) {
    out += fmt::format("{} {}: {}\n", Label(c.Status), c.Name, c.Detail);
    // Hints are indented seven spaces, under the check name past its label.
    for (const std::string& h : c.Hints) out += fmt::format("       -> {}\n", h);
  }
  return out;
}

void NewDoctorCmd(Tree& t) {
  auto json = std::make_shared<bool>(false);
  CLI::App* cmd = t.Root().add_subcommand("doctor", "Check this machine: permissions, window access, database, AI");
  cmd->add_flag("--json", *json, "print JSON");
  Globals* g = &t.G();
  t.SetAction(cmd, [g, json](const Context& ctx) -> Status {
    QOR_ASSIGN_OR_RETURN(auto dirs, g->dirs());
    doctor::DoctorOptions o;
    o.Version = VersionString();
    o.Dirs = paths::Dirs{dirs.first, dirs.second};
    // A config that does not load does not stop the report. The defaults are used, and the error
    // is handed on in ConfigErr.
    if (auto cfg = config::LoadWithEnv(o.Dirs.ConfigFile(), config::ProcessEnv())) {
      o.Config = std::move(*cfg);
    } else {
      o.Config = config::Defaults();
      o.ConfigErr = cfg.error();
    }
    log::Logger log = g->logger(log::Level::kWarn);
    // Without a manager the report has no AI check; why it could not be made
    // is not reported.
    std::unique_ptr<ai::Manager> manager;
    if (auto m = ai::NewManager(o.Dirs, log, o.Config)) manager = std::move(*m);
    // The report only borrows the manager, so the manager is closed after doctor::Run returns.
    o.AI = manager.get();
    // nullopt means no tracker answered, which is kept apart from a tracker that runs no
    // connectors.
    o.Connectors = LiveConnectors(ctx, o.Dirs);
    doctor::Report r = doctor::Run(ctx, std::move(o));
    if (manager) (void)manager->Close();
    if (*json) {
      QOR_RETURN_IF_ERROR(PrintJSON(stdout, doctor::ToJSON(r)));
    } else {
      std::string text = doctorText(r);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    // The report is printed in full before the status is decided, so a failing check still shows
    // every check; the tests see the exit code 1 this gives.
    if (r.Failed()) return Fail("some checks failed");
    return OK();
  });
}

}  // namespace qor::cmd

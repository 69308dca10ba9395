// The diagnostic report of one installation: an ordered list of checks, each
// with a status, a one-line detail and advice for the user. Run never fails
// and keeps nothing; everything it probes with is made for the call, behind
// a seam of probes so that tests choose what the machine answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ai/engine/hardware.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json_fwd.hpp"
#include "internal/base/time.hpp"
#include "internal/config/config.hpp"
#include "internal/connector/connector.hpp"
#include "internal/connectors/window/window.hpp"
#include "internal/paths/paths.hpp"

namespace qor::ai {
class Manager;
struct Status;
}  // namespace qor::ai
namespace qor::idle {
class Detector;
}
namespace qor::power {
class Reader;
}
namespace qor::ocr {
class Reader;
}

namespace qor::doctor {

struct Check {
  std::string Name;
  std::string Status;  // "ok", "warn", "fail" or "info"
  std::string Detail;
  std::vector<std::string> Hints;
};

struct Report {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::vector<Check> Checks;

  // At least one check has status "fail".
  bool Failed() const;
};

// {"version","os","arch","checks":[{"name","status","detail"?,"hints"?}]}.
OrderedJson ToJSON(const Check& c);
OrderedJson ToJSON(const Report& r);

// What the machine-facing checks ask; each is made fresh per report.
// An empty member means the platform's own.
struct Probes {
  std::function<window::ProbeResult(const Context&)> Window;
  std::function<std::unique_ptr<idle::Detector>()> Idle;
  std::function<std::unique_ptr<power::Reader>()> Power;
  std::function<engine::Hardware()> Hardware;
  std::function<std::unique_ptr<ocr::Reader>()> OCR;
};

// A connector the tracker runs, with how its last pass ended (its error
// already as it may be shown: secrets and addresses masked).
struct RunningConnector {
  std::string ID;
  std::optional<connector::PassOutcome> LastPass;  // absent before its first pass
};

struct DoctorOptions {
  std::string Version;
  paths::Dirs Dirs;
  config::Config Config;
  std::optional<Error> ConfigErr;  // the error of loading config.toml
  const ai::Manager* AI = nullptr;  // optional; the caller's
  // The connectors a running tracker runs, when one was asked: then the
  // report has a "connectors" check after "database".
  std::optional<std::vector<RunningConnector>> Connectors;
  Probes Probe;
};

// Builds the whole report on the caller's thread. ctx goes to the probes
// that take one.
Report Run(const Context& ctx, DoctorOptions opts);

namespace internal {
// "0s", "42s", "2m0s", "5m3s", "1h0m0s": d rounded to whole seconds.
std::string IdleText(Duration d);
Check AiCheck(const ai::Status& st);
// "warn" naming each connector whose last pass failed, with a hint saying
// why; "ok" when none did; "info" when none runs.
Check ConnectorsCheck(const std::vector<RunningConnector>& running);
// The toolchain that built the program, e.g. "gcc 12.2.0".
std::string Toolchain();
}  // namespace internal

}  // namespace qor::doctor

/*
 * Runs a fixed series of diagnostic checks over qor's configuration, data files and host machine
 * and collects them into a Report. Each check is built by Make as a name, one of four status
 * strings, a detail line and optional hints. Run calls the checks in a set order and skips secrets
 * when the configuration failed to load, connectors when no running list is given, and ai when no
 * manager is given. Probe hooks in DoctorOptions, when set, replace the real window, idle, power,
 * OCR and hardware probes. Report::Failed and the ToJSON overloads read the finished report.
 */
#include "internal/doctor/doctor.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/ai/manager.hpp"
#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/config/unknown.hpp"
#include "internal/connectors/external/external.hpp"
#include "internal/idle/idle.hpp"
#include "internal/ocr/ocr.hpp"
#include "internal/power/power.hpp"
#include "internal/rules/rules.hpp"
#include "internal/screenshots/vault.hpp"
#include "internal/store/store.hpp"

namespace qor::doctor {

namespace {

// Report::Failed compares statuses with kFail as strings, so every check's status must be exactly
// one of these four values.
constexpr const char* kOK = "ok";
constexpr const char* kWarn = "warn";
constexpr const char* kFail = "fail";
constexpr const char* kInfo = "info";

// Hints default to empty, and ToJSON then leaves the "hints" key out.
Check Make(std::string name, std::string status, std::string detail, std::vector<std::string> hints = {}) {
  return Check{std::move(name), std::move(status), std::move(detail), std::move(hints)};
}

Check platformCheck() {
  return Make("platform", kInfo,
              fmt::format("{}/{}, {}", engine::BuildOS(), engine::BuildArch(), internal::Toolchain()));
}

// The ids a [connectors.<id>] table may name: the built-in connectors and
// the external ones installed under the configuration directory.
std::set<std::string> connectorIDs(const DoctorOptions& o) {
  std::set<std::string> ids;
  for (const auto& [id, entry] : config::Defaults().Connectors) ids.insert(id);
  // The discarding logger keeps this load quiet: external connectors are loaded here only to learn
  // their ids.
  external::Loaded ext =
      external::Load(o.Dirs.ConnectorsDir(), o.Dirs.ConnectorStateDirFunc(), log::Logger::Discard());
  for (const auto& c : ext.Connectors) ids.insert(c->ID());
  return ids;
}

Check configCheck(const DoctorOptions& o) {
  const std::string p = o.Dirs.ConfigFile();
  // A load error takes precedence: the file is not examined further, and this fail status makes
  // Report::Failed true.
  if (o.ConfigErr) return Make("config", kFail, o.ConfigErr->Message(), {"Fix or delete " + p});
  // "missing file = defaults" only when it is missing: an existing file was read.
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return Make("config", kOK, p + " (missing file = defaults)");
  // Loading ignores keys it does not know; a misspelt one sets nothing.
  auto unknown = config::UnknownKeys(p, connectorIDs(o));
  // If the scan returns no value, or finds nothing, the check falls through to the plain "loaded"
  // result.
  if (unknown && !unknown->empty()) {
    return Make("config", kWarn,
                p + " (loaded; ignored, as qor does not know them: " + JoinStrings(*unknown, ", ") + ")",
                {"Correct or remove these keys in " + p +
                 ": what they set has no effect (tracking, for example, is enabled = true under "
                 "[connectors.window])."});
  }
  return Make("config", kOK, p + " (loaded)");
}

Check secretsCheck(const DoctorOptions& o) {
  // Keychain entries that cannot be read are reported first; the file is scanned for plain-text
  // secrets only when every stored secret resolves.
  if (auto names = config::UnresolvedSecrets(o.Config); !names.empty()) {
    return Make("secrets", kWarn,
                "kept in the OS keychain but cannot be read from it: " + JoinStrings(names, ", "),
                {"Unlock the keychain (on Linux: GNOME Keyring or KWallet must be running) or enter the secrets "
                 "again in Settings."});
  }
  auto plain = config::PlaintextSecrets(o.Dirs.ConfigFile());
  // If the file cannot be scanned, the reader's error becomes the detail, with no hint.
  if (!plain) return Make("secrets", kWarn, plain.error().Message());
  if (!plain->empty()) {
    return Make("secrets", kInfo, "in config.toml as plain text: " + JoinStrings(*plain, ", "),
                {"Saving the settings in the app moves them to the OS keychain when there is one (not with "
                 "QOR_KEYCHAIN=off)."});
  }
  return Make("secrets", kOK, "none in config.toml as plain text");
}

Check rulesCheck(const DoctorOptions& o) {
  const std::string r = o.Dirs.RulesFile();
  // The watcher parses the rules file once, when Current is read. An error takes precedence over a
  // parsed set, and a missing file gives neither, which ends in the "no rules" result.
  rules::Watcher watcher(r);
  rules::State st = watcher.Current();
  if (st.Err) {
    return Make("rules", kWarn, st.Err->Message(),
                {"Fix " + r + "; until then the last rules that parsed apply (none after a restart)"});
  }
  if (st.Set) {
    rules::File f = st.Set.File();
    // Picks the singular only for exactly one: 1 gives "1 rule", while 0 or 3 give "0 rules" or "3
    // rules".
    auto count = [](size_t n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); };
    return Make("rules", kOK,
                fmt::format("{} ({}, {})", r, count(f.Rules.size(), "rule", "rules"),
                            count(f.TaskPatterns.size(), "task pattern", "task patterns")));
  }
  return Make("rules", kOK, r + " (missing file = no rules)");
}

Check dataDirCheck(const DoctorOptions& o) {
  const std::string& d = o.Dirs.Data;
  // Creates the directory with owner-only permissions if it is missing, so running the check can
  // itself create the data directory.
  if (Status st = MakeDirs(d, 0700); !st) return Make("data directory", kFail, st.error().Message());
  std::string path;
  // Writability is proven by creating a real file; it is closed and unlinked at once so nothing is
  // left behind.
  auto fd = CreateTemp(d, ".doctor-", path, "");
  if (!fd) return Make("data directory", kFail, "not writable: " + fd.error().Message());
  ::close(*fd);
  ::unlink(path.c_str());
  return Make("data directory", kOK, d);
}

Check encryptionCheck(const DoctorOptions& o) {
  const std::string k = o.Dirs.ScreenshotKeyFile();
  struct stat sb {};
  const bool exists = ::stat(k.c_str(), &sb) == 0;
  // errno is saved straight after stat, before any later call can overwrite it.
  const int err = exists ? 0 : errno;
  // With encryption off the result is always info; whether a key file exists only changes the
  // wording.
  if (!o.Config.Screenshots.Encrypt) {
    if (exists) {
      return Make("screenshot encryption", kInfo,
                  "off: new screenshots are written in the clear; older encrypted ones stay readable with " + k);
    }
    return Make("screenshot encryption", kInfo, "off: screenshots are written in the clear (screenshots.encrypt = false)");
  }
  // ENOENT is the normal state before the first screenshot; any other stat error falls to the
  // warning below.
  if (!exists && err == ENOENT) {
    return Make("screenshot encryption", kOK, "on (AES-256-GCM); the key is created with the first screenshot in " + k);
  }
  if (!exists) {
    return Make("screenshot encryption", kWarn, "the key file cannot be read: " + SysError("stat", k, err).Message());
  }
  // Where the key lives decides which backup advice is given.
  if (screenshots::KeyInKeychain(k)) {
    return Make("screenshot encryption", kOK, "on (AES-256-GCM), key in the OS keychain",
                {"The screenshots can be read only with this account's keychain: copied to another machine they "
                 "stay locked."});
  }
  return Make("screenshot encryption", kOK, "on (AES-256-GCM), key " + k,
              {"Keep a copy of the key file when you back up or move the data: without it the screenshots cannot "
               "be read."});
}

Check databaseCheck(const Context& ctx, const DoctorOptions& o) {
  const std::string f = o.Dirs.DBFile();
  struct stat sb {};
  // A missing database is info, not fail, and the store is not opened, so the check never creates
  // the file.
  if (::stat(f.c_str(), &sb) != 0) return Make("database", kInfo, "not created yet (it appears on first use)");
  auto st = store::Open(ctx, f, true);
  if (!st) return Make("database", kFail, st.error().Message());
  auto n = (*st)->CountObservations(ctx);
  auto due = (*st)->DueMigrations(ctx);
  (void)(*st)->Close();
  if (!n) return Make("database", kFail, n.error().Message());
  if (!due) return Make("database", kFail, due.error().Message());
  std::string counted = fmt::format("{} — {} observations", BaseName(f), *n);
  if (due->empty()) return Make("database", kOK, counted);
  // The tracker cannot open the database until the upgrade applies. A note
  // of a file that is no longer due is old news.
  auto failed = store::LastMigrationFailure(f);
  // A recorded failure counts only if its file is still due. For example, with due = {"0005.sql"}
  // and a last failure on "0005.sql", the result is fail; a failure on a file that has since
  // applied falls through to the warning.
  if (failed && std::find(due->begin(), due->end(), failed->File) != due->end()) {
    return Make("database", kFail,
                fmt::format("{}; its upgrade failed ({}): {}", counted, failed->File, CollapseSpace(failed->Message)),
                {"The next `qor serve` tries the upgrade again; until it applies, the tracker does not start."});
  }
  return Make("database", kWarn,
              fmt::format("{}; the database needs an upgrade ({}); the next `qor serve` applies it, once", counted,
                          JoinStrings(*due, ", ")));
}

Check windowProbeCheck(const Context& ctx, const DoctorOptions& o) {
  // The hook in DoctorOptions replaces the real probe when it is set.
  window::ProbeResult p = o.Probe.Window ? o.Probe.Window(ctx) : window::Probe(ctx);
  // A probe error takes precedence over OK. In both other cases p.Shot carries the screenshot
  // outcome that is shown.
  if (!p.Error.empty()) return Make("window connector", kWarn, p.Error, p.Hints);
  if (p.OK) {
    return Make("window connector", kOK,
                fmt::format("active window {} ({}), screenshot {}", Quote(p.Title), p.App, p.Shot), p.Hints);
  }
  return Make("window connector", kWarn,
              fmt::format("found {} ({}), but cannot capture it: {}", Quote(p.Title), p.App, p.Shot), p.Hints);
}

// The probe says whether windows can be seen; whether they are recorded is
// the tracking switch, off out of the box.
Check windowCheck(const Context& ctx, const DoctorOptions& o) {
  Check c = windowProbeCheck(ctx, o);
  auto it = o.Config.Connectors.find("window");
  // A missing [connectors.window] entry counts as off. When tracking is off, the probe's status is
  // kept, and only the detail and a hint are added.
  if (it != o.Config.Connectors.end() && it->second.Enabled) return c;
  c.Detail += "; tracking is off: no window is recorded";
  c.Hints.push_back(
      "Turn tracking on with the play button in the sidebar of the UI that `qor serve` prints, or "
      "with enabled = true under [connectors.window] in config.toml.");
  return c;
}

Check idleCheck(const Context& ctx, const DoctorOptions& o) {
  const int64_t secs = o.Config.Recording.IdleSecs;
  // Zero disables idle detection, and no detector is created.
  if (secs == 0) {
    return Make("idle detection", kInfo,
                "off (recording.idle_secs = 0): the window is recorded even when nobody is at the computer");
  }
  std::unique_ptr<idle::Detector> det = o.Probe.Idle ? o.Probe.Idle() : idle::New();
  // The detector is closed before its result is inspected; the close result is discarded.
  auto since = det->Since(ctx);
  (void)det->Close();
  if (!since) {
    return Make("idle detection", kWarn, since.error().Message(),
                {"Without idle detection the window is recorded even when nobody is at the computer. Use the "
                 "pause instead."});
  }
  // For example, 75 s since input and idle_secs = 300 give "last input 1m15s ago; nothing is
  // recorded after 300s without input".
  return Make("idle detection", kOK,
              fmt::format("last input {} ago; nothing is recorded after {}s without input",
                          internal::IdleText(*since), secs));
}

Check powerCheck(const Context& ctx, const DoctorOptions& o) {
  std::unique_ptr<power::Reader> reader = o.Probe.Power ? o.Probe.Power() : power::New();
  auto st = reader->Read(ctx);
  if (!st) return Make("power", kWarn, "the power source cannot be read: " + st.error().Message());
  // When the source is unknown, no battery figures are shown at all.
  if (!st->Known) {
    return Make("power", kInfo, "this system does not say whether it runs on battery: treated as plugged in");
  }
  // A negative percent while plugged in is read as no battery.
  if (!st->OnBattery && st->Percent < 0) return Make("power", kInfo, "plugged in, no battery");
  std::string detail = st->OnBattery ? fmt::format("on battery, {}%", st->Percent)
                                     : fmt::format("plugged in, battery {}%", st->Percent);
  const config::Battery& b = o.Config.Battery;
  // Battery limits are listed only when the section is enabled and at least one limit is set. Once
  // the source is read, the status is info whatever the battery state.
  if (b.Enabled) {
    std::vector<std::string> parts;
    if (b.WindowIntervalSecs > 0) parts.push_back(fmt::format("screenshots at most every {}s", b.WindowIntervalSecs));
    if (b.DeferAI) parts.push_back("the AI waits for the charger");
    if (!parts.empty()) detail += "; on battery: " + JoinStrings(parts, ", ");
  }
  return Make("power", kInfo, std::move(detail));
}

Check hardwareCheck(const engine::Hardware& hw) {
  // Bytes are divided by 2^30, so 17179869184 bytes prints as "16.0 GiB".
  return Make("hardware", kInfo,
              fmt::sprintf("%.1f GiB RAM, %d CPUs, GPU: %s, acceleration for models: %s",
                           static_cast<double>(hw.RAMBytes) / static_cast<double>(1ULL << 30), hw.CPUs,
                           hw.GPUSummary(), hw.Accelerated ? "true" : "false"));
}

Check ocrCheck(const Context& ctx, const DoctorOptions& o) {
  std::unique_ptr<ocr::Reader> reader = o.Probe.OCR ? o.Probe.OCR() : ocr::NewReader();
  const config::OCR& settings = o.Config.AI.OCR;
  ocr::Status st = reader->Status(ctx, settings);
  std::string detail = st.Engine;
  if (!st.Detail.empty()) detail += ": " + st.Detail;
  // Even when OCR is disabled, the engine's own status is still shown after the "off" note.
  if (!settings.Enabled) return Make("ocr", kInfo, "off (ai.ocr.enabled = false); " + detail);
  if (st.Available) return Make("ocr", kOK, std::move(detail));
  std::vector<std::string> hints;
  // An install hint is offered only for the tesseract engine; other unavailable engines get a
  // warning with no hint.
  if (st.Engine == "tesseract") {
    hints.push_back(
        "Install Tesseract (apt install tesseract-ocr tesseract-ocr-rus, brew install tesseract, or the UB "
        "Mannheim build on Windows) or set ai.ocr.tesseract_path");
  }
  return Make("ocr", kWarn, std::move(detail), std::move(hints));
}

}  // namespace

// Only "fail" counts. Warnings and info never make the report fail.
bool Report::Failed() const {
  for (const Check& c : Checks) {
    if (c.Status == kFail) return true;
  }
  return false;
}

// OrderedJson keeps insertion order, so keys appear as name, status, detail, hints, and empty
// detail or hints are omitted.
OrderedJson ToJSON(const Check& c) {
  OrderedJson j = OrderedJson::object();
  j["name"] = c.Name;
  j["status"] = c.Status;
  if (!c.Detail.empty()) j["detail"] = c.Detail;
  if (!c.Hints.empty()) j["hints"] = c.Hints;
  return j;
}

OrderedJson ToJSON(const Report& r) {
  OrderedJson checks = OrderedJson::array();
  for (const Check& c : r.Checks) checks.push_back(ToJSON(c));
  OrderedJson j = OrderedJson::object();
  j["version"] = r.Version;
  j["os"] = r.OS;
  j["arch"] = r.Arch;
  j["checks"] = std::move(checks);
  return j;
}

namespace internal {

// Rounds half away from zero, so 1499 ms gives "1s", 1500 ms gives "2s" and -1500 ms gives "-2s".
// Larger units appear only when nonzero, and lower units are then always written: 3605 s gives
// "1h0m5s".
std::string IdleText(Duration d) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The magnitude is rounded and then the sign is restored, because integer division truncates
  // toward zero and would round negative values the other way.
  int64_t s = ms < 0 ? -((-ms + 500) / 1000) : (ms + 500) / 1000;  // to the nearest second
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  const int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

// A connector is failing only if it has a last pass and that pass was not OK; connectors with no
// pass yet count as running and not failing.
Check ConnectorsCheck(const std::vector<RunningConnector>& running) {
  if (running.empty()) return Make("connectors", kInfo, "none running");
  std::vector<std::string> failing, hints;
  for (const RunningConnector& c : running) {
    if (!c.LastPass || c.LastPass->OK) continue;
    const connector::PassOutcome& p = *c.LastPass;
    failing.push_back(c.ID);
    // Failures above 1 get the streak wording. For example, 3 gives "failed 3 times in a row, the
    // last at …".
    hints.push_back(p.Failures > 1 ? fmt::format("{}: {} (failed {} times in a row, the last at {})", c.ID,
                                                 p.Error, p.Failures, p.At.Format())
                                   : fmt::format("{}: {} (failed at {})", c.ID, p.Error, p.At.Format()));
  }
  if (failing.empty()) return Make("connectors", kOK, fmt::format("{} running, none failing", running.size()));
  return Make("connectors", kWarn,
              fmt::format("{} of {} running failed their last pass: {}", failing.size(), running.size(),
                          JoinStrings(failing, ", ")),
              std::move(hints));
}

// Sorts states into three groups: off, ready, stopped and starting are ok; installing and
// not_installed are warnings; any other state fails, with the bundled engine's log tail as hints
// when there is one.
Check AiCheck(const ai::Status& st) {
  std::vector<std::string> parts{"provider " + st.Provider, "state " + st.State};
  if (!st.Model.empty()) parts.push_back("model " + st.Model);
  std::string detail = JoinStrings(parts, ", ");
  if (!st.Message.empty()) detail += " — " + st.Message;
  const std::string& s = st.State;
  if (s == "off" || s == "ready" || s == "stopped" || s == "starting") return Make("ai", kOK, std::move(detail));
  if (s == "installing" || s == "not_installed") {
    std::vector<std::string> hints;
    // An unavailable bundled build takes precedence over the download hint, and no hint is given
    // when the download size is zero.
    if (st.Bundled && !st.Bundled->Available) {
      hints.push_back(
          "The built-in AI cannot be installed from this build: set ai.provider = \"external\" "
          "with ai.external.base_url and ai.external.model for your own OpenAI-compatible server, "
          "or ai.provider = \"off\", in config.toml or on the AI screen.");
    } else if (st.Bundled && st.Bundled->DownloadBytes > 0) {
      // Decimal gigabytes: 2500000000 bytes prints as "2.5 GB".
      hints.push_back(fmt::sprintf(
          "Run `qor ai install` to download the built-in engine and model (%.1f GB, once), or switch to your own "
          "server / off with ai.provider in config.toml.",
          static_cast<double>(st.Bundled->DownloadBytes) / 1e9));
    }
    return Make("ai", kWarn, std::move(detail), std::move(hints));
  }
  return Make("ai", kFail, std::move(detail), st.Bundled ? st.Bundled->LogTail : std::vector<std::string>{});
}

// Reports the compiler that built this binary, taken from predefined macros at compile time; clang
// is tested first because it also defines the GCC macros.
std::string Toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#else
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
}

}  // namespace internal

// Checks are appended in this fixed order, which is the order of the JSON "checks" array. Failed
// checks do not stop later ones from running.
Report Run(const Context& ctx, DoctorOptions opts) {
  Report r;
  r.Version = opts.Version;
  r.OS = engine::BuildOS();
  r.Arch = engine::BuildArch();
  r.Checks.push_back(platformCheck());
  r.Checks.push_back(configCheck(opts));
  // Secrets are read from the loaded configuration, so they are skipped when it failed to load.
  if (!opts.ConfigErr) r.Checks.push_back(secretsCheck(opts));
  r.Checks.push_back(rulesCheck(opts));
  r.Checks.push_back(dataDirCheck(opts));
  r.Checks.push_back(encryptionCheck(opts));
  r.Checks.push_back(databaseCheck(ctx, opts));
  // The connectors check runs only when the caller passes the list of running connectors.
  if (opts.Connectors) r.Checks.push_back(internal::ConnectorsCheck(*opts.Connectors));
  r.Checks.push_back(windowCheck(ctx, opts));
  r.Checks.push_back(idleCheck(ctx, opts));
  r.Checks.push_back(powerCheck(ctx, opts));
  r.Checks.push_back(hardwareCheck(opts.Probe.Hardware ? opts.Probe.Hardware() : engine::DetectHardware()));
  // The AI status is queried only when a manager is supplied; otherwise the report has no ai
  // entry.
  if (opts.AI != nullptr) r.Checks.push_back(internal::AiCheck(opts.AI->Status(ctx)));
  r.Checks.push_back(ocrCheck(ctx, opts));
  return r;
}

}  // namespace qor::doctor

/*
 * Tests the configuration module from outside: loading config.toml over the defaults, the file
 * stamp and Rebase that notice and survive hand edits, validation messages, atomic saving,
 * environment overrides and the JSON forms. Every load goes through LoadWithEnv with a Lookup
 * built by EnvOf, so the real process environment never reaches a test. FullConfig builds one
 * record far from the defaults, and the round-trip, clone, rebase and JSON tests share it. TempDir
 * gives each test its own folder, so the tests can check files, modes and stray entries. Most
 * cases compare whole error texts, so a change in a message's wording fails here.
 */
#include "internal/config/config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/config/codec.hpp"
#include "testing/temp_dir.hpp"

namespace qor::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using TempDir = testutil::TempDir;

// Captures the map by value, so the Lookup stays valid after the caller's map is gone. A name not
// in the map answers nullopt, meaning unset, which is not the same as a variable present with an
// empty value.
Lookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A Lookup that knows no variables, used wherever a test must see only the file and the defaults.
const Lookup kNoEnv = EnvOf({});

// Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a regular
// file saved with 0600 compares equal to 0600u. A failed stat is reported with the path but does
// not stop the test, and the zeroed st then gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A configuration in which every field differs from its default.
Config FullConfig() {
  // Starts from Defaults, so the connectors and settings not overwritten below keep valid default
  // values.
  Config c = Defaults();
  auto& ai = c.AI;
  ai.Provider = "external";
  ai.OutputLanguage = "de";
  ai.ClassifySources = {"window", "git"};
  // Aggregate order follows Bundled: Model, CustomGGUF, CustomMMProj, Engine, EnginePath, then
  // IdleUnloadSecs 1, ImageMaxTokens 2 and CtxSize 3. Model "custom" with both files set, and
  // engine "path" with a path set, meet the validation rules for those choices.
  ai.Bundled = {"custom", "/m/model.gguf", "/m/mmproj.gguf", "path", "/opt/llama-server", 1, 2, 3};
  ai.External.BaseURL = "http://[::1]:8080/v1";
  // The quote and the newline force escapes in the saved TOML string, which the round trip then
  // checks.
  ai.External.Model = "qwen \"vl\"\n";
  ai.External.APIKeyEnv = "MY_KEY";
  ai.External.Structured = "prompt";
  ai.External.ExtraBody = AnyTable::Of(Json::parse(R"({"chat_template_kwargs":{"enable_thinking":false},"top_k":20})"));
  ai.External.AllowRemote = true;
  ai.External.TimeoutSecs = 7;
  // Context fields in order: disabled, a 60-second window, 3 items (inside the 0 to 50 range
  // validation allows) and two excluded sources.
  ai.Context = {false, 60, 3, {"git", "browser"}};
  // OCR fields in order; "eng+chi_sim" is two Tesseract codes joined with +, the form validation
  // accepts.
  ai.OCR = {true, "tesseract", "eng+chi_sim", "/usr/bin/tesseract", 99};
  c.Connectors["window"] = {true, 15, AnyTable::Of(Json::parse(R"({"mode":"fast"})"))};
  c.Connectors["git"].Enabled = true;
  // -9007199254740993 is one below -2^53, so a double cannot hold it exactly. It only survives a
  // save and load if it stays a 64-bit integer the whole way.
  c.Connectors["my.ext"] = {true, 0,
                            AnyTable::Of(Json::parse(R"({"repos":["/a","/b"],"deep":{"n":[1,2.5,{"x":true}]},"big":-9007199254740993})"))};
  c.Screenshots = {0, false, false};
  c.Recording.IdleSecs = 0;
  // Cyrillic text and a curly apostrophe check that non-ASCII text round trips as UTF-8.
  c.Recording.ExcludeApps = {"Ключи", "Trousseau d\u2019accès"};
  c.Recording.ExcludeTitles = {"Private"};
  c.Recording.Paused = true;
  // A nanosecond instant. The JSON test expects it as "2024-06-01T12:00:00.123456789Z", so no
  // digit of the fraction may be lost.
  c.Recording.PausedUntil = Time::FromUnixNano(1717243200123456789);
  c.Battery = {false, 0, false};
  // In order: enabled, a remote HTTPS URL, database tracker_1, user me, an empty Password (so none
  // is written), password_env CH_PASS, interval 0 (which validation reads as 60), and allow_remote
  // true, needed because the host is not loopback.
  c.Sinks.ClickHouse = {true, "https://ch.example:8443", "tracker_1", "me", "", "CH_PASS", 0, true};
  c.Updates.Check = false;
  // Validation requires server.addr to be a loopback address with a port; localhost:8888 passes.
  c.Server.Addr = "localhost:8888";
  c.MCP.AllowChanges = true;
  c.UI.Language = "ja";
  return c;
}

// ---- loading ----

TEST(Load, NoFileGivesValidatedDefaults) {
  TempDir dir;
  // Both an empty path and a path under a folder that does not exist must load as the defaults,
  // and the defaults hold ten connectors.
  for (const std::string& path : {std::string(), dir.Join("missing/config.toml")}) {
    auto cfg = LoadWithEnv(path, kNoEnv);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(*cfg, Defaults());
    EXPECT_EQ(cfg->Connectors.size(), 10u);
  }
  // The defaults themselves must pass validation, or every load without a file would fail.
  EXPECT_TRUE(Defaults().Validate().has_value());
}

TEST(Load, FileIsLaidOverDefaults) {
  TempDir dir;
  std::string path = dir.Join("config.toml");
  // The file holds two unknown keys that loading must ignore, a window entry that sets only one
  // field, a new connector whose options mix a number, a nested table and a TOML date-time, and an
  // empty exclude_apps list.
  ASSERT_TRUE(WriteFile(path, R"(
bogus_top = 1
[connectors.window]
enabled = true
[connectors.ext]
options = { url = "http://x", port = 8080, nested = { list = [1, "a"] }, when = 2024-01-02T03:04:05Z }
[recording]
exclude_apps = []
unknown_key = "ignored"
)", 0600));
  auto cfg = LoadWithEnv(path, kNoEnv);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // The ten default connectors plus the new ext entry.
  EXPECT_EQ(cfg->Connectors.size(), 11u);
  const auto& w = cfg->Connectors.at("window");
  EXPECT_TRUE(w.Enabled);
  // The file set only enabled for window, so its interval keeps the default 60: existing entries
  // are merged field by field, not replaced.
  EXPECT_EQ(w.IntervalSecs, 60);
  for (const auto& [id, entry] : cfg->Connectors) {
    if (id == "window" || id == "ext") continue;
    EXPECT_FALSE(entry.Enabled) << id;
    EXPECT_EQ(entry.IntervalSecs, 300) << id;
  }
  // A new entry starts from zero values.
  const auto& ext = cfg->Connectors.at("ext");
  EXPECT_FALSE(ext.Enabled);
  EXPECT_EQ(ext.IntervalSecs, 0);
  // The TOML date-time option comes back as its text, since a JSON value has no date-time type.
  EXPECT_EQ(ext.Options.Get(), Json::parse(R"({"url":"http://x","port":8080,"nested":{"list":[1,"a"]},
                                              "when":"2024-01-02T03:04:05Z"})"));
  // An empty list in the file replaces the default list instead of being merged with it, while the
  // section's other fields keep their defaults.
  EXPECT_TRUE(cfg->Recording.ExcludeApps.empty());
  EXPECT_EQ(cfg->Recording.IdleSecs, 300);
  EXPECT_EQ(cfg->AI, Defaults().AI);
}

TEST(Load, Errors) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string want;  // after "parse <path>: "
  } cases[] = {
      {"[ai\nprovider = 1", "line 1"},
      {"[ai]\nprovider = 1\n", "line 2: ai.provider: want string, found integer"},
      {"[recording]\nidle_secs = 1.5\n", "line 2: recording.idle_secs: want integer, found floating-point"},
      {"[ai]\nclassify_sources = [\"a\", 2]\n", "line 2: ai.classify_sources: want string, found integer"},
      {"ai = 3\n", "line 1: ai: want table, found integer"},
      {"[connectors]\nwindow = 1\n", "line 2: connectors.window: want table, found integer"},
      {"[connectors.window]\noptions = 5\n", "line 2: connectors.window.options: want table, found integer"},
      {"[recording]\npaused_until = \"tomorrow\"\n", "line 2: recording.paused_until: want date-time, found string"},
  };
  // Each case rewrites the same path. Only the start of the message is compared, so the parser's
  // wording after the named position may vary; an unclosed table header names only its line.
  for (const auto& c : cases) {
    std::string path = dir.Join("config.toml");
    ASSERT_TRUE(WriteFile(path, c.text, 0600));
    auto cfg = LoadWithEnv(path, kNoEnv);
    ASSERT_FALSE(cfg.has_value()) << c.text;
    EXPECT_THAT(cfg.error().Message(), StartsWith("parse " + path + ": " + c.want)) << c.text;
  }
  // A read error other than a missing file.
  auto cfg = LoadWithEnv(dir.path(), kNoEnv);
  ASSERT_FALSE(cfg.has_value());
  // A folder given as the path exists but cannot be read as a file, so the error is the read one
  // with the path, not a parse error.
  EXPECT_THAT(cfg.error().Message(), StartsWith("read " + dir.path() + ": "));
  // Validation ends loading with its own text.
  ASSERT_TRUE(WriteFile(dir.Join("config.toml"), "[ai.context]\nmax_items = 51\n", 0600));
  // Validation's message has no "parse <path>:" prefix; 51 is one past the allowed 50.
  cfg = LoadWithEnv(dir.Join("config.toml"), kNoEnv);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), "ai.context.max_items = 51: want 0 to 50");
}

// What the runtime keeps to notice a hand edit: the file's own settings
// without the environment, and a stamp that tells any change of the bytes,
// also one that keeps the size and the time.
TEST(Load, FileSettingsAndTheirStamp) {
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  // A missing file reads as the defaults with a stamp whose Exists is false, and StampFile of the
  // same missing file gives an equal stamp.
  auto missing = ReadFileSettings(path);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(missing->Settings, Defaults());
  EXPECT_FALSE(missing->Stamp.Exists);
  EXPECT_EQ(*StampFile(path), missing->Stamp);

  ASSERT_TRUE(WriteFile(path, "[recording]\nidle_secs = 300\n", 0600));
  auto file = ReadFileSettings(path);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_TRUE(file->Stamp.Exists);
  EXPECT_EQ(*StampFile(path), file->Stamp);
  // Effective takes the settings by value: the 600 from the environment appears in its result,
  // while the file settings keep 300.
  auto live = Effective(file->Settings, EnvOf({{"QOR_IDLE_SECS", "600"}}));
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  EXPECT_EQ(live->Recording.IdleSecs, 600);
  EXPECT_EQ(file->Settings.Recording.IdleSecs, 300);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // "900" has the same length as "300", so the size stays. Putting back the old access and
  // modification times with utimensat keeps MTimeNs too, which leaves only the content hash to
  // show the edit.
  ASSERT_TRUE(WriteFile(path, "[recording]\nidle_secs = 900\n", 0600));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto edited = StampFile(path);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->Size, file->Stamp.Size);
  EXPECT_EQ(edited->MTimeNs, file->Stamp.MTimeNs);
  EXPECT_NE(*edited, file->Stamp);

  // A folder gives a read error other than a missing file, and it is reported with the read
  // prefix.
  EXPECT_THAT(StampFile(dir.path()).error().Message(), StartsWith("read " + dir.path() + ": "));

  // A save's stamp is of the bytes it wrote, and what the next look sees
  // while nobody else wrote there.
  auto saved = SaveStamped(path, Defaults());
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Size, static_cast<int64_t>(ReadFile(path)->size()));
  // While nothing else wrote, the stamp SaveStamped returns equals a fresh StampFile, so the next
  // look does not take the tracker's own save for a hand edit.
  EXPECT_EQ(*saved, *StampFile(path));
}

// ---- rebasing a change ----

// A change made to one reading of the settings, laid over another in which
// config.toml was edited by hand: the edit stays unless the change set the
// same setting.
TEST(Rebase, LaysTheChangeOverAnotherReading) {
  Config before = FullConfig();
  // A stored secret gives the cleared-secret case something to clear.
  before.AI.External.APIKey = "sk-1";
  using Fn = std::function<void(Config&)>;
  // stale is before's screenshots section with Dedup flipped, like a whole section the UI sends
  // back. Against before, only Dedup differs, so only Dedup counts as changed and the hand-edited
  // TTLDays survives.
  Screenshots stale = before.Screenshots;
  stale.Dedup = !stale.Dedup;
  struct Case {
    const char* name;
    Fn change;  // by the caller, on before
    Fn edit;    // by hand, in the other reading
    Fn want;    // applied to before; empty: the edit, then the change
  } cases[] = {
      {"other sections", [](Config& c) { c.Screenshots.Dedup = true; },
       [](Config& c) { c.Recording.IdleSecs = 600; }, {}},
      {"one section, other fields", [](Config& c) { c.Recording.ExcludeTitles = {"Bank"}; },
       [](Config& c) { c.Recording.IdleSecs = 600; }, {}},
      {"the same setting: the change wins", [](Config& c) { c.Recording.IdleSecs = 120; },
       [](Config& c) { c.Recording.IdleSecs = 600; }, {}},
      // The UI sends a whole section from the settings it last read.
      {"a whole section sent back with the old values", [stale](Config& c) { c.Screenshots = stale; },
       [](Config& c) { c.Screenshots.TTLDays = 90; },
       [](Config& c) {
         c.Screenshots.Dedup = !c.Screenshots.Dedup;
         c.Screenshots.TTLDays = 90;
       }},
      {"option members", [](Config& c) { c.Connectors["my.ext"].Options.Mutable()["repos"] = {"/c"}; },
       [](Config& c) { c.Connectors["my.ext"].Options.Mutable()["deep"] = 1; }, {}},
      {"a removed entry and a cleared secret",
       [](Config& c) {
         c.Connectors.erase("my.ext");
         c.AI.External.APIKey.clear();
         c.Recording.PausedUntil.reset();
       },
       [](Config& c) { c.Connectors["window"].IntervalSecs = 30; }, {}},
      {"no change keeps the other reading", [](Config&) {},
       [](Config& c) { c.AI.OCR.Languages = "eng"; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // after gets the change and onto the hand edit, and want becomes the expected result; each
    // starts as a copy of before.
    Config after = before, onto = before, want = before;
    c.change(after);
    c.edit(onto);
    if (c.want) {
      c.want(want);
    } else {
      // Applying the edit and then the change gives the expected result. The change comes last, so
      // it wins where both set the same setting, as in the idle_secs case.
      c.edit(want);
      c.change(want);
    }
    auto got = Rebase(before, after, onto);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The JSON text comparison shows a readable difference. The == comparison also covers the API
    // key, which ToJSON leaves out.
    EXPECT_EQ(ToJSONText(*got, 2), ToJSONText(want, 2));
    EXPECT_EQ(*got, want);
  }
}

// ---- validation ----

TEST(Validate, EachCheckAndItsMessage) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // "" = accepted
  };
  // Each case starts from Defaults and changes only what its name says, so any message beyond the
  // expected one points to a fault in the defaults. The cases show that interval limits apply only
  // to enabled connectors (negatives fail even when disabled), that ClickHouse checks apply only
  // when it is enabled, and that messages replace a URL's user information, query and fragment
  // with an ellipsis.
  const std::vector<Case> cases = {
      {"ui empty", [](Config& c) { c.UI.Language = ""; }, ""},
      {"ui code", [](Config& c) { c.UI.Language = "pt-BR"; }, ""},
      {"ui bad", [](Config& c) { c.UI.Language = "xx"; },
       "ui.language = \"xx\": want system or one of the supported languages"},
      {"provider empty", [](Config& c) { c.AI.Provider = ""; }, "ai.provider = \"\": want bundled, external or off"},
      {"engine path only", [](Config& c) { c.AI.Bundled.Engine = "path"; },
       "ai.bundled.engine = \"path\" requires ai.bundled.engine_path"},
      {"engine empty", [](Config& c) { c.AI.Bundled.Engine = ""; },
       "ai.bundled.engine = \"\": want auto, cpu, vulkan, metal, cuda, rocm or path"},
      {"custom model", [](Config& c) { c.AI.Bundled.Model = "custom"; c.AI.Bundled.CustomGGUF = "/a"; },
       "ai.bundled.model = \"custom\" requires custom_gguf and custom_mmproj"},
      {"negative bundled", [](Config& c) { c.AI.Bundled.IdleUnloadSecs = -1; c.AI.Bundled.CtxSize = -1; },
       "ai.bundled: idle_unload_secs, image_max_tokens and ctx_size must not be negative"},
      {"window secs", [](Config& c) { c.AI.Context.WindowSecs = -1; }, "ai.context.window_secs = -1: want 0 to 86400"},
      {"window secs max", [](Config& c) { c.AI.Context.WindowSecs = 86400; }, ""},
      {"max items", [](Config& c) { c.AI.Context.MaxItems = 51; }, "ai.context.max_items = 51: want 0 to 50"},
      {"ocr engine", [](Config& c) { c.AI.OCR.Engine = "Tesseract"; },
       "ai.ocr.engine = \"Tesseract\": want auto, tesseract or system"},
      {"ocr languages ok", [](Config& c) { c.AI.OCR.Languages = "eng+chi_sim+rus"; }, ""},
      {"ocr languages", [](Config& c) { c.AI.OCR.Languages = "eng+"; },
       "ai.ocr.languages = \"eng+\": want Tesseract language codes joined with +, like eng+rus"},
      {"ocr max chars", [](Config& c) { c.AI.OCR.MaxChars = 20001; }, "ai.ocr.max_chars = 20001: want 0 to 20000"},
      {"structured", [](Config& c) { c.AI.External.Structured = "xml"; },
       "ai.external.structured = \"xml\": want json_schema, json_object or prompt"},
      {"timeout", [](Config& c) { c.AI.External.TimeoutSecs = -1; }, "ai.external.timeout_secs must not be negative"},
      {"external nothing", [](Config& c) { c.AI.Provider = "external"; c.AI.External.BaseURL = ""; },
       "ai.external.base_url is required when provider = \"external\""},
      {"external no model", [](Config& c) { c.AI.Provider = "external"; },
       "ai.external.model is required when provider = \"external\""},
      {"external bad url", [](Config& c) { c.AI.Provider = "external"; c.AI.External.Model = "m"; c.AI.External.BaseURL = "127.0.0.1:11434/v1"; },
       "ai.external.base_url = \"127.0.0.1:11434/v1\" is not a valid http(s) URL"},
      {"external ftp", [](Config& c) { c.AI.Provider = "external"; c.AI.External.Model = "m"; c.AI.External.BaseURL = "ftp://127.0.0.1/"; },
       "ai.external.base_url = \"ftp://127.0.0.1/\" is not a valid http(s) URL"},
      {"external remote", [](Config& c) { c.AI.Provider = "external"; c.AI.External.Model = "m"; c.AI.External.BaseURL = "HTTP://192.168.1.5:11434/v1"; },
       "ai.external.base_url points to \"192.168.1.5\", which is not this machine: screenshots would leave it. "
       "Set ai.external.allow_remote = true to confirm"},
      {"external remote allowed", [](Config& c) { c.AI.Provider = "external"; c.AI.External.Model = "m"; c.AI.External.BaseURL = "https://gpu.lan/v1"; c.AI.External.AllowRemote = true; }, ""},
      {"external ipv6 loopback", [](Config& c) { c.AI.Provider = "external"; c.AI.External.Model = "m"; c.AI.External.BaseURL = "http://user@[::1]:9/v1"; }, ""},
      {"external url ignored when bundled", [](Config& c) { c.AI.External.BaseURL = "nonsense"; }, ""},
      {"connector disabled 3", [](Config& c) { c.Connectors["git"].IntervalSecs = 3; }, ""},
      {"connector enabled 0", [](Config& c) { c.Connectors["git"] = {true, 0, {}}; }, ""},
      {"connector enabled 4", [](Config& c) { c.Connectors["git"] = {true, 4, {}}; },
       "connectors.git.interval_secs = 4: must be at least 5 when enabled (0 means the connector's default)"},
      {"connector negative", [](Config& c) { c.Connectors["git"].IntervalSecs = -1; },
       "connectors.git.interval_secs = -1: must be at least 5 when enabled (0 means the connector's default)"},
      {"connector id in capitals", [](Config& c) { c.Connectors["GIT"] = {true, 60, {}}; },
       "connectors.GIT: connector id \"GIT\" is not valid: want [a-z0-9][a-z0-9._-]{0,63}"},
      {"connector id of an external connector", [](Config& c) { c.Connectors["my-tool.v2"] = {true, 60, {}}; }, ""},
      {"ttl", [](Config& c) { c.Screenshots.TTLDays = -2; }, "screenshots.ttl_days = -2: must be 0 (keep forever) or more"},
      {"idle 0", [](Config& c) { c.Recording.IdleSecs = 0; }, ""},
      {"idle 30", [](Config& c) { c.Recording.IdleSecs = 30; }, ""},
      {"idle 1", [](Config& c) { c.Recording.IdleSecs = 1; }, "recording.idle_secs = 1: must be 0 (off) or at least 30"},
      {"idle 29", [](Config& c) { c.Recording.IdleSecs = 29; }, "recording.idle_secs = 29: must be 0 (off) or at least 30"},
      {"blank entries", [](Config& c) { c.Recording.ExcludeApps.push_back(" \t"); c.Recording.ExcludeTitles = {""}; },
       "recording: exclude_apps and exclude_titles must not contain empty entries"},
      {"battery 0", [](Config& c) { c.Battery.WindowIntervalSecs = 0; }, ""},
      {"battery 15", [](Config& c) { c.Battery.WindowIntervalSecs = 15; }, ""},
      {"battery 3600", [](Config& c) { c.Battery.WindowIntervalSecs = 3600; }, ""},
      {"battery 14", [](Config& c) { c.Battery.WindowIntervalSecs = 14; },
       "battery.window_interval_secs = 14: must be 0 (the usual interval) or 15 to 3600"},
      {"battery 3601", [](Config& c) { c.Battery.WindowIntervalSecs = 3601; },
       "battery.window_interval_secs = 3601: must be 0 (the usual interval) or 15 to 3600"},
      {"clickhouse off ignores faults", [](Config& c) { auto& ch = c.Sinks.ClickHouse; ch.URL = "x"; ch.Database = "1"; ch.IntervalSecs = -5; }, ""},
      {"clickhouse intervals", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.IntervalSecs = 86400; }, ""},
      {"clickhouse interval 9", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.IntervalSecs = 9; },
       "sinks.clickhouse.interval_secs = 9: want 10 to 86400 (0 means 60)"},
      {"clickhouse interval -5", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.IntervalSecs = -5; },
       "sinks.clickhouse.interval_secs = -5: want 10 to 86400 (0 means 60)"},
      {"clickhouse url", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://:8123"; },
       "sinks.clickhouse.url = \"http://:8123\" is not a valid http(s) URL"},
      {"clickhouse url with secrets", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://u:pw@:8123/?password=pw"; },
       "sinks.clickhouse.url = \"http://…@:8123/?…\" is not a valid http(s) URL"},
      {"clickhouse remote", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://10.0.0.1:8123"; },
       "sinks.clickhouse.url points to \"10.0.0.1\", which is not this machine: titles and AI answers would leave it. "
       "Set sinks.clickhouse.allow_remote = true to confirm"},
      {"clickhouse ipv6 loopback", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://[::1]:8123/ch"; }, ""},
      {"clickhouse unclosed bracket", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://[::1:8123"; },
       "sinks.clickhouse.url = \"http://[::1:8123\" is not a valid http(s) URL"},
      {"clickhouse bad port", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://127.0.0.1:81x"; },
       "sinks.clickhouse.url = \"http://127.0.0.1:81x\" is not a valid http(s) URL"},
      {"clickhouse blank in host", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://local host"; },
       "sinks.clickhouse.url = \"http://local host\" is not a valid http(s) URL"},
      {"clickhouse control in fragment", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://127.0.0.1/#\x01"; },
       "sinks.clickhouse.url = \"http://127.0.0.1/#…\" is not a valid http(s) URL"},
      // A bad escape or user information does not parse; the host named is decoded.
      {"clickhouse bad escape", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://127.0.0.1/%zz"; },
       "sinks.clickhouse.url = \"http://127.0.0.1/%zz\" is not a valid http(s) URL"},
      {"clickhouse bad user", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "http://a b@127.0.0.1/"; },
       "sinks.clickhouse.url = \"http://…@127.0.0.1/\" is not a valid http(s) URL"},
      {"clickhouse escaped remote", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.URL = "https://b%C3%BCcher.de"; },
       "sinks.clickhouse.url points to \"b\xc3\xbc" "cher.de\", which is not this machine: titles and AI answers would leave it. "
       "Set sinks.clickhouse.allow_remote = true to confirm"},
      {"clickhouse database", [](Config& c) { c.Sinks.ClickHouse.Enabled = true; c.Sinks.ClickHouse.Database = "9db"; },
       "sinks.clickhouse.database = \"9db\": want letters, digits and _"},
      {"addr localhost", [](Config& c) { c.Server.Addr = "localhost:7777"; }, ""},
      {"addr ipv6", [](Config& c) { c.Server.Addr = "[::1]:7777"; }, ""},
      {"addr any", [](Config& c) { c.Server.Addr = "0.0.0.0:7777"; },
       "server.addr = \"0.0.0.0:7777\": only loopback addresses are allowed"},
      {"addr no port", [](Config& c) { c.Server.Addr = "127.0.0.1"; },
       "server.addr = \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"addr colons", [](Config& c) { c.Server.Addr = "::1:7777"; },
       "server.addr = \"::1:7777\": address ::1:7777: too many colons in address"},
  };
  for (const auto& c : cases) {
    Config cfg = Defaults();
    c.change(cfg);
    Status st = cfg.Validate();
    // An empty want means the change must validate; on failure the refusal text is printed to show
    // why.
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

// The written-out name checks agree with the patterns they stand for, on
// every short text over the letters that matter and on the edges of their
// lengths.
TEST(Validate, WrittenOutPatternsAgreeWithTheirRegularExpressions) {
  // The same patterns as regular expressions, the reference that the hand-written checks must
  // match on every text.
  const RE2 database("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
  const RE2 ocr(R"(^([a-z]{3}(_[a-z]+)*(\+[a-z]{3}(_[a-z]+)*)*)?$)");
  ASSERT_TRUE(database.ok() && ocr.ok());
  std::vector<std::string> texts = {"", "eng", "eng+rus", "chi_sim", "chi_sim_vert+eng", "eng+", "+eng",
                                    "en", "eng_", "eng__x", "ENG", "eng+ru", "_db", "9db", "qor",
                                    "q-r", std::string(64, 'a'), std::string(65, 'a'), "a" + std::string(63, '9')};
  // Every text of up to five characters over an alphabet that reaches each
  // branch of both patterns.
  const std::string alphabet = "aZ_9+";
  // Breadth first: each round appends every alphabet letter to every text of the last round, so
  // five rounds give 5 + 25 + 125 + 625 + 3125 = 3905 texts.
  std::vector<std::string> level = {""};
  for (int len = 1; len <= 5; ++len) {
    std::vector<std::string> next;
    for (const std::string& t : level) {
      for (char c : alphabet) next.push_back(t + c);
    }
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  // Lower-case runs long enough to make codes.
  for (const char* t : {"abc_de+fgh", "abc_d_e", "abcd", "abc+abc_", "abc_+abc", "abc+def+ghi_jk"}) texts.push_back(t);
  for (const std::string& t : texts) {
    EXPECT_EQ(internal::ValidDatabaseName(t), RE2::FullMatch(t, database)) << '"' << t << '"';
    EXPECT_EQ(internal::ValidOCRLanguages(t), RE2::FullMatch(t, ocr)) << '"' << t << '"';
  }
}

TEST(Validate, ReportsEveryFaultInTableOrder) {
  Config cfg = Defaults();
  // One fault each in the ui, ai, recording and server sections and in two connectors. zeta is
  // enabled with 2; alpha is disabled with -3, which is refused even though disabled because it is
  // negative.
  cfg.Server.Addr = "0.0.0.0:1";
  cfg.Connectors["zeta"] = {true, 2, {}};
  cfg.Connectors["alpha"] = {false, -3, {}};
  cfg.Recording.IdleSecs = 5;
  cfg.AI.Context.MaxItems = -1;
  cfg.UI.Language = "klingon";
  cfg.AI.Bundled.Engine = "path";
  Status st = cfg.Validate();
  ASSERT_FALSE(st.has_value());
  // The faults come out in the order ui, ai, connectors, recording, server, one a line, not in the
  // order they were set. alpha comes before zeta by the map's key order, not by insertion.
  EXPECT_EQ(st.error().Message(),
            "ui.language = \"klingon\": want system or one of the supported languages\n"
            "ai.bundled.engine = \"path\" requires ai.bundled.engine_path\n"
            "ai.context.max_items = -1: want 0 to 50\n"
            "connectors.alpha.interval_secs = -3: must be at least 5 when enabled (0 means the connector's default)\n"
            "connectors.zeta.interval_secs = 2: must be at least 5 when enabled (0 means the connector's default)\n"
            "recording.idle_secs = 5: must be 0 (off) or at least 30\n"
            "server.addr = \"0.0.0.0:1\": only loopback addresses are allowed");
}

TEST(IsLoopbackHost, Table) {
  // Loopback takes localhost names, 127.x.x.x, ::1 and IPv4-mapped 127.0.0.1. It refuses "::", the
  // hex form 0x7f, a name that only contains localhost, and any bracket that is not one matched
  // pair.
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},       {"LOCALHOST", true},     {"app.localhost", true}, {"[::1]", true},
      {"::1", true},             {"127.8.9.10", true},    {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},       {"localhost.example.com", false}, {"", false},  {"[]", false},
      {"::", false},             {"::ffff:10.0.0.1", false}, {"0x7f.0.0.1", false}, {"mylocalhost", false},
      // Brackets count only as a matched pair around the address.
      {"[::1", false},           {"[[::1]]", false},      {"::1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

TEST(Recording, PausedAt) {
  // A value-initialised Recording is not paused.
  Recording r;
  Time end = *Time::FromUnixMilli(1'700'000'000'000);
  EXPECT_FALSE(r.PausedAt(end));
  r.Paused = true;
  EXPECT_TRUE(r.PausedAt(end));
  // Paused with no end stays paused however late the time.
  EXPECT_TRUE(r.PausedAt(*Time::FromUnixMilli(4'000'000'000'000)));
  r.PausedUntil = end;
  // The end is exclusive: paused one nanosecond before it, not at it or after it.
  EXPECT_TRUE(r.PausedAt(end.Add(-1ns)));
  EXPECT_FALSE(r.PausedAt(end));
  EXPECT_FALSE(r.PausedAt(end.Add(1ms)));
}

TEST(Clone, IsDeep) {
  Config src = FullConfig();
  const Config before = src;
  Config copy = src.Clone();
  // Each change reaches into the copy: nested JSON in the options and the extra body, a list, a
  // map entry and the time inside an optional. A shallow copy of any of them would change src too.
  copy.Connectors["my.ext"].Options.Mutable()["deep"]["n"][2]["x"] = false;
  copy.Connectors["my.ext"].Options.Mutable()["repos"].push_back("/c");
  copy.AI.External.ExtraBody.Mutable()["top_k"] = 1;
  copy.Recording.ExcludeApps.push_back("x");
  copy.Connectors["window"].Enabled = false;
  *copy.Recording.PausedUntil = *Time::FromUnixMilli(1);
  // src must still equal the copy taken before Clone, and the changed copy must differ from it.
  EXPECT_EQ(src, before);
  EXPECT_NE(copy, before);
}

// ---- saving ----

TEST(Save, RoundTripsEveryField) {
  TempDir dir;
  // Neither folder exists yet, so Save must create both, each with mode 0700.
  std::string path = dir.Join("a/b/config.toml");
  const Config cfg = FullConfig();
  ASSERT_TRUE(cfg.Validate().has_value()) << cfg.Validate().error().Message();
  ASSERT_TRUE(Save(path, cfg).has_value());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0700u);
  // Only config.toml is left: the file written first for the atomic replace has been renamed, not
  // left behind.
  EXPECT_THAT(dir.Entries("a/b"), ElementsAre("config.toml"));
  auto back = LoadWithEnv(path, kNoEnv);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(back->Recording.PausedUntil->UnixNano(), 1717243200123456789);
  // Empty secrets and absent values are left out of the file.
  auto text = ReadFile(path);
  ASSERT_TRUE(text.has_value());
  // FullConfig's API key and ClickHouse password are empty, so neither key is written, while
  // password_env holds a name and is written.
  EXPECT_EQ(text->find("api_key ="), std::string::npos) << *text;
  EXPECT_EQ(text->find("password ="), std::string::npos) << *text;
  EXPECT_NE(text->find("password_env"), std::string::npos) << *text;

  // Defaults round trip too, with the defaults written out in full.
  ASSERT_TRUE(Save(path, Defaults()).has_value());
  back = LoadWithEnv(path, kNoEnv);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Defaults());
  // The default exclude list holds this name, and the file holds it as plain UTF-8 text.
  EXPECT_THAT(*ReadFile(path), HasSubstr("Trousseau d’accès"));
}

// Option keys and connector ids are the user's text: every one that is not a
// bare TOML key must come back from the file as it went in, at any depth.
// Connector ids are held to the identifier pattern, which still lets a full
// stop in.
TEST(Save, RoundTripsKeysThatNeedQuoting) {
  // Quotes, backslashes, control characters, non-ASCII text, the empty key and TOML punctuation
  // all need a quoted key, or a bare one would be misread as a dotted key, a header or a comment.
  // The last few are valid bare keys, which check the choice between bare and quoted.
  const std::vector<std::string> keys = {
      "it's", "say \"hi\"", "back\\slash", "tab\there", "line\nbreak", "cr\rlf", "\x01\x1f\x7f", "é",
      "ключ", "鍵", "", "a.b", "a b", "[x]", "#c", "k=v", "'", "\"", "-", "_", "0"};
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  Config cfg = Defaults();
  Json options = Json::object();
  // Each key goes in three places: as a key with itself as the value, two tables deep, and in a
  // list of one-member tables.
  for (const auto& k : keys) {
    options[k] = k;                         // as a key and as a text
    options["nested"][k]["deeper"][k] = 1;  // inside tables
    options["list"].push_back(Json{{k, k}});
  }
  // Written bare, "a.b" would read back as table a with key b. "0" is all digits, and "x-y.z_1"
  // mixes the characters the id pattern allows.
  for (const char* id : {"a.b", "0", "x-y.z_1"}) cfg.Connectors[id].IntervalSecs = 7;
  cfg.Connectors["myext"] = {false, 0, AnyTable::Of(options)};
  cfg.Connectors["a.b"].Options = AnyTable::Of(Json{{"it's", "x"}});
  cfg.AI.External.ExtraBody = AnyTable::Of(options);
  ASSERT_TRUE(Save(path, cfg).has_value()) << ErrText(Save(path, cfg)) << "\n" << *ReadFile(path);
  auto back = LoadWithEnv(path, kNoEnv);
  ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << *ReadFile(path);
  EXPECT_EQ(*back, cfg);
}

// Numbers come back as the same value and type: floats stay floats, the
// shortest exact text is written, and TOML's inf and nan survive.
TEST(Save, RoundTripsNumbersExactly) {
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  // -0.0 checks the sign and 1.0 that an integral float stays a float. 5e-324 is the smallest
  // subnormal, and 123456789012345678.0 is a float above 2^53 that must not turn into an integer.
  const std::vector<double> floats = {0.1, 1.0, -0.0, 2.5, 1e300, -1.7976931348623157e308, 5e-324, 1e-7,
                                      123456789012345678.0};
  Json options = Json::object();
  for (size_t i = 0; i < floats.size(); ++i) options["f" + std::to_string(i)] = floats[i];
  options["min"] = INT64_MIN;
  options["max"] = INT64_MAX;
  options["inf"] = std::numeric_limits<double>::infinity();
  options["nan"] = std::numeric_limits<double>::quiet_NaN();
  Config cfg = Defaults();
  cfg.Connectors["x"].Options = AnyTable::Of(options);
  ASSERT_TRUE(Save(path, cfg).has_value()) << ErrText(Save(path, cfg));
  auto back = LoadWithEnv(path, kNoEnv);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  const Json& got = back->Connectors.at("x").Options.Get();
  for (size_t i = 0; i < floats.size(); ++i) {
    const Json& v = got.at("f" + std::to_string(i));
    ASSERT_TRUE(v.is_number_float()) << v;
    // Bit patterns are compared because == treats -0.0 and 0.0 as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(v.get<double>()), std::bit_cast<uint64_t>(floats[i])) << floats[i];
  }
  EXPECT_EQ(got.at("min"), INT64_MIN);
  EXPECT_EQ(got.at("max"), INT64_MAX);
  // inf and nan are checked only by kind, since NaN never equals itself.
  EXPECT_TRUE(std::isinf(got.at("inf").get<double>()));
  EXPECT_TRUE(std::isnan(got.at("nan").get<double>()));
  // A record holding NaN still saves again: it reads back as itself.
  EXPECT_TRUE(Save(path, *back).has_value());
}

// Save reads its own text back before anything is renamed: a value the
// reader cannot take (arrays nested deeper than it allows) is refused and the
// file on disk stays as it was.
TEST(Save, TextThatWouldNotReadBackIsRefused) {
  TempDir dir;
  const std::string path = dir.Join("config.toml");
  ASSERT_TRUE(Save(path, Defaults()).has_value());
  const std::string before = *ReadFile(path);
  Json deep = 1;
  // Wraps 1 in 300 arrays, deeper than the reader accepts, though the encoder can write it.
  for (int i = 0; i < 300; ++i) deep = Json::array({deep});
  Config cfg = Defaults();
  cfg.Connectors["x"].Options = AnyTable::Of(Json{{"deep", deep}});
  Status st = Save(path, cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("encode config: the text written would not read back: "));
  // The file keeps its earlier bytes, and no temporary file is left in the folder.
  EXPECT_EQ(*ReadFile(path), before);
  EXPECT_THAT(dir.Entries(), ElementsAre("config.toml"));
}

TEST(Save, RefusedConfigLeavesFileUntouched) {
  TempDir dir;
  std::string path = dir.Join("config.toml");
  const std::string original = "# hand-written\n[ui]\nlanguage = \"de\"\n";
  // The 0644 mode differs from the 0600 a save sets, so the mode check at the end shows that no
  // save replaced the file.
  ASSERT_TRUE(WriteFile(path, original, 0644));
  Config bad = Defaults();
  // 3 is under the 30 seconds validation asks for; the refusal comes before anything is encoded or
  // written.
  bad.Recording.IdleSecs = 3;
  Status st = Save(path, bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "recording.idle_secs = 3: must be 0 (off) or at least 30");

  // A value TOML cannot hold fails the encoding, also before any write.
  Config unencodable = Defaults();
  // A TOML list cannot hold null, so encoding fails and names the dotted path of the list.
  unencodable.Connectors["x"].Options = AnyTable::Of(Json::parse(R"({"list":[1,null]})"));
  st = Save(path, unencodable);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "encode config: connectors.x.options.list: a list holding null cannot be written");
  Config bad_text = Defaults();
  // The byte 0xff never appears in valid UTF-8.
  bad_text.AI.OutputLanguage = "a\xff";
  st = Save(path, bad_text);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "encode config: ai.output_language: text is not valid UTF-8");

  // After three refused saves, the hand-written text, its mode and the folder's single entry are
  // all unchanged.
  EXPECT_EQ(*ReadFile(path), original);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_THAT(dir.Entries(), ElementsAre("config.toml"));
}

TEST(Save, NullOptionMembersAreLeftOut) {
  TempDir dir;
  Config cfg = Defaults();
  // Unlike a null inside a list, a null option member is dropped on save, so only keep comes back.
  cfg.Connectors["x"].Options = AnyTable::Of(Json::parse(R"({"keep":1,"drop":null})"));
  ASSERT_TRUE(Save(dir.Join("config.toml"), cfg).has_value());
  auto back = LoadWithEnv(dir.Join("config.toml"), kNoEnv);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Connectors.at("x").Options.Get(), Json::parse(R"({"keep":1})"));
}

// ---- environment ----

TEST(Env, OverridesAndParsing) {
  // Each load has no file, only the variables given.
  auto load = [](std::map<std::string, std::string> vars) { return LoadWithEnv("", EnvOf(std::move(vars))); };

  // An empty QOR_IDLE_SECS leaves the default 300. Booleans accept TRUE and f. The source list is
  // split on commas, blanks are trimmed and empty items dropped, and "+7" is a valid integer.
  auto cfg = load({{"QOR_IDLE_SECS", ""},
                   {"QOR_OCR", "TRUE"},
                   {"QOR_SCREENSHOTS_ENCRYPT", "f"},
                   {"QOR_AI_CLASSIFY_SOURCES", " window , git ,,"},
                   {"QOR_SCREENSHOTS_TTL_DAYS", "+7"},
                   {"QOR_WINDOW_INTERVAL_SECS", "30"},
                   {"QOR_WINDOW_ENABLED", "1"},
                   {"QOR_AI_LANGUAGE", " fr "},
                   {"QOR_CLICKHOUSE_USER", "bob"},
                   {"QOR_UI_LANGUAGE", "ko"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Recording.IdleSecs, 300);
  EXPECT_TRUE(cfg->AI.OCR.Enabled);
  EXPECT_FALSE(cfg->Screenshots.Encrypt);
  EXPECT_THAT(cfg->AI.ClassifySources, ElementsAre("window", "git"));
  EXPECT_EQ(cfg->Screenshots.TTLDays, 7);
  EXPECT_EQ(cfg->Connectors.at("window").IntervalSecs, 30);
  EXPECT_TRUE(cfg->Connectors.at("window").Enabled);
  // QOR_AI_LANGUAGE is taken as given, spaces included.
  EXPECT_EQ(cfg->AI.OutputLanguage, " fr ");
  EXPECT_EQ(cfg->Sinks.ClickHouse.User, "bob");
  EXPECT_EQ(cfg->UI.Language, "ko");

  // A value of only blanks and commas gives an empty list, not one empty item.
  cfg = load({{"QOR_AI_CLASSIFY_SOURCES", " , ,"}});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->AI.ClassifySources.empty());

  // A parse error carries the variable's name and value, and integers refuse a leading space or a
  // value beyond int64. A value that parses but fails validation gets validation's message. With
  // two bad variables, only the QOR_OCR error is reported. QOR_SERVER_ADDR keeps its spaces and so
  // is not loopback.
  struct Bad {
    std::map<std::string, std::string> vars;
    std::string want;
  } bad[] = {
      {{{"QOR_IDLE_SECS", "10s"}}, "env QOR_IDLE_SECS: invalid integer \"10s\""},
      {{{"QOR_IDLE_SECS", " 300"}}, "env QOR_IDLE_SECS: invalid integer \" 300\""},
      {{{"QOR_IDLE_SECS", "99999999999999999999"}}, "env QOR_IDLE_SECS: integer \"99999999999999999999\" is out of range"},
      {{{"QOR_IDLE_SECS", "10"}}, "recording.idle_secs = 10: must be 0 (off) or at least 30"},
      {{{"QOR_OCR", "yes"}, {"QOR_IDLE_SECS", "x"}}, "env QOR_OCR: invalid boolean \"yes\""},
      {{{"QOR_SERVER_ADDR", " 127.0.0.1:7777 "}}, "server.addr = \" 127.0.0.1:7777 \": only loopback addresses are allowed"},
      {{{"QOR_WINDOW_ENABLED", "on"}}, "env QOR_WINDOW_ENABLED: invalid boolean \"on\""},
      {{{"QOR_WINDOW_INTERVAL_SECS", "3"}, {"QOR_WINDOW_ENABLED", "true"}},
       "connectors.window.interval_secs = 3: must be at least 5 when enabled (0 means the connector's default)"},
      {{{"QOR_AI_PROVIDER", "cloud"}, {"QOR_UI_LANGUAGE", "xx"}},
       "ui.language = \"xx\": want system or one of the supported languages\n"
       "ai.provider = \"cloud\": want bundled, external or off"},
  };
  for (const auto& b : bad) {
    auto r = load(b.vars);
    ASSERT_FALSE(r.has_value()) << b.want;
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

TEST(Env, BooleanSpellings) {
  // Only these six spellings each way are accepted; mixed case such as tRUE is refused.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto cfg = LoadWithEnv("", EnvOf({{"QOR_MCP_ALLOW_CHANGES", t}}));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_TRUE(cfg->MCP.AllowChanges) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto cfg = LoadWithEnv("", EnvOf({{"QOR_UPDATES_CHECK", f}}));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_FALSE(cfg->Updates.Check) << f;
  }
  EXPECT_FALSE(LoadWithEnv("", EnvOf({{"QOR_UPDATES_CHECK", "tRUE"}})).has_value());
}

TEST(Env, WindowVariablesKeepOptionsAndNeedTheEntry) {
  Config cfg = Defaults();
  // The window variables change only the fields they name, and options set earlier stay.
  cfg.Connectors["window"].Options = AnyTable::Of(Json::parse(R"({"a":1})"));
  ASSERT_TRUE(internal::ApplyEnv(cfg, EnvOf({{"QOR_WINDOW_INTERVAL_SECS", "30"}})).has_value());
  EXPECT_EQ(cfg.Connectors["window"].IntervalSecs, 30);
  EXPECT_EQ(cfg.Connectors["window"].Options.Get(), Json::parse(R"({"a":1})"));

  Config none = Defaults();
  // Without a window entry the window variables are skipped entirely: even "bad" gives no error,
  // and the record stays unchanged.
  none.Connectors.erase("window");
  const Config before = none;
  ASSERT_TRUE(internal::ApplyEnv(none, EnvOf({{"QOR_WINDOW_INTERVAL_SECS", "bad"}, {"QOR_WINDOW_ENABLED", "1"}}))
                  .has_value());
  EXPECT_EQ(none, before);
}

// Every variable reaches its setting: a walk that skipped or misnamed one
// would leave the default in place.
TEST(Env, EveryVariableReachesItsSetting) {
  // One variable per setting the environment reaches. QOR_AI_MODEL sets the bundled model and
  // QOR_BATTERY_MODE sets battery.enabled. QOR_WINDOW_INTERVAL_SECS 9 passes because it is at
  // least 5 with the connector enabled.
  std::map<std::string, std::string> vars = {
      {"QOR_AI_PROVIDER", "off"},          {"QOR_AI_LANGUAGE", "es"},
      {"QOR_AI_CLASSIFY_SOURCES", "git"},  {"QOR_AI_MODEL", "m1"},
      {"QOR_AI_ENGINE", "path"},           {"QOR_ENGINE_PATH", "/e"},
      {"QOR_AI_BASE_URL", "http://localhost:1/v1"}, {"QOR_AI_EXTERNAL_MODEL", "m2"},
      {"QOR_AI_ALLOW_REMOTE", "1"},        {"QOR_OCR", "1"},
      {"QOR_SCREENSHOTS_TTL_DAYS", "5"},   {"QOR_SCREENSHOTS_ENCRYPT", "0"},
      {"QOR_IDLE_SECS", "60"},             {"QOR_BATTERY_MODE", "0"},
      {"QOR_CLICKHOUSE_ENABLED", "1"},     {"QOR_CLICKHOUSE_URL", "http://localhost:2"},
      {"QOR_CLICKHOUSE_USER", "u"},        {"QOR_CLICKHOUSE_ALLOW_REMOTE", "1"},
      {"QOR_UPDATES_CHECK", "0"},          {"QOR_SERVER_ADDR", "localhost:3"},
      {"QOR_MCP_ALLOW_CHANGES", "1"},      {"QOR_UI_LANGUAGE", "ru"},
      {"QOR_WINDOW_ENABLED", "1"},         {"QOR_WINDOW_INTERVAL_SECS", "9"},
  };
  // A name repeated in the initializer would collapse into one entry; the count catches that.
  ASSERT_EQ(vars.size(), 24u);
  auto cfg = LoadWithEnv("", EnvOf(vars));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  // want is Defaults with only the named settings changed, so a variable that reached the wrong
  // setting shows in the comparison.
  Config want = Defaults();
  want.AI.Provider = "off";
  want.AI.OutputLanguage = "es";
  want.AI.ClassifySources = {"git"};
  want.AI.Bundled.Model = "m1";
  want.AI.Bundled.Engine = "path";
  want.AI.Bundled.EnginePath = "/e";
  want.AI.External.BaseURL = "http://localhost:1/v1";
  want.AI.External.Model = "m2";
  want.AI.External.AllowRemote = true;
  want.AI.OCR.Enabled = true;
  want.Screenshots.TTLDays = 5;
  want.Screenshots.Encrypt = false;
  want.Recording.IdleSecs = 60;
  want.Battery.Enabled = false;
  want.Sinks.ClickHouse.Enabled = true;
  want.Sinks.ClickHouse.URL = "http://localhost:2";
  want.Sinks.ClickHouse.User = "u";
  want.Sinks.ClickHouse.AllowRemote = true;
  want.Updates.Check = false;
  want.Server.Addr = "localhost:3";
  want.MCP.AllowChanges = true;
  want.UI.Language = "ru";
  want.Connectors["window"].Enabled = true;
  want.Connectors["window"].IntervalSecs = 9;
  EXPECT_EQ(*cfg, want);
}

// ---- JSON ----

TEST(Json, EncodesInFieldOrderAndRoundTrips) {
  const Config cfg = FullConfig();
  // ToJSON keeps the record's field order, which is why the result is an ordered_json.
  OrderedJson j = ToJSON(cfg);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("ai", "connectors", "screenshots", "recording", "battery", "sinks", "updates",
                                "server", "mcp", "ui"));
  // The ClickHouse section leaves password out but keeps password_env.
  std::vector<std::string> ch_keys;
  for (const auto& [k, v] : j["sinks"]["clickhouse"].items()) ch_keys.push_back(k);
  EXPECT_THAT(ch_keys, ElementsAre("enabled", "url", "database", "user", "password_env", "interval_secs",
                                   "allow_remote"));
  // The full nanosecond fraction is written.
  EXPECT_EQ(j["recording"]["paused_until"], "2024-06-01T12:00:00.123456789Z");
  EXPECT_FALSE(j["ai"]["external"].contains("api_key"));
  // A connector with absent options has no options key, while its default interval is still
  // written.
  EXPECT_FALSE(j["connectors"]["git"].contains("options"));
  EXPECT_EQ(j["connectors"]["git"]["interval_secs"], 300);

  Config back = Defaults();
  // Decoding the text over Defaults gives FullConfig back, so JSON reaches every member FullConfig
  // changes.
  ASSERT_TRUE(FromJSONText(ToJSONText(cfg), back).has_value());
  EXPECT_EQ(back, cfg);

  // Defaults: no extra body yet, written as null; empty lists as [].
  OrderedJson d = ToJSON(Defaults());
  EXPECT_TRUE(d["ai"]["external"]["extra_body"].is_null());
  EXPECT_EQ(d["ai"]["context"]["exclude_sources"], OrderedJson::array());
  // An unset paused_until has no key at all, rather than a null.
  EXPECT_FALSE(d["recording"].contains("paused_until"));
}

TEST(Json, OverlayRules) {
  Config cfg = FullConfig();
  // One body exercises several rules. git is replaced whole, and "new": null makes an entry with
  // zero values. The capitalised "External" still reaches ai.external, and extra_body members
  // merge: top_k is replaced and min_p added. Null for context and ocr.engine leaves them alone,
  // while null for exclude_titles and paused_until clears them.
  ASSERT_TRUE(FromJSONText(R"({
    "connectors": {"git": {"enabled": true}, "new": null},
    "ai": {"External": {"extra_body": {"top_k": 5, "min_p": 0.1}}, "context": null, "ocr": {"engine": null}},
    "recording": {"exclude_titles": null, "paused_until": null, "idle_secs": 45}
  })", cfg).has_value());
  const Config full = FullConfig();
  // git is replaced by an entry built from enabled alone, so its interval becomes 0 and its
  // options absent.
  EXPECT_EQ(cfg.Connectors.at("git"), (ConnectorConfig{true, 0, {}}));
  EXPECT_EQ(cfg.Connectors.at("new"), ConnectorConfig{});
  EXPECT_EQ(cfg.Connectors.at("my.ext"), full.Connectors.at("my.ext"));
  EXPECT_EQ(cfg.AI.External.ExtraBody.Get(),
            Json::parse(R"({"chat_template_kwargs":{"enable_thinking":false},"top_k":5,"min_p":0.1})"));
  EXPECT_EQ(cfg.AI.Context, full.AI.Context);
  EXPECT_EQ(cfg.AI.OCR.Engine, "tesseract");
  EXPECT_TRUE(cfg.Recording.ExcludeTitles.empty());
  EXPECT_FALSE(cfg.Recording.PausedUntil.has_value());
  EXPECT_EQ(cfg.Recording.IdleSecs, 45);
  EXPECT_EQ(cfg.Recording.ExcludeApps, full.Recording.ExcludeApps);

  // Null for extra_body makes the table absent, and null for connectors empties the map.
  ASSERT_TRUE(FromJSONText(R"({"ai": {"external": {"extra_body": null}}, "connectors": null})", cfg).has_value());
  EXPECT_TRUE(cfg.AI.External.ExtraBody.Absent());
  EXPECT_TRUE(cfg.Connectors.empty());
}

TEST(Json, StrictErrors) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"bogus": 1})", "json: unknown field \"bogus\""},
      {R"({"sinks": {"clickhouse": {"pasword": "x"}}})", "json: unknown field \"pasword\""},
      {R"({"connectors": {"x": {"options": {"any": 1}, "extra": true}}})", "json: unknown field \"extra\""},
      {R"({"ai": {"provider": 1}})", "json: cannot unmarshal number into field \"ai.provider\" of type string"},
      {R"({"recording": {"idle_secs": 1.5}})", "json: cannot unmarshal number into field \"recording.idle_secs\" of type int64"},
      {R"({"ai": {"classify_sources": "window"}})", "json: cannot unmarshal string into field \"ai.classify_sources\" of type []string"},
      {R"({"ui": []})", "json: cannot unmarshal array into field \"ui\" of type object"},
      {R"([])", "json: cannot unmarshal array into the configuration"},
  };
  // An unknown field is named alone, without its path. A wrong type names the dotted field and the
  // expected type, and a top-level array is refused as a whole.
  for (const auto& c : cases) {
    Config cfg = Defaults();
    Status st = FromJSONText(c.body, cfg);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().Message(), c.want) << c.body;
  }
  // An unreadable date-time is reported with the field's path, followed by the parser's own text.
  Config cfg = Defaults();
  Status st = FromJSONText(R"({"recording": {"paused_until": "soon"}})", cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("json: field \"recording.paused_until\": "));
}

}  // namespace
}  // namespace qor::config

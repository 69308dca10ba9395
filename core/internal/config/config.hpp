// The tracker's whole configuration: the record with its defaults, loading
// from config.toml (file, keychain secrets, environment, validation), atomic
// saving and validation that reports every problem at once.
//
// The same keys are used in TOML (config.toml) and JSON (the HTTP API).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace qor::config {

// A table of any values (a TOML table, a JSON object), such as a connector's
// options. A value type: copies are deep. It may be absent (never set),
// which reads like an empty table; absent and empty compare equal.
class AnyTable {
 public:
  AnyTable();
  AnyTable(const AnyTable& other);
  AnyTable(AnyTable&& other) noexcept;
  AnyTable& operator=(const AnyTable& other);
  AnyTable& operator=(AnyTable&& other) noexcept;
  ~AnyTable();

  // A present table holding the members of object (a JSON object; any other
  // value gives an empty table).
  static AnyTable Of(const nlohmann::json& object);

  bool Absent() const { return !value_; }
  bool Empty() const;
  // The members as a JSON object; an absent table reads as an empty one.
  const nlohmann::json& Get() const;
  // The members for changing; an absent table becomes present and empty.
  nlohmann::json& Mutable();
  // Makes the table absent.
  void Reset();

  friend bool operator==(const AnyTable& a, const AnyTable& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

struct Bundled {
  std::string Model;
  std::string CustomGGUF;
  std::string CustomMMProj;
  std::string Engine;
  std::string EnginePath;
  int64_t IdleUnloadSecs = 0;
  int64_t ImageMaxTokens = 0;
  int64_t CtxSize = 0;
  bool operator==(const Bundled&) const = default;
};

struct External {
  std::string BaseURL;
  std::string Model;
  std::string APIKeyEnv;
  std::string APIKey;  // secret
  std::string Structured;
  AnyTable ExtraBody;
  bool AllowRemote = false;
  int64_t TimeoutSecs = 0;
  bool operator==(const External&) const = default;
};

// The recent-activity context (the `ai.context` section).
struct AIContext {
  bool Enabled = false;
  int64_t WindowSecs = 0;
  int64_t MaxItems = 0;
  std::vector<std::string> ExcludeSources;
  bool operator==(const AIContext&) const = default;
};

struct OCR {
  bool Enabled = false;
  std::string Engine;
  std::string Languages;
  std::string TesseractPath;
  int64_t MaxChars = 0;
  bool operator==(const OCR&) const = default;
};

struct AI {
  std::string Provider;
  std::string OutputLanguage;
  std::vector<std::string> ClassifySources;
  config::Bundled Bundled;
  config::External External;
  config::AIContext Context;
  config::OCR OCR;
  bool operator==(const AI&) const = default;
};

struct ConnectorConfig {
  bool Enabled = false;
  int64_t IntervalSecs = 0;
  AnyTable Options;
  bool operator==(const ConnectorConfig&) const = default;
};

struct Screenshots {
  int64_t TTLDays = 0;
  bool Dedup = false;
  bool Encrypt = false;
  bool operator==(const Screenshots&) const = default;
};

struct Recording {
  int64_t IdleSecs = 0;
  std::vector<std::string> ExcludeApps;
  std::vector<std::string> ExcludeTitles;
  bool Paused = false;
  std::optional<Time> PausedUntil;

  // Whether recording is paused at t: paused and no end, or t strictly
  // before the end.
  bool PausedAt(Time t) const;
  bool operator==(const Recording&) const = default;
};

struct Battery {
  bool Enabled = false;
  int64_t WindowIntervalSecs = 0;
  bool DeferAI = false;
  bool operator==(const Battery&) const = default;
};

struct ClickHouse {
  bool Enabled = false;
  std::string URL;
  std::string Database;
  std::string User;
  std::string Password;  // secret
  std::string PasswordEnv;
  int64_t IntervalSecs = 0;
  bool AllowRemote = false;

  // The password to send: the variable named by PasswordEnv when that name
  // is set and the variable exists (even empty), else Password.
  std::string Secret() const;
  bool operator==(const ClickHouse&) const = default;
};

struct Sinks {
  config::ClickHouse ClickHouse;
  bool operator==(const Sinks&) const = default;
};

struct Updates {
  bool Check = false;
  bool operator==(const Updates&) const = default;
};

struct Server {
  std::string Addr;
  bool operator==(const Server&) const = default;
};

struct MCP {
  bool AllowChanges = false;
  bool operator==(const MCP&) const = default;
};

struct UI {
  std::string Language;
  bool operator==(const UI&) const = default;
};

// The whole configuration. A value-initialised Config is the empty record
// (zero values, no connectors); Defaults() gives the built-in settings.
struct Config {
  config::AI AI;
  std::map<std::string, ConnectorConfig> Connectors;
  config::Screenshots Screenshots;
  config::Recording Recording;
  config::Battery Battery;
  config::Sinks Sinks;
  config::Updates Updates;
  config::Server Server;
  config::MCP MCP;
  config::UI UI;

  // A deep copy; changing it never changes this record.
  Config Clone() const { return *this; }
  // Every problem at once, one a line, in a fixed order; OK when none.
  Status Validate() const;
  bool operator==(const Config&) const = default;
};

// The sixteen application names excluded from recording by default.
const std::vector<std::string>& DefaultExcludeApps();

// A new record holding every default.
Config Defaults();

// Answers a variable's value, or nothing when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment as a Lookup.
Lookup ProcessEnv();

// LoadWithEnv over the process environment.
Result<Config> Load(const std::string& path);
// Defaults, then the file at path (a missing file or an empty path keeps the
// defaults), its keychain secrets, the environment overrides, validation.
Result<Config> LoadWithEnv(const std::string& path, const Lookup& lookup);
// Validates, moves secrets into the keychain and replaces path atomically
// (mode 0600, folders 0700). The caller's record is never changed.
Status Save(const std::string& path, const Config& cfg);

// What one read of config.toml found, to tell later whether the file was
// changed (by hand, while the tracker ran): any difference counts.
struct FileStamp {
  bool Exists = false;
  int64_t Size = 0;
  int64_t MTimeNs = 0;
  uint64_t Hash = 0;  // of the content: an edit may keep size and time
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at path now; a missing file is a stamp too. A read
// error other than a missing file is "read %s: %w".
Result<FileStamp> StampFile(const std::string& path);
// Save, answering the stamp of what it wrote: the bytes and the time of the
// file before the rename, so that an edit landing just after it is a change
// to the next look, never taken for what qor wrote.
Result<FileStamp> SaveStamped(const std::string& path, const Config& cfg);

// config.toml's own settings, as one read found them: defaults, the file and
// its keychain secrets, without the environment and not validated; and the
// stamp of the bytes they came from.
struct FileSettings {
  Config Settings;
  FileStamp Stamp;
};
// The first steps of LoadWithEnv, with its errors.
Result<FileSettings> ReadFileSettings(const std::string& path);
// The last steps of LoadWithEnv: the environment overrides laid over the
// file's own settings, then validation.
Result<Config> Effective(Config file_settings, const Lookup& lookup);

// What a save finds config.toml being rewritten by another program.
inline const Error ErrBeingWritten = Error::Sentinel("config.toml is being written; try again");
// config.toml's own settings read again for a save, when the file is no
// longer what last stamps (what qor last read or wrote there); nothing when
// it still is. A file in the middle of being written is never taken: it is
// read until two reads in a row agree, a few times at most, and refused with
// ErrBeingWritten ("%s is being written; try again") when they never do, or
// when it reads empty or does not read though last had content. A missing
// file gives the defaults; other errors are ReadFileSettings'.
Result<std::optional<FileSettings>> ReadChangedSettings(const std::string& path, const FileStamp& last);

// The change from before to after, laid over onto: every setting the change
// set, added or removed takes after's value, every other keeps onto's. A
// text, number, switch or list is one setting; sections, the connector map,
// a connector's entry and a table of options are merged member by member.
// So a change made to one reading of the settings can be applied to
// another (config.toml read again after a hand edit) without undoing what
// differs there.
Result<Config> Rebase(const Config& before, const Config& after, const Config& onto);

// Whether host names this machine: "localhost", a name ending in
// ".localhost", or a loopback IPv4/IPv6 address; case ignored, brackets
// trimmed. Names are never resolved.
bool IsLoopbackHost(std::string_view host);

// JSON forms for the HTTP API, keys as in config.toml.
nlohmann::ordered_json ToJSON(const Config& cfg);
std::string ToJSONText(const Config& cfg, int indent = -1);
// Lays a JSON object over cfg strictly: keys the record lacks are refused
// (`json: unknown field "x"`); a section overlays field by field, a list
// replaces the list, a map adds or replaces the entries it names (a named
// connector entry is replaced whole); null clears a list, a map or
// recording.paused_until and leaves anything else alone. On error cfg may be
// partly changed: decode onto a copy.
Status FromJSON(const nlohmann::json& object, Config& cfg);
Status FromJSONText(std::string_view text, Config& cfg);

// Secrets (kept in the system keychain, "@keychain" in the file).

// The placeholder config.toml holds in place of a stored secret.
inline constexpr std::string_view kKeychainPlaceholder = "@keychain";
// What the API shows for a stored secret; never stored as a secret itself.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Whether a connector option key holds a secret: token, password, secret or
// api_key, or a key ending in _token, _password, _secret or _api_key, in any
// letter case.
bool IsSecretOption(std::string_view key);
// The names of the secrets of cfg that still hold "@keychain", in order.
std::vector<std::string> UnresolvedSecrets(const Config& cfg);
// The names of the secrets that the file at path holds in plain text; none
// for a missing file; a read or TOML error is returned.
Result<std::vector<std::string>> PlaintextSecrets(const std::string& path);

namespace internal {
// The name patterns validation checks, written out: `qor emit` validates
// its configuration on every run, and compiling a regular expression for
// them was a fifth of what it did.
// ^[A-Za-z_][A-Za-z0-9_]{0,63}$
bool ValidDatabaseName(std::string_view s);
// ^([a-z]{3}(_[a-z]+)*(\+[a-z]{3}(_[a-z]+)*)*)?$: Tesseract codes joined with +.
bool ValidOCRLanguages(std::string_view s);

// For tests: called with the path before every read of config.toml for its
// settings or its stamp, so that a test can put another writer's step
// between two reads. None by default; a test sets it and clears it again.
void SetReadHook(std::function<void(const std::string& path)> hook);
}  // namespace internal

}  // namespace qor::config

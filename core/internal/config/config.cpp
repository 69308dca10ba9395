#include "internal/config/config.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/config/codec.hpp"
#include "internal/config/secrets.hpp"
#include "internal/http/addr.hpp"
#include "internal/http/url.hpp"
#include "internal/i18n/i18n.hpp"
#include "internal/model/model.hpp"

namespace qor::config {

// ---- AnyTable ----

AnyTable::AnyTable() = default;
AnyTable::AnyTable(const AnyTable& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
AnyTable::AnyTable(AnyTable&& other) noexcept = default;
AnyTable& AnyTable::operator=(const AnyTable& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
AnyTable& AnyTable::operator=(AnyTable&& other) noexcept = default;
AnyTable::~AnyTable() = default;

AnyTable AnyTable::Of(const Json& object) {
  AnyTable t;
  t.value_ = std::make_unique<Json>(object.is_object() ? object : Json::object());
  return t;
}

void AnyTable::Reset() { value_.reset(); }

bool AnyTable::Empty() const { return !value_ || value_->empty(); }

const Json& AnyTable::Get() const {
  static const Json* const kEmpty = new Json(Json::object());
  return value_ ? *value_ : *kEmpty;
}

Json& AnyTable::Mutable() {
  if (!value_) value_ = std::make_unique<Json>(Json::object());
  return *value_;
}

bool operator==(const AnyTable& a, const AnyTable& b) { return a.Get() == b.Get(); }

// ---- defaults ----

const std::vector<std::string>& DefaultExcludeApps() {
  static const std::vector<std::string> kApps = {
      "KeePassXC",         "KeePass",          "1Password",         "Bitwarden",
      "Enpass",            "Keychain Access",  "Связка ключей",     "Schlüsselbund",
      "Trousseau d\u2019accès", "Trousseau d'accès", "Acceso a Llaveros", "Acesso às Chaves",
      "キーチェーンアクセス", "키체인 접근",      "钥匙串访问",        "鑰匙圈存取",
  };
  return kApps;
}

Config Defaults() {
  Config c;
  c.AI.Provider = "bundled";
  c.AI.OutputLanguage = "auto";
  c.AI.ClassifySources = {"window"};
  c.AI.Bundled.Model = "auto";
  c.AI.Bundled.Engine = "auto";
  c.AI.Bundled.IdleUnloadSecs = 300;
  c.AI.Bundled.ImageMaxTokens = 512;
  c.AI.Bundled.CtxSize = 4096;
  c.AI.External.BaseURL = "http://127.0.0.1:11434/v1";
  c.AI.External.APIKeyEnv = "QOR_AI_API_KEY";
  c.AI.External.Structured = "json_schema";
  c.AI.External.TimeoutSecs = 120;
  c.AI.Context.Enabled = true;
  c.AI.Context.WindowSecs = 900;
  c.AI.Context.MaxItems = 10;
  c.AI.OCR.Engine = "auto";
  c.AI.OCR.MaxChars = 1500;
  for (const char* id : {"window", "git", "browser", "activitywatch", "mattermost", "github", "gitlab",
                         "jira", "youtrack", "claudecode"}) {
    c.Connectors[id].IntervalSecs = std::string_view(id) == "window" ? 60 : 300;
  }
  c.Screenshots.TTLDays = 30;
  c.Screenshots.Dedup = true;
  c.Screenshots.Encrypt = true;
  c.Recording.IdleSecs = 300;
  c.Recording.ExcludeApps = DefaultExcludeApps();
  c.Battery.Enabled = true;
  c.Battery.WindowIntervalSecs = 180;
  c.Battery.DeferAI = true;
  c.Sinks.ClickHouse.URL = "http://127.0.0.1:8123";
  c.Sinks.ClickHouse.Database = "qor";
  c.Sinks.ClickHouse.IntervalSecs = 60;
  c.Updates.Check = true;
  c.Server.Addr = "127.0.0.1:7777";
  c.UI.Language = "system";
  return c;
}

bool Recording::PausedAt(Time t) const { return Paused && (!PausedUntil || t.Before(*PausedUntil)); }

// ---- hosts and URLs ----

// One rule with the HTTP layer's, so that a host the settings accept as this
// machine is the one the client treats so (a bracket must be matched).
bool IsLoopbackHost(std::string_view host) { return http::IsLoopbackHost(host); }

namespace internal {

namespace {
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Letter(char c) { return Lower(c) || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool ValidDatabaseName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !(Letter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return Letter(c) || Digit(c) || c == '_'; });
}

bool ValidOCRLanguages(std::string_view s) {
  if (s.empty()) return true;
  for (;;) {
    const size_t plus = s.find('+');
    const std::string_view code = s.substr(0, plus);
    // Three letters, then any number of "_" and one or more letters.
    if (code.size() < 3 || !Lower(code[0]) || !Lower(code[1]) || !Lower(code[2])) return false;
    for (size_t i = 3; i < code.size();) {
      if (code[i++] != '_' || i == code.size() || !Lower(code[i])) return false;
      while (i < code.size() && Lower(code[i])) ++i;
    }
    if (plus == std::string_view::npos) return true;
    s.remove_prefix(plus + 1);
  }
}

// The host of an http(s) URL without port and brackets; nothing when the
// text is not a valid http(s) URL with a host.
std::optional<std::string> HTTPURLHost(std::string_view url) {
  // Control characters make no URL here even in the fragment, which the
  // lenient reading forgives for the browsers' sake.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto u = http::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  std::string host = u->Hostname();
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace internal

// ---- validation ----

namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

bool Outside(int64_t v, int64_t lo, int64_t hi) { return v < lo || v > hi; }

bool HasBlank(const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (TrimSpace(s).empty()) return true;
  }
  return false;
}

}  // namespace

Status Config::Validate() const {
  std::vector<std::string> problems;
  auto add = [&problems](std::string s) { problems.push_back(std::move(s)); };

  if (!UI.Language.empty() && UI.Language != "system" && !i18n::Supported(UI.Language)) {
    add(fmt::format("ui.language = {}: want system or one of the supported languages", Quote(UI.Language)));
  }
  if (!OneOf(AI.Provider, {"bundled", "external", "off"})) {
    add(fmt::format("ai.provider = {}: want bundled, external or off", Quote(AI.Provider)));
  }
  const auto& b = AI.Bundled;
  if (b.Engine == "path" && b.EnginePath.empty()) {
    add("ai.bundled.engine = \"path\" requires ai.bundled.engine_path");
  }
  if (!OneOf(b.Engine, {"auto", "cpu", "vulkan", "metal", "cuda", "rocm", "path"})) {
    add(fmt::format("ai.bundled.engine = {}: want auto, cpu, vulkan, metal, cuda, rocm or path", Quote(b.Engine)));
  }
  if (b.Model == "custom" && (b.CustomGGUF.empty() || b.CustomMMProj.empty())) {
    add("ai.bundled.model = \"custom\" requires custom_gguf and custom_mmproj");
  }
  if (b.IdleUnloadSecs < 0 || b.ImageMaxTokens < 0 || b.CtxSize < 0) {
    add("ai.bundled: idle_unload_secs, image_max_tokens and ctx_size must not be negative");
  }
  if (Outside(AI.Context.WindowSecs, 0, 86400)) {
    add(fmt::format("ai.context.window_secs = {}: want 0 to 86400", AI.Context.WindowSecs));
  }
  if (Outside(AI.Context.MaxItems, 0, 50)) {
    add(fmt::format("ai.context.max_items = {}: want 0 to 50", AI.Context.MaxItems));
  }
  if (!OneOf(AI.OCR.Engine, {"auto", "tesseract", "system"})) {
    add(fmt::format("ai.ocr.engine = {}: want auto, tesseract or system", Quote(AI.OCR.Engine)));
  }
  if (!internal::ValidOCRLanguages(AI.OCR.Languages)) {
    add(fmt::format("ai.ocr.languages = {}: want Tesseract language codes joined with +, like eng+rus",
                    Quote(AI.OCR.Languages)));
  }
  if (Outside(AI.OCR.MaxChars, 0, 20000)) {
    add(fmt::format("ai.ocr.max_chars = {}: want 0 to 20000", AI.OCR.MaxChars));
  }
  const auto& x = AI.External;
  if (!OneOf(x.Structured, {"json_schema", "json_object", "prompt"})) {
    add(fmt::format("ai.external.structured = {}: want json_schema, json_object or prompt", Quote(x.Structured)));
  }
  if (x.TimeoutSecs < 0) add("ai.external.timeout_secs must not be negative");
  if (AI.Provider == "external") {
    if (x.BaseURL.empty()) {
      add("ai.external.base_url is required when provider = \"external\"");
    } else if (x.Model.empty()) {
      add("ai.external.model is required when provider = \"external\"");
    } else if (auto host = internal::HTTPURLHost(x.BaseURL); !host) {
      add(fmt::format("ai.external.base_url = {} is not a valid http(s) URL", Quote(http::ShownURL(x.BaseURL))));
    } else if (!IsLoopbackHost(*host) && !x.AllowRemote) {
      add(fmt::format("ai.external.base_url points to {}, which is not this machine: screenshots would leave "
                      "it. Set ai.external.allow_remote = true to confirm",
                      Quote(*host)));
    }
  }
  // std::map walks the ids in ascending order, so the text is stable.
  for (const auto& [id, entry] : Connectors) {
    // An entry under another id (a "GIT" for "git") would be stored and
    // never reach a connector.
    if (!model::ValidIdent(id)) {
      add(fmt::format("connectors.{}: connector id {} is not valid: want [a-z0-9][a-z0-9._-]{{0,63}}", id,
                      Quote(id)));
      continue;
    }
    if (entry.IntervalSecs < 0 || (entry.Enabled && entry.IntervalSecs >= 1 && entry.IntervalSecs <= 4)) {
      add(fmt::format("connectors.{}.interval_secs = {}: must be at least 5 when enabled (0 means the "
                      "connector's default)",
                      id, entry.IntervalSecs));
    }
  }
  if (Screenshots.TTLDays < 0) {
    add(fmt::format("screenshots.ttl_days = {}: must be 0 (keep forever) or more", Screenshots.TTLDays));
  }
  if (Recording.IdleSecs < 0 || (Recording.IdleSecs >= 1 && Recording.IdleSecs <= 29)) {
    add(fmt::format("recording.idle_secs = {}: must be 0 (off) or at least 30", Recording.IdleSecs));
  }
  if (HasBlank(Recording.ExcludeApps) || HasBlank(Recording.ExcludeTitles)) {
    add("recording: exclude_apps and exclude_titles must not contain empty entries");
  }
  const int64_t wi = Battery.WindowIntervalSecs;
  if (wi < 0 || (wi >= 1 && wi <= 14) || wi > 3600) {
    add(fmt::format("battery.window_interval_secs = {}: must be 0 (the usual interval) or 15 to 3600", wi));
  }
  const auto& ch = Sinks.ClickHouse;
  if (ch.Enabled) {
    if (auto host = internal::HTTPURLHost(ch.URL); !host) {
      add(fmt::format("sinks.clickhouse.url = {} is not a valid http(s) URL", Quote(http::ShownURL(ch.URL))));
    } else if (!IsLoopbackHost(*host) && !ch.AllowRemote) {
      add(fmt::format("sinks.clickhouse.url points to {}, which is not this machine: titles and AI answers "
                      "would leave it. Set sinks.clickhouse.allow_remote = true to confirm",
                      Quote(*host)));
    }
    if (!internal::ValidDatabaseName(ch.Database)) {
      add(fmt::format("sinks.clickhouse.database = {}: want letters, digits and _", Quote(ch.Database)));
    }
    if (ch.IntervalSecs != 0 && Outside(ch.IntervalSecs, 10, 86400)) {
      add(fmt::format("sinks.clickhouse.interval_secs = {}: want 10 to 86400 (0 means 60)", ch.IntervalSecs));
    }
  }
  if (auto hp = http::SplitHostPort(Server.Addr); !hp) {
    add(fmt::format("server.addr = {}: {}", Quote(Server.Addr), hp.error().Message()));
  } else if (!IsLoopbackHost(hp->host)) {
    add(fmt::format("server.addr = {}: only loopback addresses are allowed", Quote(Server.Addr)));
  }

  if (problems.empty()) return OK();
  return Fail(JoinStrings(problems, "\n"));
}

// ---- loading and saving ----

Lookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<Config> Load(const std::string& path) { return LoadWithEnv(path, ProcessEnv()); }

namespace internal {
namespace {
std::mutex read_hook_mu;
std::function<void(const std::string&)> read_hook;  // guarded by read_hook_mu
}  // namespace

void SetReadHook(std::function<void(const std::string& path)> hook) {
  std::lock_guard g(read_hook_mu);
  read_hook = std::move(hook);
}
}  // namespace internal

namespace {

void BeforeRead(const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard g(internal::read_hook_mu);
    hook = internal::read_hook;
  }
  if (hook) hook(path);
}

// The file's bytes (none when it does not exist) and their stamp.
struct Stamped {
  std::optional<std::string> text;
  FileStamp stamp;
  bool operator==(const Stamped&) const = default;
};

FileStamp StampOf(std::string_view text, const FileStat& st) {
  return FileStamp{.Exists = true,
                   .Size = static_cast<int64_t>(text.size()),
                   .MTimeNs = st.mtime_ns,
                   .Hash = std::hash<std::string_view>{}(text)};
}

Result<Stamped> ReadStamped(const std::string& path) {
  Stamped out;
  BeforeRead(path);
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return out;
    return Fail(Wrap(text.error(), "read {}", path));
  }
  // Read before the time is taken: an edit in between changes the time the
  // next look sees, so it is noticed either way.
  out.stamp = StampOf(*text, StatFile(path).value_or(FileStat{}));
  out.text = std::move(*text);
  return out;
}

// A file another program rewrites in place (an editor's save, a shell's
// ">": truncate, then write) is seen half written by a read in between; two
// reads in a row that agree are taken as the file it meant to write. The
// pause lets such a writer finish (they take microseconds for a file this
// size) and keeps a save that waits for one short: the UI waits on it.
constexpr int kSteadyReads = 10;
constexpr auto kSteadyPause = std::chrono::milliseconds(10);

Error BeingWritten(const std::string& path, std::string_view why = {}) {
  return Error::Wrapping(fmt::format("{} is being written; try again{}", path, why), {ErrBeingWritten});
}

Result<Stamped> ReadSteady(const std::string& path, Stamped first) {
  for (int read = 1; read < kSteadyReads; ++read) {
    std::this_thread::sleep_for(kSteadyPause);
    QOR_ASSIGN_OR_RETURN(Stamped again, ReadStamped(path));
    if (again == first) return again;
    first = std::move(again);
  }
  return Fail(BeingWritten(path));
}

Result<FileSettings> Decode(const std::string& path, Stamped file) {
  FileSettings out{Defaults(), file.stamp};
  if (!file.text) return out;
  if (auto st = internal::DecodeTOML(*file.text, out.Settings); !st) return Fail(Wrap(st.error(), "parse {}", path));
  internal::ResolveSecrets(out.Settings, path);
  return out;
}

}  // namespace

Result<FileStamp> StampFile(const std::string& path) {
  QOR_ASSIGN_OR_RETURN(Stamped s, ReadStamped(path));
  return s.stamp;
}

Result<FileSettings> ReadFileSettings(const std::string& path) {
  if (path.empty()) return FileSettings{Defaults(), {}};
  QOR_ASSIGN_OR_RETURN(Stamped s, ReadStamped(path));
  return Decode(path, std::move(s));
}

Result<std::optional<FileSettings>> ReadChangedSettings(const std::string& path, const FileStamp& last) {
  QOR_ASSIGN_OR_RETURN(Stamped now, ReadStamped(path));
  if (now.stamp == last) return std::nullopt;
  QOR_ASSIGN_OR_RETURN(now, ReadSteady(path, std::move(now)));
  if (now.stamp == last) return std::nullopt;
  const bool had_content = last.Exists && last.Size > 0;
  // An emptied file cannot be told from the moment between an in-place
  // writer's truncation and its write, and taking it would lay every
  // default over the user's settings; a deleted file still means them.
  if (now.text && now.text->empty() && had_content) {
    return Fail(BeingWritten(path, " (it is empty; to start again from the defaults, delete it)"));
  }
  auto fresh = Decode(path, std::move(now));
  // A file that does not read may be one whose writer paused half way; it
  // may also be a hand edit gone wrong, which the message names too.
  if (!fresh && had_content) {
    return Fail(BeingWritten(
        path, fmt::format(" (or, if it was edited by hand, correct it: {})", fresh.error().Message())));
  }
  return fresh;
}

Result<Config> Effective(Config cfg, const Lookup& lookup) {
  QOR_RETURN_IF_ERROR(internal::ApplyEnv(cfg, lookup));
  QOR_RETURN_IF_ERROR(cfg.Validate());
  return cfg;
}

Result<Config> LoadWithEnv(const std::string& path, const Lookup& lookup) {
  QOR_ASSIGN_OR_RETURN(FileSettings file, ReadFileSettings(path));
  return Effective(std::move(file.Settings), lookup);
}

Result<FileStamp> SaveStamped(const std::string& path, const Config& cfg) {
  QOR_RETURN_IF_ERROR(cfg.Validate());
  const std::vector<std::string> held_before = internal::KeychainNames(path);
  Config copy = cfg.Clone();
  QOR_ASSIGN_OR_RETURN(internal::StoredSecrets stored, internal::StoreSecrets(copy, path));
  auto text = internal::EncodeTOML(copy);
  if (!text) {
    stored.Undo();
    return Fail(Wrap(text.error(), "encode config"));
  }
  if (auto st = MakeDirs(DirName(path), 0700); !st) {
    stored.Undo();
    return Fail(st.error());
  }
  FileStat written;
  if (auto st = WriteFileAtomic(path, *text, 0600, ".config-", ".toml", &written); !st) {
    // A failure after the rename (the folder's sync) leaves the new file in
    // place; the keychain must then keep the values it names.
    auto now = ReadFile(path);
    if (now && *now == *text) {
      internal::DeleteStale(path, held_before, stored.held);
    } else {
      stored.Undo();
    }
    return Fail(st.error());
  }
  internal::DeleteStale(path, held_before, stored.held);
  // Of the bytes written, not of the file read again: an edit landing
  // after the rename must look like a change to the next save.
  return StampOf(*text, written);
}

Status Save(const std::string& path, const Config& cfg) {
  QOR_RETURN_IF_ERROR(SaveStamped(path, cfg));
  return OK();
}

}  // namespace qor::config

// The one table of the configuration's fields: key, environment variable and
// flags of every field, in declaration order. TOML decoding and encoding,
// JSON encoding and decoding, the environment walk and the secret walk are
// visitors over it, so they cannot drift apart.
//
// A visitor V provides:
//   void Field(const Spec&, T& field)        for T = std::string, int64_t, bool,
//                                             std::vector<std::string>,
//                                             std::optional<Time>, AnyTable
//   template <class S> void Section(const char* key, S& section)
//   void Connectors(const char* key, std::map<std::string, ConnectorConfig>&)
// (with const fields for visitors that only read).
#pragma once

#include <concepts>
#include <type_traits>

#include "internal/config/config.hpp"

namespace qor::config::fields {

enum Flags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out of TOML and JSON when empty or absent
  kSecret = 2,     // a secret kept in the keychain
};

struct Spec {
  const char* key;
  const char* env = nullptr;  // the overriding variable, if any
  unsigned flags = kNone;
};

#define QOR_CONFIG_DESCRIBE(T) \
  template <class V, class S>  \
    requires std::same_as<std::remove_const_t<S>, T> void Describe(V& v, S& s)

QOR_CONFIG_DESCRIBE(Bundled) {
  v.Field({"model", "QOR_AI_MODEL"}, s.Model);
  v.Field({"custom_gguf"}, s.CustomGGUF);
  v.Field({"custom_mmproj"}, s.CustomMMProj);
  v.Field({"engine", "QOR_AI_ENGINE"}, s.Engine);
  v.Field({"engine_path", "QOR_ENGINE_PATH"}, s.EnginePath);
  v.Field({"idle_unload_secs"}, s.IdleUnloadSecs);
  v.Field({"image_max_tokens"}, s.ImageMaxTokens);
  v.Field({"ctx_size"}, s.CtxSize);
}

QOR_CONFIG_DESCRIBE(External) {
  v.Field({"base_url", "QOR_AI_BASE_URL"}, s.BaseURL);
  v.Field({"model", "QOR_AI_EXTERNAL_MODEL"}, s.Model);
  v.Field({"api_key_env"}, s.APIKeyEnv);
  v.Field({"api_key", nullptr, kOmitEmpty | kSecret}, s.APIKey);
  v.Field({"structured"}, s.Structured);
  v.Field({"extra_body"}, s.ExtraBody);
  v.Field({"allow_remote", "QOR_AI_ALLOW_REMOTE"}, s.AllowRemote);
  v.Field({"timeout_secs"}, s.TimeoutSecs);
}

QOR_CONFIG_DESCRIBE(AIContext) {
  v.Field({"enabled"}, s.Enabled);
  v.Field({"window_secs"}, s.WindowSecs);
  v.Field({"max_items"}, s.MaxItems);
  v.Field({"exclude_sources"}, s.ExcludeSources);
}

QOR_CONFIG_DESCRIBE(OCR) {
  v.Field({"enabled", "QOR_OCR"}, s.Enabled);
  v.Field({"engine"}, s.Engine);
  v.Field({"languages"}, s.Languages);
  v.Field({"tesseract_path"}, s.TesseractPath);
  v.Field({"max_chars"}, s.MaxChars);
}

QOR_CONFIG_DESCRIBE(AI) {
  v.Field({"provider", "QOR_AI_PROVIDER"}, s.Provider);
  v.Field({"output_language", "QOR_AI_LANGUAGE"}, s.OutputLanguage);
  v.Field({"classify_sources", "QOR_AI_CLASSIFY_SOURCES"}, s.ClassifySources);
  v.Section("bundled", s.Bundled);
  v.Section("external", s.External);
  v.Section("context", s.Context);
  v.Section("ocr", s.OCR);
}

// The two variables apply to the entry "window" only, after the walk.
QOR_CONFIG_DESCRIBE(ConnectorConfig) {
  v.Field({"enabled", "QOR_WINDOW_ENABLED"}, s.Enabled);
  v.Field({"interval_secs", "QOR_WINDOW_INTERVAL_SECS"}, s.IntervalSecs);
  v.Field({"options", nullptr, kOmitEmpty}, s.Options);
}

QOR_CONFIG_DESCRIBE(Screenshots) {
  v.Field({"ttl_days", "QOR_SCREENSHOTS_TTL_DAYS"}, s.TTLDays);
  v.Field({"dedup"}, s.Dedup);
  v.Field({"encrypt", "QOR_SCREENSHOTS_ENCRYPT"}, s.Encrypt);
}

QOR_CONFIG_DESCRIBE(Recording) {
  v.Field({"idle_secs", "QOR_IDLE_SECS"}, s.IdleSecs);
  v.Field({"exclude_apps"}, s.ExcludeApps);
  v.Field({"exclude_titles"}, s.ExcludeTitles);
  v.Field({"paused"}, s.Paused);
  v.Field({"paused_until", nullptr, kOmitEmpty}, s.PausedUntil);
}

QOR_CONFIG_DESCRIBE(Battery) {
  v.Field({"enabled", "QOR_BATTERY_MODE"}, s.Enabled);
  v.Field({"window_interval_secs"}, s.WindowIntervalSecs);
  v.Field({"defer_ai"}, s.DeferAI);
}

QOR_CONFIG_DESCRIBE(ClickHouse) {
  v.Field({"enabled", "QOR_CLICKHOUSE_ENABLED"}, s.Enabled);
  v.Field({"url", "QOR_CLICKHOUSE_URL"}, s.URL);
  v.Field({"database"}, s.Database);
  v.Field({"user", "QOR_CLICKHOUSE_USER"}, s.User);
  v.Field({"password", nullptr, kOmitEmpty | kSecret}, s.Password);
  v.Field({"password_env", nullptr, kOmitEmpty}, s.PasswordEnv);
  v.Field({"interval_secs"}, s.IntervalSecs);
  v.Field({"allow_remote", "QOR_CLICKHOUSE_ALLOW_REMOTE"}, s.AllowRemote);
}

QOR_CONFIG_DESCRIBE(Sinks) { v.Section("clickhouse", s.ClickHouse); }
QOR_CONFIG_DESCRIBE(Updates) { v.Field({"check", "QOR_UPDATES_CHECK"}, s.Check); }
QOR_CONFIG_DESCRIBE(Server) { v.Field({"addr", "QOR_SERVER_ADDR"}, s.Addr); }
QOR_CONFIG_DESCRIBE(MCP) { v.Field({"allow_changes", "QOR_MCP_ALLOW_CHANGES"}, s.AllowChanges); }
QOR_CONFIG_DESCRIBE(UI) { v.Field({"language", "QOR_UI_LANGUAGE"}, s.Language); }

QOR_CONFIG_DESCRIBE(Config) {
  v.Section("ai", s.AI);
  v.Connectors("connectors", s.Connectors);
  v.Section("screenshots", s.Screenshots);
  v.Section("recording", s.Recording);
  v.Section("battery", s.Battery);
  v.Section("sinks", s.Sinks);
  v.Section("updates", s.Updates);
  v.Section("server", s.Server);
  v.Section("mcp", s.MCP);
  v.Section("ui", s.UI);
}

#undef QOR_CONFIG_DESCRIBE

// Whether a field is empty in the sense of kOmitEmpty.
inline bool IsEmpty(const std::string& s) { return s.empty(); }
inline bool IsEmpty(const AnyTable& t) { return t.Empty(); }
inline bool IsEmpty(const std::optional<Time>& t) { return !t.has_value(); }
template <class T>
bool IsEmpty(const T&) {
  return false;
}

// "a.b" + "c" → "a.b.c".
inline std::string JoinKey(const std::string& prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

}  // namespace qor::config::fields

// Generated from core/internal/config/fields.hpp by TypeScriptConfig(); do not edit.
// The config package's test checks it is current; QOR_REGENERATE=1 makes the test rewrite it.

export interface ConfigAiBundled {
  model: string;
  custom_gguf: string;
  custom_mmproj: string;
  engine: string;
  engine_path: string;
  idle_unload_secs: number;
  image_max_tokens: number;
  ctx_size: number;
}

export interface ConfigAiExternal {
  base_url: string;
  model: string;
  api_key_env: string;
  api_key?: string;
  structured: string;
  extra_body: Record<string, unknown> | null;
  allow_remote: boolean;
  timeout_secs: number;
}

export interface ConfigAiContext {
  enabled: boolean;
  window_secs: number;
  max_items: number;
  exclude_sources: string[];
}

export interface ConfigAiOcr {
  enabled: boolean;
  engine: string;
  languages: string;
  tesseract_path: string;
  max_chars: number;
}

export interface ConfigAi {
  provider: string;
  output_language: string;
  classify_sources: string[];
  bundled: ConfigAiBundled;
  external: ConfigAiExternal;
  context: ConfigAiContext;
  ocr: ConfigAiOcr;
}

export interface ConfigConnectors {
  enabled: boolean;
  interval_secs: number;
  options?: Record<string, unknown>;
}

export interface ConfigScreenshots {
  ttl_days: number;
  dedup: boolean;
  encrypt: boolean;
}

export interface ConfigRecording {
  idle_secs: number;
  exclude_apps: string[];
  exclude_titles: string[];
  paused: boolean;
  paused_until?: string;
}

export interface ConfigBattery {
  enabled: boolean;
  window_interval_secs: number;
  defer_ai: boolean;
}

export interface ConfigSinksClickhouse {
  enabled: boolean;
  url: string;
  database: string;
  user: string;
  password?: string;
  password_env?: string;
  interval_secs: number;
  allow_remote: boolean;
}

export interface ConfigSinks {
  clickhouse: ConfigSinksClickhouse;
}

export interface ConfigUpdates {
  check: boolean;
}

export interface ConfigServer {
  addr: string;
}

export interface ConfigMcp {
  allow_changes: boolean;
}

export interface ConfigUi {
  language: string;
}

export interface Config {
  ai: ConfigAi;
  connectors: Record<string, ConfigConnectors>;
  screenshots: ConfigScreenshots;
  recording: ConfigRecording;
  battery: ConfigBattery;
  sinks: ConfigSinks;
  updates: ConfigUpdates;
  server: ConfigServer;
  mcp: ConfigMcp;
  ui: ConfigUi;
}

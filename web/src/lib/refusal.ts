// A refused change of the configuration names each bad setting by its key in config.toml, one a
// line ("ai.external.base_url = "ftp://…" is not a valid http(s) URL"); the user typed into a field
// of a screen. Each line that opens with a key the UI has a field for gets that field's name, in
// the current language, in front; the tracker's own words follow as they came.
import { displayName } from "./sources";

type T = (key: string, p?: Record<string, unknown>) => string;

/** Keys of config.toml and the field the UI shows each in; a key stands for its whole section. */
const FIELDS: [string, (t: T) => string][] = [
  ["connectors.window.interval_secs", (t) => t("settings.snapshotInterval.label")],
  ["screenshots.ttl_days", (t) => t("settings.snapshotRetention.label")],
  ["recording.idle_secs", (t) => t("settings.idle.label")],
  ["battery.window_interval_secs", (t) => t("settings.batteryInterval.label")],
  ["sinks.clickhouse.url", (t) => `${t("settings.clickhouse.card.title")} \u2192 ${t("sources.service.urlLabel")}`],
  ["sinks.clickhouse.database", (t) => `${t("settings.clickhouse.card.title")} \u2192 ${t("settings.clickhouse.databaseLabel")}`],
  ["sinks.clickhouse", (t) => t("settings.clickhouse.card.title")],
  ["ai.external.base_url", (t) => t("diagnostics.ai.baseUrlLabel")],
  ["ai.external.model", (t) => t("diagnostics.ai.modelLabel")],
  ["ai.provider", (t) => t("ai.runtimeLocationLabel")],
  ["ui.language", (t) => t("settings.language.label")],
];

// The key a line of the tracker's refusal opens with: dotted lower-case words, then a space, a
// colon or the end.
const KEY = /^([a-z_]+(?:\.[a-z0-9_-]+)+)(?=[ :]|$)/;

const within = (key: string, prefix: string) => key === prefix || key.startsWith(`${prefix}.`);

/** The field a configuration key is edited in; none for a key no screen shows. */
export function fieldOf(t: T, key: string): string | undefined {
  const found = FIELDS.find(([prefix]) => within(key, prefix));
  if (found) return found[1](t);
  // A connector's settings are its card on the Sources screen.
  const m = /^connectors\.([a-z0-9][a-z0-9._-]*?)(?:\.(?:options|interval_secs|enabled)(?:\..*)?)?$/.exec(key);
  return m && m[1] !== "window" ? `${t("nav.sources")} \u2192 ${displayName(t, m[1])}` : undefined;
}

/** A refused save's message with each line's field named; other text as it came. */
export function refusalText(t: T, message: string | undefined): string | undefined {
  if (!message) return message;
  return message
    .split("\n")
    .map((line) => {
      const key = KEY.exec(line)?.[1];
      const field = key ? fieldOf(t, key) : undefined;
      return field ? t("common.error.refusedField", { field, error: line }) : line;
    })
    .join("\n");
}

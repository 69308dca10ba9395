// The Settings screen's pure parts: field validation, the main Save's change, and the texts
// built from the status answers.
import type { ConfigSinksClickhouse, PartialConfig, PowerStatus, UpdateStatus } from "./api";
import { joinList, listChanged, splitList } from "./format";

type T = (key: string, params?: Record<string, unknown>) => string;

/**
 * A typed text as a number; an empty text reads as 0, anything but decimal digits as NaN
 * (Number() would read "0x20" as 32 and "1e2" as 100, values the field never showed).
 */
export function readNumber(text: string): number {
  const s = text.trim();
  if (s === "") return 0;
  return /^[0-9]+$/.test(s) ? Number(s) : NaN;
}

const whole = (n: number) => Number.isInteger(n);

/** The error key of the screenshot interval (seconds), or undefined when valid. */
export function intervalError(text: string): string | undefined {
  const n = readNumber(text);
  if (!whole(n) || n < 15) return "settings.snapshotInterval.minError";
  if (n > 600) return "settings.snapshotInterval.maxError";
  return undefined;
}

/** Idle time in minutes; 0 means always record. */
export function idleError(text: string): string | undefined {
  const n = readNumber(text);
  if (!whole(n) || n < 0) return "settings.idle.invalidError";
  if (n > 240) return "settings.idle.maxError";
  return undefined;
}

/** Retention in days; there is no upper limit. */
export function retentionError(text: string): string | undefined {
  const n = readNumber(text);
  if (!whole(n) || n < 0) return "settings.retention.invalidError";
  return undefined;
}

/** Battery interval in seconds: 0 (the normal interval) or 15 to 3600. */
export function batteryIntervalError(text: string): string | undefined {
  const n = readNumber(text);
  if (!whole(n) || n < 0 || (n >= 1 && n <= 14)) return "settings.batteryInterval.invalidError";
  if (n > 3600) return "settings.batteryInterval.maxError";
  return undefined;
}

/** The texts of the main form, as typed. */
export interface MainForm {
  interval: string;
  retention: string;
  idle: string;
  apps: string;
  titles: string;
  battery: string;
}

export type MainErrors = Record<"interval" | "retention" | "idle" | "battery", string | undefined>;

export function mainErrors(f: MainForm): MainErrors {
  return {
    interval: intervalError(f.interval),
    retention: retentionError(f.retention),
    idle: idleError(f.idle),
    battery: batteryIntervalError(f.battery),
  };
}

/** An error is shown under its field only while the field is not empty; it blocks Save either way. */
export function shownError(text: string, key: string | undefined): string | undefined {
  return text.trim() === "" ? undefined : key;
}

/** The main form's texts as the stored configuration fills them. */
export function mainFormOf(cfg: PartialConfig | undefined): MainForm {
  const num = (v: unknown) => (typeof v === "number" ? String(v) : "");
  return {
    interval: num(cfg?.connectors?.window?.interval_secs),
    retention: num(cfg?.screenshots?.ttl_days),
    idle: typeof cfg?.recording?.idle_secs === "number" ? String(cfg.recording.idle_secs / 60) : "",
    apps: joinList(cfg?.recording?.exclude_apps),
    titles: joinList(cfg?.recording?.exclude_titles),
    battery: num(cfg?.battery?.window_interval_secs),
  };
}

/** Whether the main Save may be pressed: loaded, valid, and something differs from the stored values. */
export function mainSaveEnabled(cfg: PartialConfig | undefined, f: MainForm): boolean {
  const win = cfg?.connectors?.window;
  const rec = cfg?.recording;
  if (!win || !rec) return false;
  if (Object.values(mainErrors(f)).some(Boolean)) return false;
  return (
    readNumber(f.interval) !== win.interval_secs ||
    (cfg.screenshots !== undefined && readNumber(f.retention) !== cfg.screenshots.ttl_days) ||
    (cfg.battery !== undefined && readNumber(f.battery) !== cfg.battery.window_interval_secs) ||
    readNumber(f.idle) * 60 !== rec.idle_secs ||
    listChanged(f.apps, rec.exclude_apps) ||
    listChanged(f.titles, rec.exclude_titles)
  );
}

/**
 * The main Save's configuration change. A named connector entry is replaced whole by the
 * tracker, so the window entry goes back with everything it holds (its options too).
 */
export function mainSaveBody(cfg: PartialConfig, f: MainForm): PartialConfig {
  const win = cfg.connectors?.window;
  const body: PartialConfig = {
    connectors: { window: { ...win, enabled: win?.enabled, interval_secs: readNumber(f.interval) } },
    recording: {
      idle_secs: readNumber(f.idle) * 60,
      exclude_apps: splitList(f.apps),
      exclude_titles: splitList(f.titles),
    },
  };
  if (cfg.screenshots) body.screenshots = { ...cfg.screenshots, ttl_days: readNumber(f.retention) };
  if (cfg.battery) body.battery = { ...cfg.battery, window_interval_secs: readNumber(f.battery) };
  return body;
}

/** The recording switch's change: the window entry whole, with the new flag. */
export function recordingBody(cfg: PartialConfig, enabled: boolean): PartialConfig {
  return { connectors: { window: { ...cfg.connectors?.window, enabled } } };
}

/** The battery card's power line; empty when the power is unknown. */
export function powerLine(t: T, power: PowerStatus | undefined, batteryMode: boolean | undefined): string {
  if (!power || !power.known) return "";
  const charge = power.percent >= 0 ? `, ${power.percent} %` : "";
  if (power.on_battery) {
    return t("settings.power.onBattery", { charge }) + (batteryMode ? t("settings.power.batteryModeSuffix") : "");
  }
  if (power.percent >= 0) return t("settings.power.onMains", { charge });
  return t("settings.power.noBatteryStatus");
}

export interface ClickHouseState {
  enabled: boolean;
  last_ok?: string;
  pending?: number;
  error?: string;
}

/** The ClickHouse card's status line; empty before the status, while off, or with an error. */
export function clickhouseLine(
  t: T,
  s: ClickHouseState | undefined,
  time: (ts: string) => string,
  number: (n: number) => string,
): string {
  if (!s || !s.enabled || s.error) return "";
  if (!s.last_ok) return t("settings.clickhouse.status.neverCopied");
  const at = time(s.last_ok);
  const pending = s.pending ?? 0;
  if (pending > 0) return t("clickhouse.pending", { time: at, count: pending, n: number(pending) });
  return t("settings.clickhouse.status.copiedAt", { time: at });
}

export interface ClickHouseFields {
  url: string;
  database: string;
  user: string;
  allowRemote: boolean;
  password: string; // typed; empty when none was typed
}

/** The fields as the stored section fills them (the password always starts empty). */
export function clickhouseFieldsOf(stored: Partial<ConfigSinksClickhouse> | undefined): ClickHouseFields {
  return {
    url: stored?.url ?? "",
    database: stored?.database ?? "",
    user: stored?.user ?? "",
    allowRemote: !!stored?.allow_remote,
    password: "",
  };
}

export function clickhouseDirty(stored: Partial<ConfigSinksClickhouse> | undefined, f: ClickHouseFields): boolean {
  const s = clickhouseFieldsOf(stored);
  return (
    f.url.trim() !== s.url ||
    f.database.trim() !== s.database ||
    f.user.trim() !== s.user ||
    f.allowRemote !== s.allowRemote ||
    f.password !== ""
  );
}

/**
 * The whole ClickHouse section to send. Without a typed password the stored value goes back:
 * the mask, which keeps the stored password, or nothing.
 */
export function clickhouseBody(stored: Partial<ConfigSinksClickhouse> | undefined, f: ClickHouseFields, enabled: boolean): PartialConfig {
  return {
    sinks: {
      clickhouse: {
        ...(stored ?? {}),
        enabled,
        url: f.url.trim(),
        database: f.database.trim(),
        user: f.user.trim(),
        allow_remote: f.allowRemote,
        password: f.password !== "" ? f.password : (stored?.password ?? ""),
      },
    },
  };
}

/** A release number: an optional "v" and three dot-separated numbers at the start. */
export function isReleaseVersion(v: string | undefined): boolean {
  return /^v?\d+\.\d+\.\d+/.test(v ?? "");
}

/** The updates card polls every second while a check or download runs. */
export function updatePollMs(u: UpdateStatus | undefined): number {
  return u && (u.state === "checking" || u.state === "downloading") ? 1000 : 0;
}

/** The line under the updates card when no download runs and no release is offered; "" for none. */
export function updateStatusKey(u: UpdateStatus | undefined): string {
  if (!u || u.latest || !u.checked_at || u.error) return "";
  return isReleaseVersion(u.current) ? "updates.status.upToDate" : "updates.status.devBuild";
}

/**
 * What Settings says when the tracker cannot set start at login, by the tracker's system (`os`
 * of /api/mcp): on macOS the desktop app sets it; elsewhere there is no login agent to write.
 */
export function autostartHintKey(os: string): string {
  return os === "darwin" ? "settings.autostart.appOnlyHint" : "settings.autostart.unavailableHint";
}

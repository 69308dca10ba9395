// The JSON API client: one operation per endpoint, all through apiRequest.
import i18n from "../i18n";
import type { Config as TrackerConfig } from "./config.gen";

export class ApiError extends Error {
  status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
  }
}

function parseBody(text: string): unknown {
  if (text === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined; // a text that does not parse counts as no answer
  }
}

function errorOf(status: number, statusText: string, body: unknown): ApiError {
  const field = body && typeof body === "object" ? (body as { error?: unknown }).error : undefined;
  const message = typeof field === "string" && field !== "" ? field : statusText || `HTTP ${status}`;
  return new ApiError(status, message);
}

/** Same-origin request; the access cookie set when the page was first opened is the credential. */
export async function apiRequest<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: "same-origin" };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { "Content-Type": "application/json" };
  }
  return answerOf<T>(fetch(path, init));
}

/**
 * No answer at all: the tracker is not running or the connection broke. The browser's own text
 * ("Failed to fetch", "NetworkError when attempting…") differs by browser and says nothing to a
 * user, so the message is the UI's shared one.
 */
export class NetworkError extends Error {
  constructor(cause: unknown) {
    super(i18n.t("common.error.coreNotResponding"), { cause });
    this.name = "NetworkError";
  }
}

/** Sends a request; a failure to reach the tracker becomes a `NetworkError`. */
async function reach(response: Promise<Response>): Promise<Response> {
  try {
    return await response;
  } catch (err) {
    throw new NetworkError(err);
  }
}

/** The answer of a request already sent (by `apiRequest`, or by the page before the application ran). */
export async function answerOf<T = unknown>(response: Promise<Response>): Promise<T> {
  const res = await reach(response);
  const parsed = parseBody(await res.text());
  if (res.status < 200 || res.status > 299) throw errorOf(res.status, res.statusText, parsed);
  return parsed as T;
}

/** The tracker answered that the page's access token is missing or wrong. */
export function isUnauthorized(err: unknown): boolean {
  return err instanceof ApiError && err.status === 401;
}

/** The message every screen shows for a failed request. */
export function errorMessage(err: unknown): string {
  if (isUnauthorized(err)) return i18n.t("common.error.unauthorized");
  if (err instanceof Error) return err.message;
  return String(err);
}

/** The tracker could not be reached for this request. */
export function isUnreachable(err: unknown): boolean {
  return err instanceof NetworkError;
}

/**
 * The text of a failed load: `key` with the message, except for a refused token, which the
 * tracker did answer, so it is not called "did not respond", and for no answer at all, which the
 * shared not-connected text says alone.
 */
export function loadFailureText(
  t: (key: string, p?: Record<string, unknown>) => string,
  key: string,
  r: { error?: string; unauthorized?: boolean; unreachable?: boolean },
): string | undefined {
  if (r.error === undefined) return undefined;
  if (r.unauthorized) return t("common.error.unauthorized");
  if (r.unreachable) return t("common.error.coreNotResponding");
  return t(key, { error: r.error });
}

/**
 * Why a request the tracker made reached no server in time, as it tells it next to its own raw
 * error text: the kind of failure and the host (and port) it asked for.
 */
export interface Unreached {
  kind: string;
  host: string;
}

const q = (params: Record<string, string | number | undefined>) => {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== "")
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return parts.length ? `?${parts.join("&")}` : "";
};

// ---- Answer shapes (the fields the UI reads).

export interface PowerStatus {
  known: boolean;
  on_battery: boolean;
  percent: number;
  battery_mode?: boolean;
}
export interface RecordingStatus {
  paused: boolean;
  paused_until?: string;
  away?: boolean;
  power?: PowerStatus;
  battery_mode?: boolean;
}
export interface Hardware {
  os: string;
  arch: string;
  ram_bytes: number;
  gpus?: { vendor: string; name: string; vram_bytes: number }[] | null;
}
export interface BundledInfo {
  model_id?: string;
  model_title?: string;
  engine_tag?: string;
  engine_variant?: string;
  installed?: boolean;
  // False when this build cannot install the built-in AI (placeholder checksums): no Install then.
  available?: boolean;
  download_bytes?: number;
  hardware?: Hardware;
}
export interface InstallStatus {
  running: boolean;
  phase?: string;
  file?: string;
  bytes_done?: number;
  bytes_total?: number;
  error?: string;
}
export interface AIStatus {
  provider: string;
  state: string;
  message?: string;
  model?: string;
  bundled?: BundledInfo;
  install?: InstallStatus;
  /** With the state "error": the own server was not reached in time. */
  reason?: Unreached;
}
export interface Status {
  version: string;
  data_dir: string;
  observations: number;
  tracking: boolean;
  recording: RecordingStatus;
  ai: AIStatus;
  language?: string;
  edition?: string;
}
// The masked configuration, typed from core's field table (config.gen.ts): a field renamed
// there fails the type check here. Secrets arrive as the mask.
export type Config = TrackerConfig;
type DeepPartial<T> = T extends readonly unknown[] ? T : T extends object ? { [K in keyof T]?: DeepPartial<T[K]> } : T;
/**
 * Part of the configuration: a change to send (the keys it names replace the stored ones), or
 * what a reader that expects keys to be missing takes.
 */
export type PartialConfig = DeepPartial<Config>;
export type { ConfigAiOcr, ConfigSinksClickhouse } from "./config.gen";

export interface ConnectorInfo {
  id: string;
  title: string;
  enabled: boolean;
  interval_secs: number;
  options?: Record<string, unknown>;
  /** How the running connector's last collection pass ended; absent before its first. */
  last_pass?: PassOutcome;
}
export interface PassOutcome {
  at: string;
  ok: boolean;
  /** Why it failed, its addresses and secrets masked; absent when it went well. */
  error?: string;
  /** Passes that failed in a row, this one included; 0 when it went well. */
  failures: number;
  /** The failure reached no server in time: which kind, and where. */
  reason?: Unreached;
}
export interface SourceInfo {
  id: string;
  title: string;
  description?: string;
  observation_count: number;
  last_ts?: string;
}
export interface DayAnswer {
  day: string;
  segments: { start: number; end: number; category: string; app?: string; task?: string }[] | null;
  pauses: { start: number; end: number }[] | null;
  journal:
    | {
        observation_id: number;
        time: number;
        app?: string;
        title?: string;
        activity?: string;
        category?: string;
        confidence?: number;
        task?: string;
      }[]
    | null;
  observations: number;
  task_titles?: Record<string, string> | null;
}
export interface ReportEvent {
  title: string;
}
export interface ReportTask {
  task: string;
  minutes: number;
  /** The days the task has time on. */
  days?: string[] | null;
  categories?: { key: string; minutes: number }[] | null;
  activities?: string[] | null;
  event_count?: number;
  events?: ReportEvent[] | null;
}
export interface Report {
  minutes: number;
  observations: number;
  in_tasks: number;
  no_task: number;
  days: { day: string; minutes: number; in_tasks: number }[] | null;
  categories: { key: string; minutes: number }[] | null;
  tasks: ReportTask[] | null;
}
export interface StandupDay {
  day: string;
  minutes: number;
  tasks: { task: string; minutes: number; activities?: string[] | null; events?: ReportEvent[] | null; event_count?: number }[] | null;
  no_task: { key: string; minutes: number }[] | null;
  unassigned: { title: string }[] | null;
}
export interface Standup {
  previous?: StandupDay | null;
  today: StandupDay;
}
export interface Observation {
  id: number;
  ts: string;
  source: string;
  kind: string;
  app?: string;
  title?: string;
  screenshot_ref?: string;
  extra?: Record<string, unknown>;
  classifications?: {
    id: number;
    category: string;
    activity?: string;
    provider?: string;
    model?: string;
    confidence?: number;
    task_id?: string;
    error?: string;
  }[];
}
export interface UpdateStatus {
  current: string;
  state: string;
  latest?: { version: string; url?: string } | null;
  checked_at?: string;
  error?: string;
  kind?: string;
  can_install?: boolean;
  done?: number;
  total?: number;
}

export const api = {
  status: () => apiRequest<Status>("GET", "/api/status"),
  config: () => apiRequest<Config>("GET", "/api/config"),
  putConfig: (partial: PartialConfig) => apiRequest<Config>("PUT", "/api/config", partial),
  rules: () => apiRequest<{ path: string; rules?: { rules?: unknown[] | null }; error?: string }>("GET", "/api/rules"),
  aiStatus: () => apiRequest<AIStatus>("GET", "/api/ai/status"),
  aiInstall: () => apiRequest("POST", "/api/ai/install"),
  aiInstallCancel: () => apiRequest("POST", "/api/ai/install/cancel"),
  aiTest: () =>
    apiRequest<{
      ok: boolean;
      error?: string;
      reason?: Unreached;
      result?: {
        provider: string;
        model: string;
        category: string;
        activity?: string;
        confidence?: number;
        task_id?: string;
        latency_ms: number;
      };
    }>("POST", "/api/ai/test", {}),
  capture: (wait: boolean) =>
    apiRequest<{
      observation?: { id: number; app?: string; title?: string };
      classification?: { category?: string; activity?: string; error?: string };
      classification_error?: string;
      skipped?: string;
    }>("POST", wait ? "/api/capture?wait=1" : "/api/capture"),
  setTracking: (enabled: boolean) => apiRequest("POST", "/api/tracking", { enabled }),
  pause: (minutes = 0) => apiRequest("POST", "/api/recording/pause", { minutes }),
  resume: () => apiRequest("POST", "/api/recording/resume"),
  gnomeExtension: () =>
    apiRequest<{ needed: boolean; installed: boolean; current: boolean; running: boolean; user_extensions_off: boolean }>(
      "GET",
      "/api/window/gnome-extension",
    ),
  installGnomeExtension: () => apiRequest("POST", "/api/window/gnome-extension"),
  ocr: () => apiRequest<{ engine: string; available: boolean; detail?: string }>("GET", "/api/ai/ocr"),
  clickhouse: () =>
    apiRequest<{ enabled: boolean; last_ok?: string; pending?: number; error?: string }>("GET", "/api/sinks/clickhouse"),
  clickhouseExport: () => apiRequest("POST", "/api/sinks/clickhouse/export"),
  mcp: () =>
    apiRequest<{ command: string; args: string[]; found: boolean; in_path: boolean; os: string; env?: Record<string, string> }>(
      "GET",
      "/api/mcp",
    ),
  autostart: () => apiRequest<{ available: boolean; enabled: boolean }>("GET", "/api/autostart"),
  setAutostart: (enabled: boolean) => apiRequest("PUT", "/api/autostart", { enabled }),
  update: () => apiRequest<UpdateStatus>("GET", "/api/update"),
  checkUpdate: () => apiRequest("POST", "/api/update/check"),
  downloadUpdate: () => apiRequest("POST", "/api/update/download"),
  installUpdate: () => apiRequest("POST", "/api/update/install"),
  observations: async (filter: { source?: string; limit?: number; before_id?: number; since?: string } = {}) =>
    (await apiRequest<{ observations: Observation[] | null }>("GET", `/api/observations${q(filter)}`)).observations ?? [],
  connectors: async () => (await apiRequest<{ connectors: ConnectorInfo[] | null }>("GET", "/api/connectors")).connectors ?? [],
  sources: async () => (await apiRequest<{ sources: SourceInfo[] | null }>("GET", "/api/sources")).sources ?? [],
  day: (date: string) => apiRequest<DayAnswer>("GET", `/api/day${q({ date })}`),
  days: async (from: string, to: string) =>
    (await apiRequest<{ days: { day: string; minutes: number }[] | null }>("GET", `/api/days${q({ from, to })}`)).days ?? [],
  report: (from: string, to: string) => apiRequest<Report>("GET", `/api/report${q({ from, to })}`),
  standup: (date: string) => apiRequest<Standup>("GET", `/api/report/standup${q({ date })}`),
  screenshotUrl: (id: number) => `/api/observations/${encodeURIComponent(String(id))}/screenshot`,
  exportUrl: (from: string, to: string, what: "segments" | "billing" = "segments") =>
    `/api/report/export?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}&what=${what}`,
};

/**
 * Why the tracker declined an on-demand capture: it answers 200 with the reason in `skipped`
 * (recording paused), which is no snapshot. None when it took one.
 */
export function captureRefusal(t: (key: string) => string, answer: { skipped?: string } | undefined): string | undefined {
  const reason = answer?.skipped;
  if (!reason) return undefined;
  return reason === "paused" ? t("capture.skipped.paused") : reason;
}

async function safeFetch(input: string, init?: RequestInit): Promise<Response | undefined> {
  try {
    return await fetch(input, init);
  } catch {
    return undefined;
  }
}

async function responseError(res: Response): Promise<ApiError> {
  return errorOf(res.status, res.statusText, parseBody(await res.text().catch(() => "")));
}

// Whether the desktop host saves files for this page: unknown until the first download asks.
// A page without a host is answered 404, which the browser logs; it is asked once, not each time.
let hostSaves: boolean | undefined;

/** Forgets the answer of the desktop-host probe (for tests). */
export function resetHostSaveProbe() {
  hostSaves = undefined;
}

/** Saves a same-origin file, through the desktop host when one answers, else with a download link. */
export async function downloadFile(url: string, name: string): Promise<void> {
  if (hostSaves !== false) {
    const hosted = await safeFetch("/__app/save", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ url, name }),
    });
    hostSaves = !!hosted?.headers.get("X-Qor-App-Save");
    if (hosted && hostSaves) {
      if (!hosted.ok) throw await responseError(hosted);
      return;
    }
  }
  const res = await reach(fetch(url, { credentials: "same-origin" }));
  if (!res.ok) throw await responseError(res);
  const disposition = res.headers.get("Content-Disposition") ?? "";
  const match = /filename="([^"]*)"/.exec(disposition);
  const fileName = match ? match[1] : name;
  const objectUrl = URL.createObjectURL(await res.blob());
  const a = document.createElement("a");
  a.href = objectUrl;
  a.download = fileName;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(objectUrl), 10_000);
}

/** Puts a text on the clipboard, falling back to the document's copy command. */
export async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // fall through to the text area
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  Object.assign(area.style, { position: "fixed", top: "0", left: "0", opacity: "0" });
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  if (!ok) throw new Error(i18n.t("api.clipboardUnavailable"));
}

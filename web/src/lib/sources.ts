// The Sources screen's pure parts: rows, connector entries, list and service form texts.
import type { ConnectorInfo, PartialConfig, PassOutcome, SourceInfo } from "./api";
import { unreachedText } from "./unreached";
import { formatNumber, formatSeen, normalizeUrl } from "./format";
import type { IconName } from "../ui/Icon";

/** A connector's entry as the configuration holds it. */
export interface ConnectorEntry {
  enabled: boolean;
  interval_secs: number;
  options?: Record<string, unknown>;
}

/** A change of one connector: its switch and/or some options. */
export interface ConnectorChange {
  enabled?: boolean;
  options?: Record<string, unknown>;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** The configuration's entry of `id`, else the connector list's record; undefined when neither has one. */
export function connectorEntry(config: PartialConfig | undefined, connectors: readonly ConnectorInfo[], id: string): ConnectorEntry | undefined {
  const stored = isObject(config?.connectors) ? config.connectors[id] : undefined;
  const raw: Record<string, unknown> | undefined = isObject(stored)
    ? stored
    : (connectors.find((c) => c.id === id) as unknown as Record<string, unknown> | undefined);
  if (!raw) return undefined;
  const entry: ConnectorEntry = {
    enabled: raw.enabled === true,
    interval_secs: typeof raw.interval_secs === "number" ? raw.interval_secs : 0,
  };
  if (isObject(raw.options)) entry.options = raw.options;
  return entry;
}

/**
 * The body of PUT /api/config that saves a change of one connector. The tracker replaces a named
 * entry whole, so the entry goes complete: options not changed (a stored secret among them, as the
 * mask, which keeps it) travel back as they came.
 */
export function connectorBody(id: string, entry: ConnectorEntry | undefined, change: ConnectorChange): PartialConfig {
  const next: ConnectorEntry = {
    enabled: change.enabled ?? entry?.enabled ?? false,
    interval_secs: entry?.interval_secs ?? 0,
    options: { ...(entry?.options ?? {}), ...(change.options ?? {}) },
  };
  return { connectors: { [id]: next } };
}

/** A stored list option: its string items only. */
export function storedList(options: Record<string, unknown> | undefined, key: string): string[] {
  const v = options?.[key];
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export const WORK_SERVICES = ["mattermost", "github", "gitlab", "jira", "youtrack"] as const;
export type WorkService = (typeof WORK_SERVICES)[number];

const BRAND_NAMES: Record<string, string> = {
  activitywatch: "ActivityWatch",
  mattermost: "Mattermost",
  github: "GitHub",
  gitlab: "GitLab",
  jira: "Jira",
  youtrack: "YouTrack",
  claudecode: "Claude Code",
};
// Catalogue keys, written out so the catalogue checker sees them.
const NAME_KEYS: Record<string, string> = {
  window: "sourceInfo.window.name",
  git: "sourceInfo.git.name",
  browser: "sources.browser.sectionTitle",
};
const DESCRIPTION_KEYS: Record<string, string> = {
  window: "sourceInfo.window.description",
  activitywatch: "sourceInfo.activitywatch.description",
  git: "sourceInfo.git.description",
  browser: "sourceInfo.browser.description",
  mattermost: "sourceInfo.mattermost.description",
  github: "sourceInfo.github.description",
  gitlab: "sourceInfo.gitlab.description",
  jira: "sourceInfo.jira.description",
  youtrack: "sourceInfo.youtrack.description",
  claudecode: "sourceInfo.claudecode.description",
};

type T = (key: string, params?: Record<string, unknown>) => string;

export function displayName(t: T, id: string, title?: string): string {
  if (NAME_KEYS[id]) return t(NAME_KEYS[id]);
  return BRAND_NAMES[id] ?? (title || id);
}

export function sourceDescription(t: T, id: string, description?: string): string {
  return DESCRIPTION_KEYS[id] ? t(DESCRIPTION_KEYS[id]) : (description ?? "");
}

export function rowIcon(id: string): IconName {
  switch (id) {
    case "window":
      return "window";
    case "git":
    case "github":
    case "gitlab":
      return "git";
    case "browser":
      return "globe";
    case "mattermost":
      return "bubble";
    case "jira":
    case "youtrack":
      return "doc";
    case "claudecode":
      return "code";
    default:
      return "terminal";
  }
}

export const SERVICE_KEYS: Record<WorkService, { meta: string; urlHint: string; tokenHint: string; placeholder: string }> = {
  mattermost: {
    meta: "sources.mattermost.meta",
    urlHint: "sources.mattermost.urlHint",
    tokenHint: "sources.mattermost.tokenHint",
    placeholder: "https://chat.example.com",
  },
  github: {
    meta: "sources.github.meta",
    urlHint: "sources.github.urlHint",
    tokenHint: "sources.github.tokenHint",
    placeholder: "https://api.github.com",
  },
  gitlab: {
    meta: "sources.gitlab.meta",
    urlHint: "sources.gitlab.urlHint",
    tokenHint: "sources.gitlab.tokenHint",
    placeholder: "https://gitlab.com",
  },
  jira: {
    meta: "sources.jira.meta",
    urlHint: "sources.jira.urlHint",
    tokenHint: "sources.jira.tokenHint",
    placeholder: "https://example.atlassian.net",
  },
  youtrack: {
    meta: "sources.youtrack.meta",
    urlHint: "sources.youtrack.urlHint",
    tokenHint: "sources.youtrack.tokenHint",
    placeholder: "https://example.youtrack.cloud",
  },
};

export const isWorkService = (id: string): id is WorkService => (WORK_SERVICES as readonly string[]).includes(id);

/** One row of the connected card. */
export interface SourceRow {
  source: SourceInfo;
  /** "window" (the tracking switch), "connector" (the entry's switch) or "external" (a badge). */
  control: "window" | "connector" | "external";
}

/**
 * Rows: the window source, then each connector in the list's order (a placeholder record when it
 * has observed nothing yet), then the sources no connector feeds.
 */
export function sourceRows(sources: readonly SourceInfo[], connectors: readonly ConnectorInfo[]): SourceRow[] {
  const byId = new Map<string, SourceInfo>();
  for (const s of sources) if (!byId.has(s.id)) byId.set(s.id, s);
  const placeholder = (id: string, title: string): SourceInfo => ({ id, title, observation_count: 0 });
  const rows: SourceRow[] = [];
  const seen = new Set<string>();
  const windowTitle = connectors.find((c) => c.id === "window")?.title ?? "";
  rows.push({ source: byId.get("window") ?? placeholder("window", windowTitle), control: "window" });
  seen.add("window");
  for (const c of connectors) {
    if (seen.has(c.id)) continue;
    seen.add(c.id);
    rows.push({ source: byId.get(c.id) ?? placeholder(c.id, c.title), control: "connector" });
  }
  for (const s of byId.values()) {
    if (seen.has(s.id)) continue;
    seen.add(s.id);
    rows.push({ source: s, control: "external" });
  }
  return rows;
}

/** The last pass of connector `id` when it failed, for the danger line of its row. */
export function failingPass(connectors: readonly ConnectorInfo[], id: string): PassOutcome | undefined {
  const pass = connectors.find((c) => c.id === id)?.last_pass;
  return pass && !pass.ok ? pass : undefined;
}

/**
 * When the failed pass ran and why, and after a run of failures how many in a row. Given `where`
 * (the place the connector's address is set), a pass that reached no server says so in the
 * current language; without it, or for another failure, the tracker's own text stands.
 */
export function failedPassText(t: T, pass: PassOutcome, where?: string): string {
  const why = (where !== undefined ? unreachedText(t, pass.reason, where) : undefined) ?? pass.error ?? "";
  const text = t("sources.lastPass.failed", { when: formatSeen(pass.at), error: why });
  if (!(pass.failures > 1)) return text;
  return `${text} · ${t("sources.lastPass.inARow", { count: pass.failures, n: formatNumber(pass.failures) })}`;
}

/** The git card's interval in minutes: 300 s when unset. */
export function readEveryMinutes(intervalSecs: number): number {
  return Math.round((intervalSecs > 0 ? intervalSecs : 300) / 60);
}

// ---- Service forms.

export interface ServiceStored {
  url: string;
  email: string;
  tokenEnv: string;
  tokenStored: boolean;
}

export interface ServiceFields {
  url: string;
  email: string;
  token: string;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function serviceStored(options: Record<string, unknown> | undefined): ServiceStored {
  return {
    url: str(options?.url),
    email: str(options?.email),
    tokenEnv: str(options?.token_env),
    tokenStored: str(options?.token) !== "",
  };
}

/** Whether saving the form would change anything. */
export function serviceChanged(fields: ServiceFields, stored: ServiceStored, withEmail: boolean): boolean {
  return (
    normalizeUrl(fields.url) !== stored.url ||
    (withEmail && fields.email.trim() !== stored.email) ||
    fields.token.trim() !== ""
  );
}

/** The options a service form saves; a token only when one was typed, so a stored one stays. */
export function serviceOptions(fields: ServiceFields, withEmail: boolean): Record<string, unknown> {
  const out: Record<string, unknown> = { url: normalizeUrl(fields.url) };
  if (withEmail) out.email = fields.email.trim();
  const token = fields.token.trim();
  if (token !== "") out.token = token;
  return out;
}

// ---- The GNOME card.

export interface GnomeExtension {
  needed: boolean;
  installed: boolean;
  current: boolean;
  running: boolean;
  user_extensions_off: boolean;
}

export interface GnomeView {
  ok: boolean;
  status: string;
  hint?: string;
  button?: string;
}

export function gnomeView(g: GnomeExtension): GnomeView {
  const status = !g.installed
    ? "sources.gnome.status.notInstalled"
    : !g.running
      ? "sources.gnome.status.waitingLogin"
      : !g.current
        ? "sources.gnome.status.outdated"
        : "sources.gnome.status.running";
  const hint = !g.installed
    ? "sources.gnome.notInstalledHint"
    : g.user_extensions_off
      ? "sources.gnome.userExtensionsOffHint"
      : !g.running
        ? "sources.gnome.installedNotRunningHint"
        : !g.current
          ? "sources.gnome.outdatedVersionHint"
          : undefined;
  const button =
    !g.installed ? "sources.gnome.installButton" : !g.current ? "sources.gnome.updateButton" : undefined;
  return { ok: g.running && g.current, status, hint, button };
}


import { describe, expect, test } from "vitest";
import type { ConnectorInfo, PassOutcome, SourceInfo } from "./api";
import { SECRET_MASK } from "./families";
import { splitList } from "./format";
import {
  connectorBody,
  connectorEntry,
  failedPassText,
  failingPass,
  gnomeView,
  readEveryMinutes,
  serviceChanged,
  serviceOptions,
  serviceStored,
  sourceRows,
  storedList,
} from "./sources";

const list: ConnectorInfo[] = [
  { id: "git", title: "Git commits", enabled: false, interval_secs: 300 },
  { id: "jira", title: "Jira activity", enabled: true, interval_secs: 600, options: { url: "https://list.example" } },
  { id: "window", title: "Active window", enabled: true, interval_secs: 60 },
];
const jiraStored = { url: "https://jira.example.com", email: "me@example.com", token: SECRET_MASK, jql: "project = ABC" };
const config = {
  connectors: {
    jira: { enabled: true, interval_secs: 900, options: jiraStored },
    git: { enabled: true },
  },
};

describe("the entry a save sends", () => {
  // The tracker replaces a named entry whole: every field not changed must travel back as it came.
  test.each([
    {
      name: "a switch keeps the interval and every option, the masked token among them",
      id: "jira",
      change: { enabled: false },
      want: { enabled: false, interval_secs: 900, options: jiraStored },
    },
    {
      name: "changed options lay over the stored ones",
      id: "jira",
      change: { options: { url: "https://other.example", email: "" } },
      want: { enabled: true, interval_secs: 900, options: { ...jiraStored, url: "https://other.example", email: "" } },
    },
    {
      name: "a configuration entry without interval and options reads as 0 and sends empty options",
      id: "git",
      change: { options: { repos: ["/a", "/b"] } },
      want: { enabled: true, interval_secs: 0, options: { repos: ["/a", "/b"] } },
    },
    {
      name: "without a configuration entry the connector list's record is the entry",
      id: "window",
      change: { enabled: false },
      want: { enabled: false, interval_secs: 60, options: {} },
    },
    {
      name: "a connector nobody knows gets a complete entry, off",
      id: "mine",
      change: { options: { k: 1 } },
      want: { enabled: false, interval_secs: 0, options: { k: 1 } },
    },
  ])("$name", ({ id, change, want }) => {
    const body = connectorBody(id, connectorEntry(config, list, id), change);
    expect(body).toEqual({ connectors: { [id]: want } });
    expect(Object.keys(body.connectors ?? {})).toEqual([id]);
  });

  test("the configuration's entry wins over the list's record, and no configuration means the list", () => {
    expect(connectorEntry(config, list, "jira")?.options?.url).toBe("https://jira.example.com");
    expect(connectorEntry(undefined, list, "jira")).toEqual({ enabled: true, interval_secs: 600, options: { url: "https://list.example" } });
    expect(connectorEntry({}, list, "nothing")).toBeUndefined();
  });

  test("a stored list keeps its string items only", () => {
    expect(storedList({ repos: ["/a", 3, null, "/b"] }, "repos")).toEqual(["/a", "/b"]);
    expect(storedList({ repos: "/a" }, "repos")).toEqual([]);
    expect(storedList(undefined, "repos")).toEqual([]);
  });

  test("three typed paths, one a repeat, save as the two distinct paths in typed order", () => {
    const body = connectorBody("git", connectorEntry(config, list, "git"), { options: { repos: splitList("/x/b, /x/a\n  /x/b  ") } });
    expect(body.connectors?.git?.options?.repos).toEqual(["/x/b", "/x/a"]);
  });
});

describe("service forms", () => {
  const stored = serviceStored(jiraStored);
  test("stored values: a masked token counts as stored, an empty one does not", () => {
    expect(stored).toEqual({ url: "https://jira.example.com", email: "me@example.com", tokenEnv: "", tokenStored: true });
    expect(serviceStored({ token: "", token_env: "JIRA_TOKEN", url: 5 })).toEqual({ url: "", email: "", tokenEnv: "JIRA_TOKEN", tokenStored: false });
  });

  test.each([
    { name: "host and path get https:// (leading slashes dropped)", url: "//jira.example.com/x", token: "", want: { url: "https://jira.example.com/x" } },
    { name: "any scheme is kept, trimmed", url: "  HTTP://intra:8080  ", token: "", want: { url: "HTTP://intra:8080" } },
    { name: "an empty address stays empty", url: "   ", token: "", want: { url: "" } },
    { name: "a typed token is sent trimmed", url: "x.example", token: "  tok-1 ", want: { url: "https://x.example", token: "tok-1" } },
    { name: "a token of spaces counts as none typed", url: "x.example", token: "   ", want: { url: "https://x.example" } },
  ])("$name", ({ url, token, want }) => {
    expect(serviceOptions({ url, email: "", token }, false)).toEqual(want);
  });

  test("a Jira form with nothing typed sends its stored options back with the mask, which keeps the token", () => {
    const fields = { url: stored.url, email: ` ${stored.email} `, token: "" };
    expect(serviceChanged(fields, stored, true)).toBe(false);
    const body = connectorBody("jira", connectorEntry(config, list, "jira"), { options: serviceOptions(fields, true) });
    expect(body.connectors?.jira?.options).toEqual(jiraStored);
    expect(body.connectors?.jira?.options?.token).toBe(SECRET_MASK);
  });

  test.each([
    { name: "nothing changed", url: "https://jira.example.com", email: "me@example.com", token: "", jira: true, want: false },
    { name: "the address only differs before normalising", url: "jira.example.com", email: "me@example.com", token: "", jira: true, want: false },
    { name: "another address", url: "jira2.example.com", email: "me@example.com", token: "", jira: true, want: true },
    { name: "another e-mail", url: "https://jira.example.com", email: "you@example.com", token: "", jira: true, want: true },
    { name: "an e-mail field outside Jira is not read", url: "https://jira.example.com", email: "you@example.com", token: "", jira: false, want: false },
    { name: "a typed token", url: "https://jira.example.com", email: "me@example.com", token: "t", jira: true, want: true },
  ])("changed: $name", ({ url, email, token, jira, want }) => {
    expect(serviceChanged({ url, email, token }, stored, jira)).toBe(want);
  });
});

describe("rows", () => {
  const src = (id: string, n = 1, last_ts?: string): SourceInfo => ({ id, title: id.toUpperCase(), observation_count: n, last_ts });
  test("window first, then connectors in list order (placeholders for the silent), then the sources no connector feeds", () => {
    const rows = sourceRows([src("notes", 4, "2026-12-01T10:00:00Z"), src("jira", 7), src("window", 9), src("notes", 5)], list);
    expect(rows.map((r) => [r.source.id, r.control, r.source.observation_count])).toEqual([
      ["window", "window", 9],
      ["git", "connector", 0],
      ["jira", "connector", 7],
      ["notes", "external", 4],
    ]);
    expect(rows[1].source.title).toBe("Git commits");
  });

  test("a tracker without sources or connectors still lists the window", () => {
    expect(sourceRows([], [])).toEqual([{ source: { id: "window", title: "", observation_count: 0 }, control: "window" }]);
  });

  test.each([
    [0, 5],
    [300, 5],
    [90, 2],
    [3600, 60],
  ])("git reads every: %s s → %s min", (secs, min) => expect(readEveryMinutes(secs)).toBe(min));
});

describe("the GNOME card", () => {
  const g = (installed: boolean, running: boolean, current: boolean, user_extensions_off = false) => ({
    needed: true,
    installed,
    running,
    current,
    user_extensions_off,
  });
  test.each([
    ["not installed", g(false, false, false, true), false, "notInstalled", "notInstalledHint", "installButton"],
    ["user extensions off", g(true, false, true, true), false, "waitingLogin", "userExtensionsOffHint", undefined],
    ["installed, not running", g(true, false, true), false, "waitingLogin", "installedNotRunningHint", undefined],
    ["installed and outdated, not running", g(true, false, false), false, "waitingLogin", "installedNotRunningHint", "updateButton"],
    ["running an old version", g(true, true, false), false, "outdated", "outdatedVersionHint", "updateButton"],
    ["running and current", g(true, true, true), true, "running", undefined, undefined],
  ])("%s", (_name, ext, ok, status, hint, button) => {
    const v = gnomeView(ext);
    expect(v.ok).toBe(ok);
    expect(v.status).toBe(`sources.gnome.status.${status}`);
    expect(v.hint).toBe(hint && `sources.gnome.${hint}`);
    expect(v.button).toBe(button && `sources.gnome.${button}`);
  });
});

describe("a connector's failed last pass", () => {
  const at = "2025-05-12T10:04:00Z";
  const withPass = (id: string, last_pass?: ConnectorInfo["last_pass"]): ConnectorInfo => ({
    id,
    title: id,
    enabled: true,
    interval_secs: 300,
    last_pass,
  });
  const connectors = [
    withPass("github", { at, ok: false, error: "HTTP 401 (the token is wrong or expired)", failures: 3 }),
    withPass("gitlab", { at, ok: true, failures: 0 }),
    withPass("jira"),
    withPass("mattermost", { at, ok: false, error: "connection refused", failures: 1 }),
  ];
  test.each([
    ["a failed pass", "github", true],
    ["a pass that went well", "gitlab", false],
    ["no pass yet", "jira", false],
    ["no such connector", "youtrack", false],
  ])("%s", (_name, id, shown) => expect(failingPass(connectors, id) !== undefined).toBe(shown));

  // The catalogue's parameters as the text: the count is named only after more than one failure.
  const t = (key: string, p?: Record<string, unknown>) => `${key}(${Object.keys(p ?? {}).sort().map((k) => `${k}=${p?.[k]}`).join(",")})`;
  test("the text says when, why and, after a run of failures, how many", () => {
    const once = failedPassText(t, failingPass(connectors, "mattermost")!);
    expect(once).toMatch(/^sources\.lastPass\.failed\(error=connection refused,when=[^)]+\)$/);
    const thrice = failedPassText(t, failingPass(connectors, "github")!);
    expect(thrice).toMatch(/^sources\.lastPass\.failed\(error=HTTP 401 \(the token is wrong or expired\),when=.+\) · sources\.lastPass\.inARow\(count=3,n=3\)$/);
  });

  // A pass that reached no server says which and where to look, where the screen names the
  // place; the tracker's own text stands for any other failure, and where no place is given.
  const raw = 'Get "http://127.0.0.1:9/rest": Failed to connect to 127.0.0.1 port 9';
  test.each<[string, PassOutcome["reason"], string | undefined, string]>([
    ["refused, on Sources", { kind: "cannot_connect", host: "127.0.0.1:9" }, "Sources → Jira", "common.unreached.cannotConnect(host=127.0.0.1:9,where=Sources → Jira)"],
    ["no name, on Sources", { kind: "cannot_resolve", host: "jira.example.com" }, "Sources → Jira", "common.unreached.cannotResolve(host=jira.example.com,where=Sources → Jira)"],
    ["a time-out, on Sources", { kind: "timeout", host: "jira.example.com" }, "Sources → Jira", "common.unreached.timeout(host=jira.example.com,where=Sources → Jira)"],
    ["refused, on Diagnostics", { kind: "cannot_connect", host: "127.0.0.1:9" }, undefined, raw],
    ["a kind this UI does not know", { kind: "tls", host: "127.0.0.1:9" }, "Sources → Jira", raw],
    ["no host", { kind: "cannot_connect", host: "" }, "Sources → Jira", raw],
    ["no reason", undefined, "Sources → Jira", raw],
  ])("%s", (_name, reason, where, error) => {
    const pass: PassOutcome = { at, ok: false, error: raw, failures: 1, reason };
    expect(failedPassText(t, pass, where)).toContain(`sources.lastPass.failed(error=${error},when=`);
  });
});

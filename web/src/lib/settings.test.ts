import { describe, expect, test } from "vitest";
import {
  batteryIntervalError,
  clickhouseBody,
  clickhouseDirty,
  clickhouseFieldsOf,
  clickhouseLine,
  idleError,
  intervalError,
  mainErrors,
  mainFormOf,
  mainSaveBody,
  mainSaveEnabled,
  powerLine,
  retentionError,
  shownError,
  updateStatusKey,
} from "./settings";
import { SECRET_MASK } from "./families";

describe("field validation", () => {
  // [validator, text, error key or undefined]
  const cases: [string, (s: string) => string | undefined, string, string | undefined][] = [
    ["interval", intervalError, "14", "settings.snapshotInterval.minError"],
    ["interval", intervalError, "15", undefined],
    ["interval", intervalError, "600", undefined],
    ["interval", intervalError, "601", "settings.snapshotInterval.maxError"],
    ["interval", intervalError, "30.5", "settings.snapshotInterval.minError"],
    ["interval", intervalError, "abc", "settings.snapshotInterval.minError"],
    ["interval", intervalError, "", "settings.snapshotInterval.minError"], // empty reads as 0
    ["interval", intervalError, " 60 ", undefined],
    // Only decimal digits: other number spellings would save a value the field never showed.
    ["interval", intervalError, "0x20", "settings.snapshotInterval.minError"],
    ["interval", intervalError, "1e2", "settings.snapshotInterval.minError"],
    ["interval", intervalError, "+60", "settings.snapshotInterval.minError"],
    ["retention", retentionError, "1e3", "settings.retention.invalidError"],
    ["idle", idleError, "0b11", "settings.idle.invalidError"],
    ["idle", idleError, "0", undefined],
    ["idle", idleError, "", undefined],
    ["idle", idleError, "240", undefined],
    ["idle", idleError, "241", "settings.idle.maxError"],
    ["idle", idleError, "-1", "settings.idle.invalidError"],
    ["idle", idleError, "1.5", "settings.idle.invalidError"],
    ["retention", retentionError, "0", undefined],
    ["retention", retentionError, "100000", undefined],
    ["retention", retentionError, "-3", "settings.retention.invalidError"],
    ["retention", retentionError, "7d", "settings.retention.invalidError"],
    ["battery", batteryIntervalError, "0", undefined],
    ["battery", batteryIntervalError, "1", "settings.batteryInterval.invalidError"],
    ["battery", batteryIntervalError, "10", "settings.batteryInterval.invalidError"],
    ["battery", batteryIntervalError, "14", "settings.batteryInterval.invalidError"],
    ["battery", batteryIntervalError, "15", undefined],
    ["battery", batteryIntervalError, "3600", undefined],
    ["battery", batteryIntervalError, "3601", "settings.batteryInterval.maxError"],
    ["battery", batteryIntervalError, "-15", "settings.batteryInterval.invalidError"],
  ];
  test.each(cases)("%s %j", (_name, check, text, want) => {
    expect(check(text)).toBe(want);
  });

  test("an empty field shows no error, but the error still counts", () => {
    expect(shownError("", intervalError(""))).toBeUndefined();
    expect(shownError("14", intervalError("14"))).toBe("settings.snapshotInterval.minError");
  });
});

const stored = {
  connectors: {
    window: { enabled: true, interval_secs: 60, options: { capture: "window", skip: ["a"] } },
    git: { enabled: false, interval_secs: 300 },
  },
  recording: { idle_secs: 300, exclude_apps: ["KeePassXC", "1Password"], exclude_titles: [], paused: false },
  screenshots: { ttl_days: 30, dedup: true, encrypt: false },
  battery: { enabled: true, window_interval_secs: 180, defer_ai: true },
};

describe("main Save", () => {
  const form = mainFormOf(stored);

  test("the stored configuration fills the texts; idle shows minutes", () => {
    expect(form).toEqual({ interval: "60", retention: "30", idle: "5", apps: "KeePassXC, 1Password", titles: "", battery: "180" });
    expect(mainFormOf({ ...stored, recording: { ...stored.recording, idle_secs: 90 } }).idle).toBe("1.5");
  });

  const enabled: [string, Partial<typeof form> | undefined, boolean][] = [
    ["unchanged", {}, false],
    ["interval changed", { interval: "90" }, true],
    ["retention changed", { retention: "0" }, true],
    ["battery interval changed", { battery: "0" }, true],
    ["idle changed", { idle: "10" }, true],
    ["apps swapped (order counts)", { apps: "1Password, KeePassXC" }, true],
    ["apps re-typed the same way", { apps: "KeePassXC,\n1Password, KeePassXC" }, false],
    ["a title added", { titles: "bank" }, true],
    ["changed but invalid", { interval: "14" }, false],
    ["empty interval", { interval: "" }, false],
    ["a stored 90 s idle is an error until corrected", { idle: "1.5" }, false],
  ];
  test.each(enabled)("%s", (_name, change, want) => {
    expect(mainSaveEnabled(stored, { ...form, ...change })).toBe(want);
  });

  test("nothing can be saved before the window entry and recording have loaded", () => {
    expect(mainSaveEnabled(undefined, { ...form, interval: "90" })).toBe(false);
    expect(mainSaveEnabled({ recording: stored.recording }, { ...form, interval: "90" })).toBe(false);
  });

  test("the change carries the window entry whole, with its options, and whole sections", () => {
    const body = mainSaveBody(stored, { ...form, interval: "120", idle: "0", apps: "Vault, ,Vault\nBank", retention: "7", battery: "600" });
    expect(body).toEqual({
      connectors: { window: { enabled: true, interval_secs: 120, options: { capture: "window", skip: ["a"] } } },
      recording: { idle_secs: 0, exclude_apps: ["Vault", "Bank"], exclude_titles: [] },
      screenshots: { ttl_days: 7, dedup: true, encrypt: false },
      battery: { enabled: true, window_interval_secs: 600, defer_ai: true },
    });
    expect(body.connectors?.git).toBeUndefined();
  });

  test("sections not loaded are left out", () => {
    const body = mainSaveBody({ connectors: stored.connectors, recording: stored.recording }, form);
    expect(Object.keys(body).sort()).toEqual(["connectors", "recording"]);
  });

  test("every field's error is reported together", () => {
    expect(mainErrors({ interval: "601", retention: "-1", idle: "300", apps: "", titles: "", battery: "5" })).toEqual({
      interval: "settings.snapshotInterval.maxError",
      retention: "settings.retention.invalidError",
      idle: "settings.idle.maxError",
      battery: "settings.batteryInterval.invalidError",
    });
  });
});

const t = (key: string, p?: Record<string, unknown>) => (p ? `${key}${JSON.stringify(p)}` : key);

describe("status lines", () => {
  const power: [string, Parameters<typeof powerLine>[1], boolean | undefined, string][] = [
    ["unknown", { known: false, on_battery: false, percent: -1 }, false, ""],
    ["absent", undefined, false, ""],
    ["on battery with charge", { known: true, on_battery: true, percent: 42 }, false, 'settings.power.onBattery{"charge":", 42 %"}'],
    [
      "on battery in battery mode",
      { known: true, on_battery: true, percent: 0 },
      true,
      'settings.power.onBattery{"charge":", 0 %"}settings.power.batteryModeSuffix',
    ],
    ["on battery without charge", { known: true, on_battery: true, percent: -1 }, false, 'settings.power.onBattery{"charge":""}'],
    ["on mains with charge", { known: true, on_battery: false, percent: 100 }, false, 'settings.power.onMains{"charge":", 100 %"}'],
    ["on mains without battery", { known: true, on_battery: false, percent: -1 }, false, "settings.power.noBatteryStatus"],
  ];
  test.each(power)("power %s", (_name, p, mode, want) => {
    expect(powerLine(t, p, mode)).toBe(want);
  });

  const time = (ts: string) => ts.slice(11, 16);
  const ch: [string, Parameters<typeof clickhouseLine>[1], string][] = [
    ["not loaded", undefined, ""],
    ["off", { enabled: false, last_ok: "2026-12-15T10:20:00Z" }, ""],
    ["error", { enabled: true, error: "connection refused", last_ok: "2026-12-15T10:20:00Z" }, ""],
    ["never copied", { enabled: true, pending: 12 }, "settings.clickhouse.status.neverCopied"],
    ["pending", { enabled: true, last_ok: "2026-12-15T10:20:00Z", pending: 1500 }, 'clickhouse.pending{"time":"10:20","count":1500,"n":"#1500"}'],
    ["copied", { enabled: true, last_ok: "2026-12-15T10:20:00Z", pending: 0 }, 'settings.clickhouse.status.copiedAt{"time":"10:20"}'],
  ];
  test.each(ch)("clickhouse %s", (_name, s, want) => {
    expect(clickhouseLine(t, s, time, (n) => `#${n}`)).toBe(want);
  });

  const upd: [string, Parameters<typeof updateStatusKey>[0], string][] = [
    ["not checked", { current: "1.2.3", state: "idle" }, ""],
    ["up to date", { current: "1.2.3", state: "idle", checked_at: "2026-12-15T10:00:00Z" }, "updates.status.upToDate"],
    ["v-prefixed release", { current: "v1.2.3-rc1", state: "idle", checked_at: "x" }, "updates.status.upToDate"],
    ["development build", { current: "dev", state: "idle", checked_at: "x" }, "updates.status.devBuild"],
    ["two numbers only", { current: "1.2", state: "idle", checked_at: "x" }, "updates.status.devBuild"],
    ["check failed", { current: "1.2.3", state: "idle", checked_at: "x", error: "offline" }, ""],
    ["release offered", { current: "1.2.3", state: "available", checked_at: "x", latest: { version: "1.3.0" } }, ""],
  ];
  test.each(upd)("update %s", (_name, u, want) => {
    expect(updateStatusKey(u)).toBe(want);
  });
});

describe("ClickHouse card", () => {
  const section = { enabled: true, url: "http://127.0.0.1:8123", database: "qor", user: "", interval_secs: 60, allow_remote: false, password: SECRET_MASK };

  test("saving without a typed password sends the mask back, which keeps the stored one", () => {
    const f = { ...clickhouseFieldsOf(section), user: " me " };
    expect(clickhouseBody(section, f, true).sinks?.clickhouse).toEqual({ ...section, user: "me", password: SECRET_MASK });
  });

  test("a typed password is sent; no stored password sends empty", () => {
    expect(clickhouseBody(section, { ...clickhouseFieldsOf(section), password: "s3cret" }, false).sinks?.clickhouse).toMatchObject({
      enabled: false,
      password: "s3cret",
    });
    const bare = { ...section, password: undefined };
    expect(clickhouseBody(bare, clickhouseFieldsOf(bare), true).sinks?.clickhouse?.password).toBe("");
  });

  test("Save is offered only for a real change", () => {
    const f = clickhouseFieldsOf(section);
    expect(clickhouseDirty(section, f)).toBe(false);
    expect(clickhouseDirty(section, { ...f, url: " http://127.0.0.1:8123 " })).toBe(false);
    expect(clickhouseDirty(section, { ...f, database: "q2" })).toBe(true);
    expect(clickhouseDirty(section, { ...f, allowRemote: true })).toBe(true);
    expect(clickhouseDirty(section, { ...f, password: "x" })).toBe(true);
  });
});

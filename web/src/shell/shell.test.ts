import { beforeAll, describe, expect, test } from "vitest";
import i18n, { resolveTags } from "../i18n";
import { recorderDetail, recorderLabel, recorderState, type PollFailure } from "./recorder";
import type { Status } from "../lib/api";

// The shell module pulls in every screen; its pure parts are tested through small copies of its inputs.
const routeOf = async (hash: string) => (await import("./App")).routeOf(hash);

beforeAll(async () => {
  await i18n.changeLanguage("en");
});

describe("language resolution", () => {
  test.each([
    [["zh-CN"], "zh-Hans"],
    [["zh-TW"], "zh-Hans"],
    [["pt"], "pt-BR"],
    [["pt-PT"], "pt-BR"],
    [["de-AT", "ru"], "de"],
    [["xx-invalid-tag-!!", "fr-CA"], "fr"],
    [["sv-SE", "de"], "en"], // the first tag that parses decides
    [[], "en"],
  ])("%j resolves to %s", (tags, want) => expect(resolveTags(tags)).toBe(want));
});

describe("routes", () => {
  test.each([
    ["", "today"],
    ["#calendar", "calendar"],
    ["#welcome", "welcome"],
    ["#nope", "today"],
    ["#Today", "today"],
  ])("hash %j is route %s", async (hash, want) => expect(await routeOf(hash)).toBe(want));
});

const t = (key: string, p?: Record<string, unknown>) => String(i18n.t(key, p ?? {}));
const base: Status = {
  version: "1",
  data_dir: "/d",
  observations: 0,
  tracking: true,
  recording: { paused: false },
  ai: { provider: "off", state: "off" },
};

describe("recorder panel", () => {
  test.each<[string, Status | undefined, boolean, string]>([
    ["poll failed", base, true, "error"],
    ["AI error", { ...base, ai: { provider: "bundled", state: "error" } }, false, "error"],
    ["recording", base, false, "rec"],
    ["paused", { ...base, recording: { paused: true } }, false, "paused"],
    ["tracking off", { ...base, tracking: false }, false, "paused"],
    ["no status yet", undefined, false, "paused"],
  ])("%s → %s", (_name, status, failed, want) => expect(recorderState(status, failed)).toBe(want));

  test("detail lines", () => {
    const time = () => "14:30";
    expect(recorderDetail(t, base, undefined, "unreachable", time)).toBe("The tracker is not responding");
    // The tracker answered a request without a valid token: it did respond.
    expect(recorderDetail(t, base, undefined, "unauthorized", time)).toBe(t("common.error.unauthorized"));
    expect(recorderDetail(t, undefined, undefined, undefined, time)).toBe("…");
    expect(recorderDetail(t, { ...base, tracking: false }, undefined, undefined, time)).toBe(t("rec.noShots"));
    expect(recorderDetail(t, { ...base, recording: { paused: true } }, undefined, undefined, time)).toBe(t("rec.noShots"));
    expect(recorderDetail(t, { ...base, recording: { paused: true, paused_until: "2026-01-01T14:30:00Z" } }, undefined, undefined, time)).toBe(
      t("rec.pausedUntil", { time: "14:30" }),
    );
    expect(recorderDetail(t, { ...base, recording: { paused: false, away: true } }, undefined, undefined, time)).toBe(t("rec.away"));
    expect(recorderDetail(t, base, { connectors: { window: { interval_secs: 30 } } }, undefined, time)).toBe(
      t("rec.every", { secs: 30, ai: t("app.recState.off") }),
    );
    expect(recorderDetail(t, { ...base, ai: { provider: "x", state: "weird" } }, {}, undefined, time)).toBe(t("rec.every", { secs: 60, ai: "weird" }));
  });

  // The label must never claim recording while the panel is in its error state.
  test.each<[string, Status | undefined, PollFailure, string]>([
    ["tracker down", base, "unreachable", "Not connected"],
    ["token refused", base, "unauthorized", "Not connected"],
    ["tracker down before any status", undefined, "unreachable", "Not connected"],
    ["AI failed while tracking", { ...base, ai: { provider: "bundled", state: "error" } }, undefined, "AI error"],
    ["recording", base, undefined, "Recording"],
    ["paused", { ...base, recording: { paused: true } }, undefined, "Paused"],
  ])("label: %s → %s", (_name, status, failure, want) =>
    expect(recorderLabel(t, recorderState(status, failure !== undefined), failure)).toBe(want),
  );
});

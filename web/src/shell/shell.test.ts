import { beforeAll, describe, expect, test } from "vitest";
import i18n, { resolveTags } from "../i18n";
import { aiFailed, recorderButton, recorderDetail, recorderLabel, recorderState, type PollFailure } from "./recorder";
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
const aiError = { provider: "external", state: "error", message: "cannot reach 127.0.0.1:9" };
const down: PollFailure = { kind: "unreachable", message: "The tracker is not responding" };
const refused: PollFailure = { kind: "unauthorized", message: "missing or wrong token" };
const answered: PollFailure = { kind: "answer", message: "count observations: database is locked" };

describe("recorder panel", () => {
  // The label and the button come from tracking and the pause alone; the AI's failure is a mark
  // of its own, and only a failed poll is the error state, where the button cannot act.
  test.each<[string, Status | undefined, PollFailure, string, string, "pause" | "play", boolean, boolean]>([
    ["recording", base, undefined, "Recording", "Pause recording", "pause", false, false],
    ["paused", { ...base, recording: { paused: true } }, undefined, "Paused", "Resume recording", "play", false, false],
    ["tracking off", { ...base, tracking: false }, undefined, "Off", "Start recording", "play", false, false],
    ["tracking off and paused", { ...base, tracking: false, recording: { paused: true } }, undefined, "Off", "Start recording", "play", false, false],
    ["AI failed, tracking off", { ...base, tracking: false, ai: aiError }, undefined, "Off", "Start recording", "play", false, true],
    ["AI failed while recording", { ...base, ai: aiError }, undefined, "Recording", "Pause recording", "pause", false, true],
    ["AI failed while paused", { ...base, recording: { paused: true }, ai: aiError }, undefined, "Paused", "Resume recording", "play", false, true],
    ["tracker down", base, down, "Not connected", "Pause recording", "pause", true, false],
    ["token refused, AI failed", { ...base, ai: aiError }, refused, "Not connected", "Pause recording", "pause", true, false],
    ["tracker down before any status", undefined, down, "Not connected", "Start recording", "play", true, false],
    // It answered, with an error: connected, and nothing known of the recorder.
    ["status answered with an error", base, answered, "Tracker error", "Pause recording", "pause", true, false],
    ["no status yet", undefined, undefined, "", "Start recording", "play", true, false],
  ])("%s", (_name, status, failure, label, name, icon, disabled, alert) => {
    expect(recorderLabel(t, recorderState(status, failure), failure)).toBe(label);
    expect(recorderButton(t, status, failure)).toEqual({ icon, label: name, disabled });
    expect(aiFailed(status, failure)).toBe(alert);
  });

  test("detail lines", () => {
    const time = () => "14:30";
    expect(recorderDetail(t, base, undefined, down, time)).toBe("The tracker is not responding");
    // The tracker answered a request without a valid token: it did respond.
    expect(recorderDetail(t, base, undefined, refused, time)).toBe(t("common.error.unauthorized"));
    // An error answer is the tracker's own reason.
    expect(recorderDetail(t, base, undefined, answered, time)).toBe("count observations: database is locked");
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
});

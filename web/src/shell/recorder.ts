// The recorder panel's state, texts and button, as pure functions of the shell's poll.
import type { PartialConfig, Status } from "../lib/api";

type T = (key: string, params?: Record<string, unknown>) => string;

export type RecState = "rec" | "paused" | "error";

import type { PollFailure } from "../lib/tracker";
export type { PollFailure };

export function recorderState(status: Status | undefined, pollFailed: boolean): RecState {
  if (pollFailed || status?.ai?.state === "error") return "error";
  if (status && status.tracking && !status.recording?.paused) return "rec";
  return "paused";
}

/**
 * The panel's label. In the error state it never says "Recording": without the tracker's
 * answer nothing is known to record, and an AI failure is named as such.
 */
export function recorderLabel(t: T, state: RecState, failure: PollFailure): string {
  if (state === "paused") return t("rec.paused");
  if (state === "error") return failure ? t("rec.notConnected") : t("rec.aiError");
  return t("rec.recording");
}

const AI_STATE_KEYS: Record<string, string> = {
  off: "app.recState.off",
  not_installed: "app.recState.notInstalled",
  installing: "app.recState.installing",
  stopped: "app.recState.ready",
  ready: "app.recState.ready",
  starting: "app.recState.starting",
  error: "app.recState.error",
};

export function windowInterval(config: PartialConfig | undefined): number {
  const list = config?.connectors;
  const entry = Array.isArray(list) ? list.find((c: { id?: string }) => c?.id === "window") : list?.window;
  const secs = entry?.interval_secs;
  return typeof secs === "number" && secs > 0 ? secs : 60;
}

export function recorderDetail(
  t: T,
  status: Status | undefined,
  config: PartialConfig | undefined,
  failure: PollFailure,
  formatTime: (ts: string) => string,
): string {
  if (failure === "unauthorized") return t("common.error.unauthorized");
  if (failure) return t("common.error.coreNotResponding");
  if (!status) return "…";
  if (!status.tracking) return t("rec.noShots");
  const rec = status.recording ?? { paused: false };
  if (rec.paused) return rec.paused_until ? t("rec.pausedUntil", { time: formatTime(rec.paused_until) }) : t("rec.noShots");
  if (rec.away) return t("rec.away");
  const state = status.ai?.state ?? "";
  const ai = AI_STATE_KEYS[state] ? t(AI_STATE_KEYS[state]) : state;
  return t("rec.every", { secs: windowInterval(config), ai });
}

// The recorder panel's state, texts and button, as pure functions of the shell's poll.
import type { PartialConfig, Status } from "../lib/api";
import { pollFailureText, type PollFailure } from "../lib/tracker";
export type { PollFailure };

type T = (key: string, params?: Record<string, unknown>) => string;

/**
 * What the window recorder does, from `tracking` and `recording.paused` alone: the AI's state
 * never changes it (an AI failure is a mark of its own). "error" is a failed status request:
 * nothing is known then (a failed configuration request is not: the status still tells). "unknown"
 * is before the first status.
 */
export type RecState = "rec" | "paused" | "off" | "error" | "unknown";

export function recorderState(status: Status | undefined, failure: PollFailure): RecState {
  if (failure) return "error";
  if (!status) return "unknown";
  if (!status.tracking) return "off";
  return status.recording?.paused ? "paused" : "rec";
}

/**
 * The panel's label; none before the first status. A failed status request reads "not connected"
 * unless the tracker answered it with an error of its own.
 */
export function recorderLabel(t: T, state: RecState, failure?: PollFailure): string {
  switch (state) {
    case "rec":
      return t("rec.recording");
    case "paused":
      return t("rec.paused");
    case "off":
      return t("rec.off");
    case "error":
      return failure?.kind === "answer" ? t("rec.trackerError") : t("rec.notConnected");
    default:
      return "";
  }
}

/** What the toggle does, by the last status the shell has. */
export type RecAction = "pause" | "resume" | "start";

export function recorderAction(status: Status | undefined): RecAction {
  if (!status || !status.tracking) return "start";
  return status.recording?.paused ? "resume" : "pause";
}

const ACTION_KEYS: Record<RecAction, string> = { pause: "rec.pause", resume: "rec.resume", start: "rec.start" };

/**
 * The toggle: its icon and its name say what a click does. It is disabled while the tracker's
 * answer is missing (before the first status, after a failed poll): a click could only guess.
 */
export function recorderButton(t: T, status: Status | undefined, failure: PollFailure): { icon: "pause" | "play"; label: string; disabled: boolean } {
  const action = recorderAction(status);
  return { icon: action === "pause" ? "pause" : "play", label: t(ACTION_KEYS[action]), disabled: !status || failure !== undefined };
}

/** Whether the panel carries the AI's alert mark: the AI failed while the tracker answers. */
export function aiFailed(status: Status | undefined, failure: PollFailure): boolean {
  return !failure && status?.ai?.state === "error";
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
  if (failure) return pollFailureText(t, failure) ?? "";
  if (!status) return "…";
  if (!status.tracking) return t("rec.noShots");
  const rec = status.recording ?? { paused: false };
  if (rec.paused) return rec.paused_until ? t("rec.pausedUntil", { time: formatTime(rec.paused_until) }) : t("rec.noShots");
  if (rec.away) return t("rec.away");
  const state = status.ai?.state ?? "";
  const ai = AI_STATE_KEYS[state] ? t(AI_STATE_KEYS[state]) : state;
  return t("rec.every", { secs: windowInterval(config), ai });
}

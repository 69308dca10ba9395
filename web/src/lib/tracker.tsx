// One store of the tracker's state that the shell and the screens share: the last status and
// configuration of the shell's 5-second poll (and why it failed, if it did), today's date and
// today's day view (the one request for it that the sidebar and the Today screen share), and
// `refresh`, which polls again at once after a screen changed something.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import { api, isUnauthorized, type Config, type DayAnswer, type Status } from "./api";
import { useDay, type DayView, type Resource } from "./useResource";

/** Why the last poll failed: the tracker did not answer, or it refused the page's token. */
export type PollFailure = "unreachable" | "unauthorized" | undefined;

export interface TrackerState {
  status?: Status;
  config?: Config;
  failure: PollFailure;
  today: string;
  todayView: Resource<DayView>;
  refresh: () => void;
}

export const STATUS_POLL_MS = 5_000;

const TrackerContext = createContext<TrackerState | undefined>(undefined);
export const TrackerProvider = TrackerContext.Provider;

/** The shared state, for any component under the shell. */
export function useTracker(): TrackerState {
  const state = useContext(TrackerContext);
  if (!state) throw new Error("useTracker is used outside the shell");
  return state;
}

// The first status, configuration and today's day, asked for before the first render so the
// answers travel while the page's script still builds the screen; each is used once.
interface Early {
  status?: Promise<Status>;
  config?: Promise<Config>;
  day?: { date: string; answer: Promise<DayAnswer> };
}
let early: Early = {};

/** Starts the shell's first requests at once; its first poll and first day load take them. */
export function prefetch(today: string): void {
  // Until a poll takes it, a failed answer is nobody's error yet.
  const held = <T,>(p: Promise<T>) => (p.catch(() => {}), p);
  early = { status: held(api.status()), config: held(api.config()), day: { date: today, answer: held(api.day(today)) } };
}

function takeEarly<K extends "status" | "config">(k: K): Early[K] {
  const p = early[k];
  early[k] = undefined;
  return p;
}

/** Today's day: the answer asked for before the first render when it is for `date`, else a new one. */
export function fetchToday(date: string): Promise<DayAnswer> {
  const d = early.day;
  early.day = undefined;
  return d && d.date === date ? d.answer : api.day(date);
}

/** The shell's side: polls status and configuration together, and today's day. */
export function useTrackerPoll(today: string): TrackerState {
  const [status, setStatus] = useState<Status | undefined>(undefined);
  const [config, setConfig] = useState<Config | undefined>(undefined);
  const [failure, setFailure] = useState<PollFailure>(undefined);
  const seq = useRef(0);

  const poll = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const [s, c] = await Promise.all([takeEarly("status") ?? api.status(), takeEarly("config") ?? api.config()]);
      if (mine !== seq.current) return;
      setStatus(s);
      setConfig(c);
      setFailure(undefined);
    } catch (err) {
      if (mine === seq.current) setFailure(isUnauthorized(err) ? "unauthorized" : "unreachable");
    }
  }, []);

  useEffect(() => {
    void poll();
    const id = setInterval(() => void poll(), STATUS_POLL_MS);
    return () => clearInterval(id);
  }, [poll]);

  const todayView = useDay(today, today, { fetchDay: fetchToday });
  const refresh = useCallback(() => void poll(), [poll]);
  return { status, config, failure, today, todayView, refresh };
}

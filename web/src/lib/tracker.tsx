// One store of the tracker's state that the shell and the screens share: the last status and
// configuration of the shell's poll (and why it failed, if it did), today's date and today's day
// view (the one request for it that the sidebar and the Today screen share). Screens read the
// status and configuration only from here: `saveConfig` sends a change and polls at once, so
// the sidebar, the recorder panel and every open form see the same answer.
import { createContext, useCallback, useContext, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { api, errorMessage, isUnauthorized, type Config, type DayAnswer, type PartialConfig, type Status } from "./api";
import { useDay, type DayView, type Resource } from "./useResource";

/** Why the last poll failed: the tracker did not answer, or it refused the page's token. */
export type PollFailure = "unreachable" | "unauthorized" | undefined;

export interface Snapshot {
  status?: Status;
  config?: Config;
  failure: PollFailure;
}

/** What a save of the configuration came to; `config` is the store's after the poll that follows. */
export interface SaveOutcome {
  error?: string;
  config?: Config;
}

export interface TrackerState extends Snapshot {
  today: string;
  todayView: Resource<DayView>;
  /** Polls status and configuration at once; settles when the answer is in the store. */
  refresh: () => Promise<void>;
  saveConfig: (partial: PartialConfig) => Promise<SaveOutcome>;
  /** Asks for the shared poll to run at least every `ms` until the returned release is called. */
  pollEvery: (ms: number) => () => void;
}

export const STATUS_POLL_MS = 5_000;

/**
 * The store without React. Each poll is numbered and only the newest one's answer is applied,
 * so a slow answer of an older poll never overwrites a newer state (a save's own answer counts
 * as the newest when it arrives). Listeners hear every change; `interval` is the shortest poll
 * any screen asked for, at most `STATUS_POLL_MS`.
 */
export class TrackerStore {
  private snap: Snapshot = { failure: undefined };
  private seq = 0;
  private readonly listeners = new Set<() => void>();
  private readonly wants = new Map<number, number>();
  private nextWant = 0;

  constructor(
    private readonly fetchStatus: () => Promise<Status>,
    private readonly fetchConfig: () => Promise<Config>,
    private readonly putConfig: (partial: PartialConfig) => Promise<Config> = api.putConfig,
  ) {}

  get = (): Snapshot => this.snap;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  interval(): number {
    return Math.min(STATUS_POLL_MS, ...this.wants.values());
  }

  want(ms: number): () => void {
    const id = ++this.nextWant;
    this.wants.set(id, ms);
    this.emit();
    return () => {
      if (this.wants.delete(id)) this.emit();
    };
  }

  poll = async (): Promise<void> => {
    const mine = ++this.seq;
    try {
      const [status, config] = await Promise.all([this.fetchStatus(), this.fetchConfig()]);
      if (mine === this.seq) this.set({ status, config, failure: undefined });
    } catch (err) {
      if (mine === this.seq) this.set({ ...this.snap, failure: isUnauthorized(err) ? "unauthorized" : "unreachable" });
    }
  };

  saveConfig = async (partial: PartialConfig): Promise<SaveOutcome> => {
    let error: string | undefined;
    try {
      // Shown at once; the poll that follows at once also drops any poll sent before the save.
      const config = await this.putConfig(partial);
      this.set({ ...this.snap, config });
    } catch (err) {
      error = errorMessage(err);
    }
    await this.poll();
    return { error, config: this.snap.config };
  };

  private set(next: Snapshot): void {
    this.snap = next;
    this.emit();
  }

  private emit(): void {
    for (const fn of [...this.listeners]) fn();
  }
}

const TrackerContext = createContext<TrackerState | undefined>(undefined);
export const TrackerProvider = TrackerContext.Provider;

/** The shared state, for any component under the shell. */
export function useTracker(): TrackerState {
  const state = useContext(TrackerContext);
  if (!state) throw new Error("useTracker is used outside the shell");
  return state;
}

/** Makes the shared status poll run at least every `ms` while the caller is shown (0: no wish). */
export function usePollEvery(ms: number): void {
  const { pollEvery } = useTracker();
  useEffect(() => (ms > 0 ? pollEvery(ms) : undefined), [ms, pollEvery]);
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

/** The shell's side: owns the store, polls it, and today's day. */
export function useTrackerPoll(today: string): TrackerState {
  const store = useRef<TrackerStore | null>(null);
  store.current ??= new TrackerStore(
    () => takeEarly("status") ?? api.status(),
    () => takeEarly("config") ?? api.config(),
  );
  const s = store.current;
  const snap = useSyncExternalStore(s.subscribe, s.get);
  const [intervalMs, setIntervalMs] = useState(() => s.interval());
  useEffect(() => s.subscribe(() => setIntervalMs(s.interval())), [s]);

  useEffect(() => void s.poll(), [s]);
  useEffect(() => {
    const id = setInterval(() => void s.poll(), intervalMs);
    return () => clearInterval(id);
  }, [s, intervalMs]);

  const todayView = useDay(today, today, { fetchDay: fetchToday });
  const pollEvery = useCallback((ms: number) => s.want(ms), [s]);
  return { ...snap, today, todayView, refresh: s.poll, saveConfig: s.saveConfig, pollEvery };
}

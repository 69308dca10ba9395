// One store of the tracker's state that the shell and the screens share: the last status and
// configuration of the shell's poll (and why it failed, if it did), today's date and today's day
// view (the one request for it that the sidebar and the Today screen share). Screens read the
// status and configuration only from here: `saveConfig` sends a change and polls at once, so
// the sidebar, the recorder panel and every open form see the same answer.
import { createContext, useCallback, useContext, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { ApiError, answerOf, api, errorMessage, isUnauthorized, type Config, type DayAnswer, type PartialConfig, type Status } from "./api";
import { useDay, type DayView, type Resource } from "./useResource";

/**
 * Why a request of the shell's poll failed: no answer came ("unreachable"), the tracker refused the
 * page's token ("unauthorized"), or it answered with an error ("answer"), whose text is `message`.
 */
export type PollFailure = { kind: "unreachable" | "unauthorized" | "answer"; message: string } | undefined;

export function pollFailureOf(err: unknown): NonNullable<PollFailure> {
  if (isUnauthorized(err)) return { kind: "unauthorized", message: errorMessage(err) };
  // Only an ApiError is an answer; anything else is a request that got none.
  return { kind: err instanceof ApiError ? "answer" : "unreachable", message: errorMessage(err) };
}

type T = (key: string, params?: Record<string, unknown>) => string;

/**
 * The shared text of a failed request of the poll; none without one. An error answer is the
 * tracker's own reason, wrapped in `answerKey` (with `error`) when one is given.
 */
export function pollFailureText(t: T, failure: PollFailure, answerKey?: string): string | undefined {
  if (!failure) return undefined;
  if (failure.kind === "unauthorized") return t("common.error.unauthorized");
  if (failure.kind === "unreachable") return t("common.error.coreNotResponding");
  return answerKey ? t(answerKey, { error: failure.message }) : failure.message;
}

/** The text of a failed load of the configuration: what failed and the tracker's reason. */
export function configFailureText(t: T, failure: PollFailure): string | undefined {
  return pollFailureText(t, failure, "common.error.configNotLoaded");
}

/**
 * The status and the configuration are asked for together but fail apart: `failure` is the status
 * request's (the tracker's own state: only it makes the shell say "not connected"), and
 * `configFailure` the configuration's (forms that show it must not take input while it fails).
 * Each keeps the last answer that came.
 */
export interface Snapshot {
  status?: Status;
  config?: Config;
  failure: PollFailure;
  configFailure?: PollFailure;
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
    initial?: { status: Status; config: Config },
  ) {
    if (initial) this.snap = { ...initial, failure: undefined };
  }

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
    const [status, config] = await Promise.allSettled([this.fetchStatus(), this.fetchConfig()]);
    if (mine !== this.seq) return;
    const next: Snapshot = { ...this.snap };
    if (status.status === "fulfilled") [next.status, next.failure] = [status.value, undefined];
    else next.failure = pollFailureOf(status.reason);
    if (config.status === "fulfilled") [next.config, next.configFailure] = [config.value, undefined];
    else next.configFailure = pollFailureOf(config.reason);
    this.set(next);
  };

  saveConfig = async (partial: PartialConfig): Promise<SaveOutcome> => {
    let error: string | undefined;
    try {
      // Shown at once; the poll that follows at once also drops any poll sent before the save.
      const config = await this.putConfig(partial);
      this.set({ ...this.snap, config, configFailure: undefined });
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
// answers travel while the page's script still builds the screen; each is used once. Those that
// have arrived by the first render are its data (`takeSeed`), so the shell draws once with them
// instead of empty and then again.
interface Early {
  status?: Promise<Status>;
  config?: Promise<Config>;
  day?: { date: string; answer: Promise<DayAnswer> };
  arrived: { status?: Status; config?: Config; day?: DayAnswer };
}
let early: Early = { arrived: {} };

/** The requests the page's warm-up script sent before the application ran, if it did. */
interface PageEarly {
  date: string;
  status: Promise<Response>;
  config: Promise<Response>;
  day: Promise<Response>;
}
declare global {
  interface Window {
    __qorEarly?: PageEarly | null;
  }
}

/** Takes the warm-up script's requests when they are for `today`; marks them taken either way. */
function pageEarly(today: string): PageEarly | undefined {
  if (typeof window === "undefined") return undefined;
  const sent = window.__qorEarly;
  // From here on the warm-up script, should it run late, sends nothing.
  window.__qorEarly = null;
  return sent && sent.date === today ? sent : undefined;
}

/** Starts the shell's first requests at once (or takes the page's); its first poll and first day load take them. */
export function prefetch(today: string): void {
  const sent = pageEarly(today);
  const mine: Early = { arrived: {} };
  // Until a poll takes it, a failed answer is nobody's error yet; one that arrives is kept as a seed.
  const held = <T,>(p: Promise<T>, keep: (v: T) => void) => {
    p.then((v) => {
      if (early === mine) keep(v);
    }, () => {});
    return p;
  };
  mine.status = held(sent ? answerOf<Status>(sent.status) : api.status(), (v) => (mine.arrived.status = v));
  mine.config = held(sent ? answerOf<Config>(sent.config) : api.config(), (v) => (mine.arrived.config = v));
  mine.day = { date: today, answer: held(sent ? answerOf<DayAnswer>(sent.day) : api.day(today), (v) => (mine.arrived.day = v)) };
  early = mine;
}

/**
 * Settles when every early answer has come (or failed), or after `capMs`, whichever is first: the
 * first render waits that long at most for them, so a tracker that is slow to answer still gets
 * its empty shell at once.
 */
export function earlyAnswers(capMs: number): Promise<void> {
  const all = [early.status, early.config, early.day?.answer].filter((p) => p !== undefined);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const cap = new Promise<void>((ok) => (timer = setTimeout(ok, capMs)));
  return Promise.race([Promise.allSettled(all).then(() => undefined), cap]).finally(() => clearTimeout(timer));
}

/** What the first render starts from: the early answers that have arrived, each handed out once. */
export interface Seed {
  /** Both status and configuration, or neither: the shell's state needs the two together. */
  snapshot?: { status: Status; config: Config };
  day?: DayAnswer;
}

export function takeSeed(today: string): Seed {
  const seed: Seed = {};
  const a = early.arrived;
  if (a.status && a.config) {
    seed.snapshot = { status: a.status, config: a.config };
    early.status = early.config = undefined;
  }
  if (a.day && early.day?.date === today) {
    seed.day = a.day;
    early.day = undefined;
  }
  early.arrived = {};
  return seed;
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
  const seed = useRef<Seed | null>(null);
  seed.current ??= takeSeed(today);
  const store = useRef<TrackerStore | null>(null);
  store.current ??= new TrackerStore(
    () => takeEarly("status") ?? api.status(),
    () => takeEarly("config") ?? api.config(),
    api.putConfig,
    seed.current.snapshot,
  );
  const s = store.current;
  const snap = useSyncExternalStore(s.subscribe, s.get);
  const [intervalMs, setIntervalMs] = useState(() => s.interval());
  useEffect(() => s.subscribe(() => setIntervalMs(s.interval())), [s]);

  // A store that starts from the early answers has had its first poll.
  const seededPoll = useRef(seed.current.snapshot !== undefined);
  useEffect(() => {
    if (seededPoll.current) seededPoll.current = false;
    else void s.poll();
  }, [s]);
  useEffect(() => {
    const id = setInterval(() => void s.poll(), intervalMs);
    return () => clearInterval(id);
  }, [s, intervalMs]);

  const todayView = useDay(today, today, { fetchDay: fetchToday, seed: seed.current.day });
  const pollEvery = useCallback((ms: number) => s.want(ms), [s]);
  return { ...snap, today, todayView, refresh: s.poll, saveConfig: s.saveConfig, pollEvery };
}

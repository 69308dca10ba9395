// The polling data hook every screen loads through.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage, isUnauthorized, isUnreachable, type DayAnswer } from "./api";
import { appIcon, normalizeCategory, type AppIcon, type Category } from "./families";

export interface Resource<T> {
  data: T;
  loading: boolean;
  /** The last load's failure message; the data shown stays that of the last success. */
  error?: string;
  /** The last load failed because the page's token was missing or refused. */
  unauthorized?: boolean;
  /** The last load failed because the tracker could not be reached. */
  unreachable?: boolean;
  /** Whether the data shown came from the tracker for this key (not the initial value). */
  loaded: boolean;
  reload: () => void;
}

export type ResourceState<T> = Omit<Resource<T>, "reload">;

/**
 * The hook's loading rules without React: each load is numbered, and only the answer of the
 * newest one is applied, so a slow answer of an older load (another key, or a poll overtaken
 * by a reload) never overwrites a newer one. `stop` drops every answer still on its way.
 */
export class ResourceLoader<T> {
  private seq = 0;
  private key: string | null = null;
  constructor(
    private readonly initial: () => T,
    private readonly apply: (update: (s: ResourceState<T>) => ResourceState<T>) => void,
  ) {}

  load(key: string, fetcher: () => Promise<T>): void {
    const mine = ++this.seq;
    const keyChanged = this.key !== key;
    this.key = key;
    this.apply((s) =>
      keyChanged ? { data: this.initial(), loading: true, loaded: false } : { ...s, loading: true },
    );
    fetcher().then(
      (data) => {
        if (this.seq === mine) this.apply(() => ({ data, loading: false, loaded: true }));
      },
      (err) => {
        if (this.seq !== mine) return;
        this.apply((s) => ({
          data: s.data,
          loaded: s.loaded,
          loading: false,
          error: errorMessage(err),
          unauthorized: isUnauthorized(err),
          unreachable: isUnreachable(err),
        }));
      },
    );
  }

  /** Counts `key` as loaded, as if a load of it had just succeeded: its answer is already shown. */
  seed(key: string): void {
    this.key = key;
  }

  stop(): void {
    this.seq = -1;
  }
}

/**
 * Loads `fetcher` for each `key` and every `intervalMs`; while not `enabled` it loads nothing.
 * `seed`, when given, is the first key's answer already at hand: shown at once, and that key's
 * first load is left out (the polls go on as usual).
 */
export function useResource<T>(fetcher: () => Promise<T>, initial: T, key: unknown, intervalMs = 0, enabled = true, seed?: T): Resource<T> {
  const keyText = JSON.stringify(key) ?? "";
  const seeded = useRef(seed !== undefined && enabled);
  const [state, setState] = useState<ResourceState<T>>(() =>
    seeded.current ? { data: seed as T, loading: false, loaded: true } : { data: initial, loading: true, loaded: false },
  );
  const [tick, setTick] = useState(0);
  const fetcherRef = useRef(fetcher);
  fetcherRef.current = fetcher;
  const initialRef = useRef(initial);
  initialRef.current = initial;
  const loader = useRef<ResourceLoader<T> | null>(null);
  loader.current ??= new ResourceLoader<T>(() => initialRef.current, setState);

  const reload = useCallback(() => setTick((n) => n + 1), []);

  useEffect(() => {
    if (!enabled) return;
    if (seeded.current) {
      seeded.current = false;
      loader.current!.seed(keyText);
      return;
    }
    loader.current!.load(keyText, () => fetcherRef.current());
  }, [keyText, tick, enabled]);

  // A result that arrives after the screen went away is dropped.
  useEffect(() => () => loader.current!.stop(), []);

  useEffect(() => {
    if (!(intervalMs > 0) || !enabled) return;
    const id = setInterval(reload, intervalMs);
    return () => clearInterval(id);
  }, [intervalMs, reload, enabled]);

  return { ...state, reload };
}

export interface Segment {
  start: number;
  end: number;
  category: Category;
  app?: string;
  task?: string;
}
export interface JournalEntry {
  id: number;
  time: number; // local clock minute
  app: string;
  icon: AppIcon;
  title: string;
  activity: string;
  category: Category;
  confidence: number;
  task?: string;
}
export interface DayView {
  day: string;
  segments: Segment[];
  pauses: { start: number; end: number }[];
  journal: JournalEntry[];
  observations: number;
  taskTitles?: Record<string, string>;
}

export function emptyDay(day: string): DayView {
  return { day, segments: [], pauses: [], journal: [], observations: 0 };
}

export function normalizeDay(a: DayAnswer): DayView {
  return {
    day: a.day,
    segments: (a.segments ?? []).map((s) => {
      const seg: Segment = { start: s.start, end: s.end, category: normalizeCategory(s.category) };
      if (s.app) seg.app = s.app;
      if (s.task) seg.task = s.task;
      return seg;
    }),
    pauses: (a.pauses ?? []).map((p) => ({ start: p.start, end: p.end })),
    journal: (a.journal ?? []).map((j) => {
      const e: JournalEntry = {
        id: j.observation_id,
        time: j.time,
        app: j.app ?? "",
        icon: appIcon(j.app),
        title: j.title ?? "",
        activity: j.activity ?? "",
        category: normalizeCategory(j.category),
        confidence: j.confidence ?? 0,
      };
      if (j.task) e.task = j.task;
      return e;
    }),
    observations: a.observations ?? 0,
    taskTitles: a.task_titles ?? undefined,
  };
}

export const DAY_POLL_MS = 30_000;

/**
 * A day view, polled every 30 s while it is today. `fetchDay` asks the tracker for a day (an
 * answer already on its way can stand in); `seed` is an answer already at hand for `date`; while
 * not `enabled` nothing is loaded.
 */
export function useDay(
  date: string,
  today: string,
  {
    enabled = true,
    fetchDay = api.day,
    seed,
  }: { enabled?: boolean; fetchDay?: (date: string) => Promise<DayAnswer>; seed?: DayAnswer } = {},
): Resource<DayView> {
  // The seed is read on the first render only; normalizing it again each render would cost a copy.
  const first = useRef<DayView | undefined>(undefined);
  if (seed && !first.current) first.current = normalizeDay(seed);
  return useResource(async () => normalizeDay(await fetchDay(date)), emptyDay(date), date, date === today ? DAY_POLL_MS : 0, enabled, first.current);
}

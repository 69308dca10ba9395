// The polling data hook every screen loads through.
import { useCallback, useEffect, useRef, useState } from "react";
import { api, errorMessage, type DayAnswer } from "./api";
import { appIcon, normalizeCategory, type AppIcon, type Category } from "./families";

export interface Resource<T> {
  data: T;
  loading: boolean;
  error?: string;
  reload: () => void;
}

export function useResource<T>(fetcher: () => Promise<T>, initial: T, key: unknown, intervalMs = 0): Resource<T> {
  const keyText = JSON.stringify(key) ?? "";
  const [state, setState] = useState<{ data: T; loading: boolean; error?: string }>({ data: initial, loading: true });
  const [tick, setTick] = useState(0);
  const lastKey = useRef<string | null>(null);
  const seq = useRef(0);
  const fetcherRef = useRef(fetcher);
  fetcherRef.current = fetcher;
  const initialRef = useRef(initial);
  initialRef.current = initial;

  const reload = useCallback(() => setTick((n) => n + 1), []);

  useEffect(() => {
    const mine = ++seq.current;
    const keyChanged = lastKey.current !== keyText;
    lastKey.current = keyText;
    setState((s) => ({ data: keyChanged ? initialRef.current : s.data, loading: true, error: s.error }));
    fetcherRef.current().then(
      (data) => {
        if (seq.current === mine) setState({ data, loading: false });
      },
      (err) => {
        if (seq.current === mine) setState((s) => ({ data: s.data, loading: false, error: errorMessage(err) }));
      },
    );
  }, [keyText, tick]);

  // A result that arrives after the screen went away is dropped.
  useEffect(() => () => void (seq.current = -1), []);

  useEffect(() => {
    if (!(intervalMs > 0)) return;
    const id = setInterval(reload, intervalMs);
    return () => clearInterval(id);
  }, [intervalMs, reload]);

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

/** A day view, polled every 30 s while it is today. */
export function useDay(date: string, today: string): Resource<DayView> {
  return useResource(async () => normalizeDay(await api.day(date)), emptyDay(date), date, date === today ? DAY_POLL_MS : 0);
}

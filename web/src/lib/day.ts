// A day's segments as the Today, Reports and Calendar screens present them: family runs,
// statistics, task totals and the chart's hour range. Pure functions of the day view.
import { categoryFamily, type Category, type Family } from "./families";
import type { Segment } from "./useResource";

/** Touching segments of one family, merged; the unit the lanes chart draws. */
export interface FamilyRun {
  family: Family;
  start: number;
  end: number;
  /** Distinct, in order of appearance. */
  categories: Category[];
  apps: string[];
  tasks: string[];
}

export interface DayStats {
  total: number;
  inTasks: number;
  noTask: number;
  first?: number;
  last?: number;
  /** The longest run that is not private; the earlier one on equal length. */
  longest?: FamilyRun;
}

export interface TaskTotal {
  id: string;
  min: number;
  /** Filled by the screens from the day's task titles; empty when there is none. */
  name?: string;
}

const addOnce = <T>(list: T[], v: T | undefined) => {
  if (v !== undefined && v !== "" && !list.includes(v)) list.push(v);
};

/**
 * Two segments of one family merge only when they touch and no other family's run began
 * between them.
 */
export function familyRuns(segments: readonly Segment[]): FamilyRun[] {
  const sorted = [...segments].sort((a, b) => a.start - b.start);
  const runs: FamilyRun[] = [];
  const lastOf = new Map<Family, FamilyRun>();
  for (const s of sorted) {
    const family = categoryFamily(s.category);
    const prev = lastOf.get(family);
    if (prev && prev === runs[runs.length - 1] && prev.end === s.start) {
      prev.end = s.end;
      addOnce(prev.categories, s.category);
      addOnce(prev.apps, s.app);
      addOnce(prev.tasks, s.task);
      continue;
    }
    const run: FamilyRun = { family, start: s.start, end: s.end, categories: [], apps: [], tasks: [] };
    addOnce(run.categories, s.category);
    addOnce(run.apps, s.app);
    addOnce(run.tasks, s.task);
    runs.push(run);
    lastOf.set(family, run);
  }
  return runs;
}

export function dayStats(segments: readonly Segment[]): DayStats {
  let total = 0;
  let inTasks = 0;
  let first: number | undefined;
  let last: number | undefined;
  for (const s of segments) {
    const len = s.end - s.start;
    total += len;
    if (s.task) inTasks += len;
    if (first === undefined || s.start < first) first = s.start;
    if (last === undefined || s.end > last) last = s.end;
  }
  let longest: FamilyRun | undefined;
  for (const r of familyRuns(segments)) {
    if (r.family === "private") continue;
    // Runs come in start order, so keeping the first of equal length keeps the earlier one.
    if (!longest || r.end - r.start > longest.end - longest.start) longest = r;
  }
  const stats: DayStats = { total, inTasks, noTask: total - inTasks };
  if (first !== undefined) stats.first = first;
  if (last !== undefined) stats.last = last;
  if (longest) stats.longest = longest;
  return stats;
}

/** Minutes per task, largest first; equal totals keep the order of first appearance. */
export function taskTotals(segments: readonly Segment[]): TaskTotal[] {
  const totals = new Map<string, number>();
  for (const s of segments) {
    if (!s.task) continue;
    totals.set(s.task, (totals.get(s.task) ?? 0) + (s.end - s.start));
  }
  // Map keeps insertion order and Array.prototype.sort is stable.
  return [...totals].map(([id, min]) => ({ id, min })).sort((a, b) => b.min - a.min);
}

export interface HourRange {
  first: number;
  last: number;
}

/** The full chart's base range; the small chart has none. */
export const FULL_RANGE: HourRange = { first: 9, last: 18 };
const NO_RANGE: HourRange = { first: 24, last: 0 };

/** The whole hours that cover the segments, widened from `base`; 9 to 18 when nothing is left. */
export function hourRange(segments: readonly Segment[], base: HourRange = NO_RANGE): HourRange {
  let { first, last } = base;
  for (const s of segments) {
    first = Math.min(first, Math.floor(s.start / 60));
    last = Math.max(last, Math.ceil(s.end / 60));
  }
  return last > first ? { first, last } : { ...FULL_RANGE };
}

type T = (key: string, params?: Record<string, unknown>) => string;

/**
 * "Code: Coding, Debugging"; the private family shows only the private text, and a family whose
 * only category is its namesake ("other", "meeting") only its name, not "Other: Other".
 */
export function runLabel(run: FamilyRun, t: T): string {
  if (run.family === "private") return t("private.text");
  const family = t(`family.${run.family}`);
  if (run.categories.length === 1 && run.categories[0] === run.family) return family;
  return `${family}: ${run.categories.map((c) => t(`category.${c}`)).join(", ")}`;
}

/** The run's apps then tasks; nothing for private runs or when both are empty. */
export function runDetails(run: FamilyRun): string | undefined {
  if (run.family === "private") return undefined;
  const parts = [...run.apps, ...run.tasks];
  return parts.length ? parts.join(" · ") : undefined;
}

/** Minutes per family, over all eight families. */
export function familyTotals(segments: readonly Segment[]): Record<Family, number> {
  const out = { code: 0, review: 0, research: 0, docs: 0, chat: 0, meeting: 0, private: 0, other: 0 } as Record<Family, number>;
  for (const s of segments) out[categoryFamily(s.category)] += s.end - s.start;
  return out;
}

// What the Reports screen draws from a report summary: day bars, family sums and task lines.
import type { Report, ReportTask } from "./api";
import { categoryFamily, FAMILIES, normalizeCategory, type Family } from "./families";
import { periodDays, type Period } from "./periods";

/** The summary of a period before its first answer, and of one that starts after today. */
export const EMPTY_REPORT: Report = { minutes: 0, observations: 0, in_tasks: 0, no_task: 0, days: [], categories: [], tasks: [] };

export interface DayBar {
  day: string;
  minutes: number;
  inTasks: number;
  /** After today: drawn outlined, without a fill. */
  later: boolean;
  /** Fill height in percent of the column, one decimal. */
  fill: string;
  /** The part in tasks, in percent of the fill, one decimal. */
  tasks: string;
}

const pct = (part: number, whole: number) => (whole > 0 ? ((part / whole) * 100).toFixed(1) : "0.0");

/** A bar for every day of the period; the scale is the busiest day of the summary, at least an hour. */
export function dayBars(period: Period, report: Report, today: string): DayBar[] {
  const days = report.days ?? [];
  const byDay = new Map(days.map((d) => [d.day, d]));
  const scale = Math.max(60, ...days.map((d) => d.minutes));
  return periodDays(period).map((day) => {
    const d = byDay.get(day);
    const minutes = d?.minutes ?? 0;
    const inTasks = d?.in_tasks ?? 0;
    return { day, minutes, inTasks, later: day > today, fill: pct(minutes, scale), tasks: pct(inTasks, minutes) };
  });
}

/** The summary's category minutes summed per family (an unknown category counts as "other"). */
export function familySums(categories: Report["categories"]): Record<Family, number> {
  const sums = Object.fromEntries(FAMILIES.map((f) => [f, 0])) as Record<Family, number>;
  for (const c of categories ?? []) sums[categoryFamily(c.key)] += c.minutes;
  return sums;
}

/** The second line of a task's activity cell: its first two categories and first two activities. */
export function taskDetail(task: ReportTask, label: (category: string) => string): string {
  const categories = (task.categories ?? []).slice(0, 2).map((c) => label(normalizeCategory(c.key))).join(", ");
  const parts = [categories, ...(task.activities ?? []).slice(0, 2)].filter((s) => s);
  return parts.length ? parts.join(" \u00b7 ") : "\u2014";
}

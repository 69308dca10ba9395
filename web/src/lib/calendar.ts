// Grid maths of the calendar: the year heat map filled week by week, the month grid, the day minutes and their summaries.
import { heatLevel } from "./families";
import { addDays, dayFrom, dayParts, daysBetween } from "./format";

/** Recorded minutes by day ("YYYY-MM-DD"); a day without an entry counts 0. */
export type DayMinutes = ReadonlyMap<string, number>;

/** A cell's look: a heat level, or "future" for a day after today (it has no level). */
export type CellLevel = 0 | 1 | 2 | 3 | 4 | 5 | "future";

export function cellLevel(day: string, today: string, minutes: DayMinutes): CellLevel {
  if (day > today) return "future";
  return heatLevel(minutes.get(day) ?? 0);
}

export const daysInYear = (year: number) => daysBetween(dayFrom(year, 0, 1), dayFrom(year + 1, 0, 1));
export const daysInMonth = (year: number, month: number) => dayParts(dayFrom(year, month + 1, 0)).date;

/** The year heat map: seven rows Monday to Sunday, filled column by column; `lead` hidden cells come before January 1. */
export interface YearLayout {
  lead: number;
  days: string[];
  columns: number;
  /** For each month (0-11), the week column of its first day. */
  monthColumns: number[];
}

export function yearLayout(year: number): YearLayout {
  const first = dayFrom(year, 0, 1);
  const lead = dayParts(first).weekday;
  const n = daysInYear(year);
  const days = Array.from({ length: n }, (_, i) => addDays(first, i));
  const monthColumns = Array.from({ length: 12 }, (_, m) => Math.floor((lead + daysBetween(first, dayFrom(year, m, 1))) / 7));
  return { lead, days, columns: Math.ceil((lead + n) / 7), monthColumns };
}

/** The month grid: whole weeks from the Monday on or before the first; neighbouring months' days fill the edges. */
export function monthWeeks(year: number, month: number): string[][] {
  const first = dayFrom(year, month, 1);
  const lead = dayParts(first).weekday;
  const count = Math.ceil((lead + daysInMonth(year, month)) / 7);
  const start = addDays(first, -lead);
  return Array.from({ length: count }, (_, w) => Array.from({ length: 7 }, (_, d) => addDays(start, w * 7 + d)));
}

/** Days each arrow key moves the selection by: the year grid runs by weeks sideways, the month grid by weeks vertically. */
export function arrowStep(grid: "year" | "month", key: string): number | undefined {
  const side = grid === "year" ? 7 : 1;
  const vertical = grid === "year" ? 1 : 7;
  switch (key) {
    case "ArrowLeft":
      return -side;
    case "ArrowRight":
      return side;
    case "ArrowUp":
      return -vertical;
    case "ArrowDown":
      return vertical;
    default:
      return undefined;
  }
}

export interface DaysRange {
  year: number;
  from: string;
  to: string;
}

/** The `days` requests for a set of years: ascending, distinct, none starting after today, the current year ending today. */
export function daysRanges(years: readonly number[], today: string): DaysRange[] {
  const out: DaysRange[] = [];
  for (const year of [...new Set(years)].sort((a, b) => a - b)) {
    const from = dayFrom(year, 0, 1);
    if (from > today) continue;
    const last = dayFrom(year, 11, 31);
    out.push({ year, from, to: last < today ? last : today });
  }
  return out;
}

export interface YearSummary {
  /** Days with minutes above 0. */
  days: number;
  minutes: number;
  /** Mean over the Monday-to-Friday days among them; 0 when there are none. */
  weekdayAverage: number;
}

/** Over the year from its first day up to today. */
export function yearSummary(year: number, minutes: DayMinutes, today: string): YearSummary {
  const from = dayFrom(year, 0, 1);
  const to = dayFrom(year, 11, 31);
  let days = 0;
  let sum = 0;
  let weekdays = 0;
  let weekdaySum = 0;
  for (const [day, m] of minutes) {
    if (day < from || day > to || day > today || !(m > 0)) continue;
    days++;
    sum += m;
    if (dayParts(day).weekday < 5) {
      weekdays++;
      weekdaySum += m;
    }
  }
  return { days, minutes: sum, weekdayAverage: weekdays ? weekdaySum / weekdays : 0 };
}

export interface MonthSummary {
  days: number;
  minutes: number;
}

export function monthSummary(year: number, month: number, minutes: DayMinutes): MonthSummary {
  const n = daysInMonth(year, month);
  let days = 0;
  let sum = 0;
  for (let d = 1; d <= n; d++) {
    const m = minutes.get(dayFrom(year, month, d)) ?? 0;
    if (m > 0) {
      days++;
      sum += m;
    }
  }
  return { days, minutes: sum };
}

/** The year stepper runs from five years before today's year up to it. */
export function yearLimits(today: string): { min: number; max: number } {
  const max = dayParts(today).year;
  return { min: max - 5, max };
}

/** A month `n` months away from (year, month). */
export function stepMonth(year: number, month: number, n: number): { year: number; month: number } {
  const p = dayParts(dayFrom(year, month + n, 1));
  return { year: p.year, month: p.month };
}

// Report periods: a day, a Monday-to-Sunday week or a calendar month, as inclusive day ranges.
import { addDays, dayFrom, dayParts, formatDayMonth, formatDayRange, formatMonthYear } from "./format";

export type PeriodKind = "day" | "week" | "month";

export interface Period {
  kind: PeriodKind;
  from: string;
  to: string;
}

/** The period of that kind containing the day. */
export function periodOf(kind: PeriodKind, day: string): Period {
  if (kind === "day") return { kind, from: day, to: day };
  if (kind === "week") {
    const from = addDays(day, -dayParts(day).weekday);
    return { kind, from, to: addDays(from, 6) };
  }
  const { year, month } = dayParts(day);
  return { kind, from: dayFrom(year, month, 1), to: dayFrom(year, month + 1, 0) };
}

/** The period `steps` periods away (negative for earlier). */
export function stepPeriod(p: Period, steps: number): Period {
  if (p.kind === "day") return periodOf("day", addDays(p.from, steps));
  if (p.kind === "week") return periodOf("week", addDays(p.from, 7 * steps));
  const { year, month } = dayParts(p.from);
  return periodOf("month", dayFrom(year, month + steps, 1));
}

/** The last day asked for: a current period is never requested beyond today. */
export function requestedEnd(p: Period, today: string): string {
  return p.to < today ? p.to : today;
}

/** Switching the kind keeps the requested end of the current period inside the new one. */
export function switchKind(p: Period, kind: PeriodKind, today: string): Period {
  return periodOf(kind, requestedEnd(p, today));
}

/** Every day of the period, first to last. */
export function periodDays(p: Period): string[] {
  const out: string[] = [];
  for (let d = p.from; d <= p.to; d = addDays(d, 1)) out.push(d);
  return out;
}

/** The caption between the stepper's buttons. */
export function periodLabel(p: Period): string {
  if (p.kind === "day") return formatDayMonth(p.from);
  if (p.kind === "month") {
    const { year, month } = dayParts(p.from);
    return formatMonthYear(year, month);
  }
  return formatDayRange(p.from, p.to);
}

/**
 * The captions a stepper of `kind` shows across a year (for days, the 28th and 30th of each month:
 * the widest numbers with every month's name). The stepper is as wide as the widest of them, so
 * its buttons stay where they are while the caption changes.
 */
export function periodCaptions(kind: PeriodKind, year: number): string[] {
  if (kind === "month") return Array.from({ length: 12 }, (_, m) => periodLabel(periodOf("month", dayFrom(year, m, 1))));
  if (kind === "day") return Array.from({ length: 24 }, (_, i) => periodLabel(periodOf("day", dayFrom(year, i >> 1, i & 1 ? 30 : 28))));
  const out: string[] = [];
  for (let p = periodOf("week", dayFrom(year, 0, 1)); dayParts(p.from).year <= year; p = stepPeriod(p, 1)) out.push(periodLabel(p));
  return out;
}

// Durations, clock times, counts, sizes and dates as every screen shows them.
import i18n from "../i18n";

const lang = () => i18n.language || "en";
const t = (key: string, params?: Record<string, unknown>) => i18n.t(key, params as never) as unknown as string;

const pad2 = (n: number) => String(n).padStart(2, "0");

/** "1 h 05 min" style duration of a number of minutes. */
export function formatDuration(minutes: number): string {
  const total = Math.round(minutes);
  const h = Math.floor(total / 60);
  const m = total - h * 60;
  if (h === 0) return t("time.minutes", { m });
  if (m === 0) return t("time.hours", { h });
  return t("time.hoursMinutes", { h, m: pad2(m) });
}

/** "H:MM"; hours are not padded and may pass 24 for totals. */
export function formatClock(minutes: number): string {
  const total = Math.round(minutes);
  const h = Math.floor(total / 60);
  return `${h}:${pad2(total - h * 60)}`;
}

/** "HH:MM" of a clock minute. */
export function formatTime(minute: number): string {
  const total = Math.round(minute);
  const h = Math.floor(total / 60);
  return `${pad2(h)}:${pad2(total - h * 60)}`;
}

export function formatSpan(start: number, end: number): string {
  return `${formatTime(start)}\u2013${formatTime(end)}`;
}

// A formatter is made once per language: making one costs far more than using it, and the
// first screen formats on every render.
function cached<F>(make: (lang: string) => F): () => F {
  let made: { lang: string; f: F } | undefined;
  return () => {
    const l = lang();
    if (made?.lang !== l) made = { lang: l, f: make(l) };
    return made.f;
  };
}
const numberFormat = cached((l) => new Intl.NumberFormat(l));
const timeFormat = cached((l) => new Intl.DateTimeFormat(l, { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }));

export function formatNumber(n: number): string {
  return numberFormat().format(n);
}

/** `count.observations` / `count.days` with the plural form chosen by `count`. */
export function formatCount(key: "count.observations" | "count.days", count: number): string {
  return t(key, { count, n: formatNumber(count) });
}

/** A number with exactly `digits` decimals, in the language's number format. */
export function formatFixed(v: number, digits: number): string {
  return new Intl.NumberFormat(lang(), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
}

/** Decimal units: GB with one decimal, whole MB and kB, else bytes. */
export function formatBytes(bytes: number): string {
  const nf = formatFixed;
  if (bytes >= 1e9) return `${nf(bytes / 1e9, 1)} GB`;
  if (bytes >= 1e6) return `${nf(Math.round(bytes / 1e6), 0)} MB`;
  if (bytes >= 1e3) return `${nf(Math.round(bytes / 1e3), 0)} kB`;
  return `${nf(bytes, 0)} B`;
}

export function percentOf(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.floor((done * 100) / total)));
}

// ---- Days: "YYYY-MM-DD" strings, computed in UTC so no zone or DST change moves them.

const DAY_MS = 86_400_000;

export function dayToMs(day: string): number {
  const [y, m, d] = day.split("-").map(Number);
  return Date.UTC(y, m - 1, d);
}

export function msToDay(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getUTCFullYear()).padStart(4, "0")}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}

export function addDays(day: string, n: number): string {
  return msToDay(dayToMs(day) + n * DAY_MS);
}

/** A day from year, month (0-11) and day of month; overflow normalises (day 0 = last of previous month). */
export function dayFrom(year: number, month: number, date: number): string {
  return msToDay(Date.UTC(year, month, date));
}

export interface DayParts {
  year: number;
  month: number; // 0..11
  date: number;
  weekday: number; // Monday 0 .. Sunday 6
}

export function dayParts(day: string): DayParts {
  const d = new Date(dayToMs(day));
  return { year: d.getUTCFullYear(), month: d.getUTCMonth(), date: d.getUTCDate(), weekday: (d.getUTCDay() + 6) % 7 };
}

/** Days from a to b inclusive (negative when b is before a, counted the same way). */
export function daysBetween(a: string, b: string): number {
  return Math.round((dayToMs(b) - dayToMs(a)) / DAY_MS);
}

/** The browser's local date. */
export function todayLocal(now: Date = new Date()): string {
  return `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}

/** The local clock minute. */
export function nowMinute(now: Date = new Date()): number {
  return now.getHours() * 60 + now.getMinutes();
}

export function capitalize(s: string): string {
  if (!s) return s;
  return s.charAt(0).toLocaleUpperCase(lang()) + s.slice(1);
}

const dropDot = (s: string) => (s.endsWith(".") ? s.slice(0, -1) : s);

// Making a formatter costs about a millisecond; the calendar formats hundreds of days per render.
const utcFormats = new Map<string, Intl.DateTimeFormat>();
function utcFormat(opts: Intl.DateTimeFormatOptions) {
  const key = `${lang()} ${JSON.stringify(opts)}`;
  let f = utcFormats.get(key);
  if (!f) utcFormats.set(key, (f = new Intl.DateTimeFormat(lang(), { timeZone: "UTC", ...opts })));
  return f;
}

export function monthName(month: number, form: "long" | "short" = "long"): string {
  const s = utcFormat({ month: form }).format(Date.UTC(2026, month, 1));
  return form === "short" ? dropDot(s) : s;
}

/** Weekday name, Monday 0. */
export function weekdayName(weekday: number, form: "long" | "short" = "long"): string {
  const s = utcFormat({ weekday: form }).format(Date.UTC(2026, 5, 1 + weekday));
  return form === "short" ? dropDot(s) : s;
}

/** Day and long month ("5 March"). */
export function formatDayMonth(day: string): string {
  return utcFormat({ day: "numeric", month: "long" }).format(dayToMs(day));
}

/** The formatter's range form of two day-and-month dates. */
export function formatDayRange(from: string, to: string): string {
  const f = utcFormat({ day: "numeric", month: "long" });
  return f.formatRange(dayToMs(from), dayToMs(to));
}

/** Long month and year, capitalised. */
export function formatMonthYear(year: number, month: number): string {
  return capitalize(utcFormat({ month: "long", year: "numeric" }).format(Date.UTC(year, month, 1)));
}

/** Long weekday, day and long month; capitalised when `cap` (it opens a line or title). */
export function formatLongDate(day: string, cap = false): string {
  const s = utcFormat({ weekday: "long", day: "numeric", month: "long" }).format(dayToMs(day));
  return cap ? capitalize(s) : s;
}

/** Short weekday, day and long month (tooltips and accessible names). */
export function formatShortDate(day: string): string {
  return utcFormat({ weekday: "short", day: "numeric", month: "long" }).format(dayToMs(day));
}

/** Local time of day "HH:MM" of a timestamp. */
export function formatLocalTime(ts: string | number | Date): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return String(ts);
  return timeFormat().format(d);
}

/** Day, long month, hours and minutes of a timestamp (when a source was last seen). */
export function formatSeen(ts: string | number | Date): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return String(ts);
  return new Intl.DateTimeFormat(lang(), {
    day: "numeric",
    month: "long",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(d);
}

/** Full local date and time; an unparsable value is shown as it came. */
export function formatDateTime(ts: string | number | Date): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return String(ts);
  // The 24-hour clock of every other time the UI shows, in every language.
  return new Intl.DateTimeFormat(lang(), { dateStyle: "full", timeStyle: "medium", hourCycle: "h23" }).format(d);
}

// ---- Texts of settings forms.

/** Keeps an empty text or one with a scheme; otherwise puts "https://" in front. */
export function normalizeUrl(text: string): string {
  const s = text.trim();
  if (s === "" || /^[a-z][a-z0-9+.-]*:\/\//i.test(s)) return s;
  return "https://" + s.replace(/^\/+/, "");
}

/** Splits at commas and line breaks, trims, drops empty and repeated parts. */
export function splitList(text: string): string[] {
  const out: string[] = [];
  for (const part of text.split(/[,\r\n]/)) {
    const p = part.trim();
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

export function joinList(items: readonly string[] | null | undefined): string {
  return (items ?? []).join(", ");
}

/** Whether an edited list text differs from the stored list. */
export function listChanged(text: string, stored: readonly string[] | null | undefined): boolean {
  return joinList(splitList(text)) !== joinList(splitList(joinList(stored)));
}

// The stand-up text composed from the digest, ready to paste into a team chat.
import i18n from "../i18n";
import type { ReportEvent, Standup, StandupDay } from "./api";
import { normalizeCategory } from "./families";
import { addDays, formatDuration, formatLongDate } from "./format";

const t = (key: string, params?: Record<string, unknown>) => i18n.t(key, params as never) as unknown as string;

/** The events line of a list of events of which `count` happened in all, or undefined when no title is left. */
export function eventsLine(events: readonly ReportEvent[] | null | undefined, count: number): string | undefined {
  const list = events ?? [];
  const titles: string[] = [];
  for (const e of list) {
    const title = (e.title ?? "").trim();
    if (title && !titles.includes(title)) titles.push(title);
  }
  if (titles.length === 0) return undefined;
  const shown = titles.slice(-3);
  const more = titles.length - shown.length + Math.max(0, count - list.length);
  const text = shown.map((s) => `\u00ab${s}\u00bb`).join(", ");
  return more > 0 ? t("reportText.events.lineMore", { list: text, more }) : t("reportText.events.line", { list: text });
}

function dayName(day: string, today: string): string {
  if (day === today) return t("reportText.dayName.today");
  if (day === addDays(today, -1)) return t("reportText.dayName.yesterday");
  return formatLongDate(day, true);
}

function heading(d: StandupDay, today: string): string {
  return `${dayName(d.day, today)}${d.minutes > 0 ? ` \u2014 ${formatDuration(d.minutes)}` : ""}:`;
}

function dayLines(d: StandupDay): string[] {
  const lines: string[] = [];
  for (const task of d.tasks ?? []) {
    let line = `\u2022 ${task.task}`;
    if (task.minutes > 0) line += ` \u2014 ${formatDuration(task.minutes)}`;
    const parts: string[] = [];
    const activities = (task.activities ?? []).slice(0, 2).filter((a) => a);
    if (activities.length) parts.push(activities.join("; "));
    const events = eventsLine(task.events, task.event_count ?? 0);
    if (events) parts.push(events);
    if (parts.length) line += `: ${parts.join("; ")}`;
    lines.push(line);
  }
  const noTask = (d.no_task ?? []).filter((n) => n.minutes > 0);
  if (noTask.length) {
    const total = noTask.reduce((sum, n) => sum + n.minutes, 0);
    const items = noTask
      .slice(0, 3)
      .map((n) => `${t(`category.${normalizeCategory(n.key)}`)} ${formatDuration(n.minutes)}`)
      .join(", ");
    lines.push(t("reportText.day.unassignedLine", { total: formatDuration(total), items }));
  }
  const unassigned = d.unassigned ?? [];
  const more = eventsLine(unassigned, unassigned.length);
  if (more) lines.push(t("reportText.day.moreEvents", { events: more }));
  if (lines.length === 0) lines.push(t("reportText.day.empty"));
  return lines;
}

/** The stand-up text of a digest: the workday before today, today when it has anything (or stands alone), the blockers line. */
export function standupText(digest: Standup, today: string): string {
  const lines: string[] = [];
  const prev = digest.previous ?? undefined;
  if (prev) lines.push(heading(prev, today), ...dayLines(prev));
  const d = digest.today;
  const hasToday = d.minutes > 0 || (d.tasks ?? []).length > 0 || (d.unassigned ?? []).length > 0;
  if (hasToday || !prev) lines.push(heading(d, today), ...dayLines(d));
  lines.push(t("reportText.standup.noBlockers"));
  return lines.join("\n");
}

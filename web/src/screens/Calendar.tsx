// How much was recorded on each day: the year as a heat map, one month as a grid, and the selected day's card.
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, copyText, errorMessage, loadFailureText } from "../lib/api";
import { daysRanges, monthSummary, stepMonth, yearLimits, yearSummary } from "../lib/calendar";
import { dayStats, taskTotals } from "../lib/day";
import { capitalize, dayParts, formatCount, formatDuration, formatLongDate, formatNumber, formatSpan, monthName } from "../lib/format";
import { standupText } from "../lib/standup";
import { useDay, useResource } from "../lib/useResource";
import { Icon } from "../ui/Icon";
import { tooltipProps } from "../ui/Tooltip";
import { Button, Card, PageHeader, Stepper, Toast } from "../ui/widgets";
import { HeatLegend, MonthGrid, YearGrid } from "../components/CalendarGrids";
import { LanesChart } from "../components/LanesChart";
import { TaskList } from "../components/TaskList";
import "./Calendar.css";

export type CalendarProps = { today: string; onOpenDay: (day: string) => void };

const NO_MINUTES: ReadonlyMap<string, number> = new Map();

export function CalendarScreen({ today, onOpenDay }: CalendarProps) {
  const { t } = useTranslation();
  const tr = (k: string, p?: Record<string, unknown>) => String(t(k, p ?? {}));

  const [selected, setSelected] = useState(today);
  const [shownYear, setShownYear] = useState(() => dayParts(today).year);
  const [shownMonth, setShownMonth] = useState(() => {
    const p = dayParts(today);
    return { year: p.year, month: p.month };
  });

  const select = useCallback(
    (day: string) => {
      if (day > today) return;
      const p = dayParts(day);
      setSelected(day);
      setShownYear(p.year);
      setShownMonth({ year: p.year, month: p.month });
    },
    [today],
  );

  // One `days` request per distinct year on screen; both grids read the same map.
  const ranges = daysRanges([shownYear, shownMonth.year], today);
  const dayMinutes = useResource(
    async () => {
      const map = new Map<string, number>();
      for (const r of ranges) for (const d of await api.days(r.from, r.to)) map.set(d.day, d.minutes);
      return map as ReadonlyMap<string, number>;
    },
    NO_MINUTES,
    { years: ranges.map((r) => r.year), today },
  );
  const minutes = dayMinutes.data;

  const limits = yearLimits(today);
  const year = yearSummary(shownYear, minutes, today);
  const minutesFailure = loadFailureText(tr, "calendar.error.coreNotResponded", dayMinutes);
  const yearMeta = minutesFailure
    ? minutesFailure
    : year.days > 0
      ? tr("calendar.yearSummary", {
          yearTotal: formatNumber(Math.floor(year.minutes / 60)),
          days: formatCount("count.days", year.days),
          avg: formatDuration(year.weekdayAverage),
        })
      : dayMinutes.loading
        ? tr("common.loading")
        : tr("heatmap.cell.noEntries");

  const month = monthSummary(shownMonth.year, shownMonth.month, minutes);
  // Minutes that could not be loaded are unknown, not "no entries".
  const monthMeta =
    month.minutes > 0
      ? `${formatDuration(month.minutes)} \u00b7 ${formatCount("count.days", month.days)}`
      : minutesFailure && !dayMinutes.loaded
        ? "\u2014"
        : tr("heatmap.cell.noEntries");
  const prevMonth = stepMonth(shownMonth.year, shownMonth.month, -1);
  const nextMonth = stepMonth(shownMonth.year, shownMonth.month, 1);
  const todayParts = dayParts(today);
  const atTodayMonth = shownMonth.year === todayParts.year && shownMonth.month === todayParts.month;

  return (
    <div className="screen calendar">
      <PageHeader
        title={tr("calendar.title")}
        subtitle={tr("calendar.subtitle")}
        nav={
          <Stepper
            caption={<span className="mono">{shownYear}</span>}
            prevLabel={String(shownYear - 1)}
            nextLabel={String(shownYear + 1)}
            onPrev={shownYear > limits.min ? () => setShownYear(shownYear - 1) : undefined}
            onNext={shownYear < limits.max ? () => setShownYear(shownYear + 1) : undefined}
          />
        }
        actions={
          <Button icon="target" onClick={() => select(today)}>
            {tr("reportText.dayName.today")}
          </Button>
        }
      />
      <Card className="cal-year" title={<span className="mono">{shownYear}</span>} meta={yearMeta} tools={<HeatLegend />}>
        <YearGrid year={shownYear} minutes={minutes} today={today} selected={selected} onSelect={select} />
      </Card>
      <div className="cal-lower">
        <Card
          className="cal-month"
          title={capitalize(monthName(shownMonth.month))}
          meta={monthMeta}
          tools={
            <>
              <button
                type="button"
                className="icon-button"
                aria-label={monthName(prevMonth.month)}
                {...tooltipProps({ value: monthName(prevMonth.month) })}
                onClick={() => setShownMonth(prevMonth)}
              >
                <Icon name="chevl" />
              </button>
              <button
                type="button"
                className="icon-button"
                aria-label={monthName(nextMonth.month)}
                {...tooltipProps({ value: monthName(nextMonth.month) })}
                disabled={atTodayMonth}
                onClick={() => setShownMonth(nextMonth)}
              >
                <Icon name="chevr" />
              </button>
            </>
          }
        >
          <MonthGrid year={shownMonth.year} month={shownMonth.month} minutes={minutes} today={today} selected={selected} onSelect={select} />
        </Card>
        <DayCard selected={selected} today={today} onOpenDay={onOpenDay} />
      </div>
    </div>
  );
}

/** The selected day: its own day view (a fresh load each time a day is chosen) and the stand-up copy. */
function DayCard({ selected, today, onOpenDay }: { selected: string; today: string; onOpenDay: (day: string) => void }) {
  const { t } = useTranslation();
  const tr = (k: string, p?: Record<string, unknown>) => String(t(k, p ?? {}));
  const view = useDay(selected, today);
  const [copied, setCopied] = useState<string | undefined>(undefined);
  const [copyError, setCopyError] = useState<string | undefined>(undefined);
  const { segments, pauses, observations, taskTitles } = view.data;
  const stats = dayStats(segments);
  const dayFailure = view.loaded ? undefined : loadFailureText(tr, "calendar.error.coreNotResponded", view);
  const tasks = taskTotals(segments).map((x) => ({ ...x, name: taskTitles?.[x.id] ?? "" }));

  const copyDraft = async () => {
    const day = selected;
    setCopyError(undefined);
    try {
      const digest = await api.standup(day);
      await copyText(standupText(digest, today));
      setCopied(day);
    } catch (e) {
      setCopyError(errorMessage(e));
    }
  };

  return (
    <>
      <Toast message={copyError ? tr("calendar.copyError.toast", { error: copyError }) : undefined} />
      <Card
        className="cal-day"
        title={formatLongDate(selected, true)}
        meta={stats.first !== undefined && stats.last !== undefined ? <span className="mono">{formatSpan(stats.first, stats.last)}</span> : undefined}
      >
        <div className="cal-day-body">
          {stats.total > 0 ? (
            <>
              <div className="cal-day-total">
                <span className="cal-day-figure mono">{formatDuration(stats.total)}</span>
                <span className="muted">{formatCount("count.observations", observations)}</span>
              </div>
              <LanesChart segments={segments} pauses={pauses} mini />
              <div className="label cal-day-tasks-label">{tr("calendar.tasksLabel")}</div>
              <TaskList tasks={tasks} noTask={stats.noTask} compact />
            </>
          ) : (
            <div className="empty cal-day-empty">
              {/* Until the day has loaded or failed, nothing is known about it: not an empty day. */}
              {dayFailure ?? (view.loaded ? tr(selected === today ? "calendar.empty.today" : "calendar.empty.day") : "…")}
            </div>
          )}
        </div>
        <div className="cal-day-actions">
          <button type="button" className="button primary" onClick={() => onOpenDay(selected)}>
            {tr("calendar.openDayButton")}
            <Icon name="arrow" size={16} />
          </button>
          <Button icon={copied === selected ? "check" : "copy"} title={tr("calendar.copyStandupButton.title")} onClick={() => void copyDraft()}>
            {tr(copied === selected ? "errorBoundary.copyButton.copied" : "calendar.standupDraftButton.label")}
          </Button>
        </div>
      </Card>
    </>
  );
}

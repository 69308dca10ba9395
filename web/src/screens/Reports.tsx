// A day, week or month: the total, a bar per day (or the day's journal), families, tasks, the stand-up and the CSV downloads.
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, copyText, downloadFile, errorMessage, loadFailureText, type Report, type Standup } from "../lib/api";
import { FAMILIES } from "../lib/families";
import { dayParts, formatClock, formatCount, formatDuration, formatNumber, weekdayName } from "../lib/format";
import { periodCaptions, periodLabel, periodOf, requestedEnd, stepPeriod, switchKind, type Period, type PeriodKind } from "../lib/periods";
import { dayBars, EMPTY_REPORT, familySums, taskDetail } from "../lib/reports";
import { standupText } from "../lib/standup";
import { emptyDay, normalizeDay, useResource } from "../lib/useResource";
import { JournalFeed } from "../components/JournalFeed";
import { Icon } from "../ui/Icon";
import { tooltipProps } from "../ui/Tooltip";
import { Button, Card, Hero, PageHeader, SegmentedControl, Stepper, Toast, type HeroStat } from "../ui/widgets";
import "./Reports.css";

export type ReportsProps = { today: string; day?: string };

type Tr = (key: string, params?: Record<string, unknown>) => string;

const KINDS: PeriodKind[] = ["day", "week", "month"];

export function ReportsScreen({ today, day }: ReportsProps) {
  const { t } = useTranslation();
  const tr: Tr = (k, p) => String(t(k, p ?? {}));
  const [period, setPeriod] = useState<Period>(() => (day ? periodOf("day", day) : periodOf("week", today)));
  const [error, setError] = useState<string | undefined>(undefined);

  const end = requestedEnd(period, today);
  const year = dayParts(period.from).year;
  const captions = useMemo(() => periodCaptions(period.kind, year), [period.kind, year]);
  const future = period.from > today;
  const summary = useResource(() => (future ? Promise.resolve(EMPTY_REPORT) : api.report(period.from, end)), EMPTY_REPORT, [period.from, end]);
  const isDay = period.kind === "day";
  const dayView = useResource(
    async () => (isDay && !future ? normalizeDay(await api.day(period.from)) : emptyDay(period.from)),
    emptyDay(period.from),
    [period.kind, period.from],
  );

  const r = summary.data;
  const days = r.days ?? [];
  const workedDays = days.filter((d) => d.minutes > 0).length;

  const download = async (url: string, name: string) => {
    setError(undefined);
    try {
      await downloadFile(url, name);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const toast = error
    ? tr("reports.error.failed", { error })
    : loadFailureText(tr, "reports.error.coreNotResponded", summary);

  // A period never loaded is unknown: a dash, not the figure and texts of an empty period.
  const unknown = !summary.loaded && summary.error !== undefined;
  const meta = unknown
    ? "\u2014"
    : r.minutes > 0
      ? `${formatCount("count.days", workedDays)} \u00b7 ${formatCount("count.observations", r.observations)}`
      : summary.loading
        ? tr("common.loading")
        : tr("reports.meta.noEntries");

  const stats: HeroStat[] = [];
  if (r.minutes > 0) {
    stats.push({ label: tr("reports.stats.inTasks"), value: formatClock(r.in_tasks) });
    stats.push({ label: tr("taskList.noTask.label"), value: formatClock(r.no_task) });
    if (!isDay && workedDays > 0) {
      stats.push({
        label: tr("reports.stats.averagePerDay"),
        value: formatClock(r.minutes / workedDays),
        note: tr("reports.stats.workedDaysNote", { days: formatCount("count.days", workedDays) }),
      });
    }
  }

  return (
    <div className="screen reports">
      <PageHeader
        title={tr("reports.title")}
        nav={
          <>
            <SegmentedControl
              label={tr("reports.periodSwitch.label")}
              value={period.kind}
              options={KINDS.map((k) => ({ value: k, label: tr(`reports.periodOption.${k}`) }))}
              onChange={(k) => setPeriod((p) => (p.kind === k ? p : switchKind(p, k, today)))}
            />
            <Stepper
              caption={periodLabel(period)}
              captions={captions}
              prevLabel={tr("reports.stepper.earlier")}
              nextLabel={tr("firstRun.action.later")}
              onPrev={() => setPeriod((p) => stepPeriod(p, -1))}
              onNext={period.to < today ? () => setPeriod((p) => stepPeriod(p, 1)) : undefined}
            />
          </>
        }
        actions={
          <>
            <Button
              icon="download"
              title={tr("reports.export.fullTitle")}
              disabled={r.minutes === 0}
              onClick={() => void download(api.exportUrl(period.from, end), "qor.csv")}
            >
              CSV
            </Button>
            <Button
              icon="download"
              title={tr("reports.exportBilling.title")}
              disabled={r.in_tasks === 0}
              onClick={() => void download(api.exportUrl(period.from, end, "billing"), "qor-billing.csv")}
            >
              {tr("reports.exportBilling.label")}
            </Button>
          </>
        }
      />
      <Toast message={toast} />
      <Hero figure={unknown ? "\u2014" : formatDuration(r.minutes)} meta={meta} stats={stats} />
      <div className="reports-row">
        {isDay ? (
          <Card title={tr("reports.section.feed")} meta={tr("reports.feed.hint")} className="reports-feed" scroll>
            <JournalFeed entries={dayView.data.journal} />
          </Card>
        ) : (
          <Card title={tr("reports.section.byDay")} meta={tr("reports.byDay.hint")} className="reports-days">
            <DayBars period={period} report={r} today={today} tr={tr} />
          </Card>
        )}
        <Card title={tr("reports.section.families")} className="reports-families">
          <FamilyBars report={r} tr={tr} />
        </Card>
      </div>
      <Card title={tr("calendar.tasksLabel")} meta={tr("reports.families.hint")} className="reports-tasks">
        <TaskTable report={r} titles={isDay ? dayView.data.taskTitles : undefined} tr={tr} />
      </Card>
      <StandupCard today={today} onError={setError} />
    </div>
  );
}

/** The stand-up text of today: its own request, and the copy with its note. */
function StandupCard({ today, onError }: { today: string; onError: (message: string | undefined) => void }) {
  const { t } = useTranslation();
  const tr: Tr = (k, p) => String(t(k, p ?? {}));
  const standup = useResource<Standup | undefined>(() => api.standup(today), undefined, today);
  const [note, setNote] = useState<string | undefined>(undefined);
  const text = standup.data ? standupText(standup.data, today) : "";
  const copy = async () => {
    onError(undefined);
    setNote(undefined);
    try {
      await copyText(text);
      setNote(tr("reports.standup.copied"));
    } catch (e) {
      onError(errorMessage(e));
    }
  };
  return (
    <Card
      title={tr("reports.section.standup")}
      meta={tr("reports.standup.hint")}
      className="reports-standup"
      tools={
        <>
          {note ? (
            <span className="reports-note" role="status">
              {note}
            </span>
          ) : null}
          <Button small icon="copy" disabled={text === ""} onClick={() => void copy()}>
            {tr("mcp.snippet.copyButton")}
          </Button>
        </>
      }
    >
      {standup.data ? (
        <pre className="report">{text}</pre>
      ) : standup.error ? (
        <p className="reports-failed">{loadFailureText(tr, "reports.error.coreNotResponded", standup)}</p>
      ) : (
        <p className="muted">{tr("common.loading")}</p>
      )}
    </Card>
  );
}

/** One bar per day of the period, also the days after today. */
function DayBars({ period, report, today, tr }: { period: Period; report: Report; today: string; tr: Tr }) {
  const month = period.kind === "month";
  return (
    <div className={`day-bars${month ? " month" : ""}`}>
      {dayBars(period, report, today).map((b) => {
        const { weekday, date } = dayParts(b.day);
        const tip = `${b.day}: ${formatDuration(b.minutes)}${b.inTasks > 0 ? tr("reports.dayBar.inTasksSuffix", { duration: formatDuration(b.inTasks) }) : ""}`;
        return (
          <div key={b.day} className={`day-bar${b.later ? " later" : ""}`} data-day={b.day} tabIndex={0} {...tooltipProps({ value: tip })}>
            {month ? null : <span className="day-bar-value mono">{b.minutes > 0 ? formatClock(b.minutes) : ""}</span>}
            <span className="day-bar-column">
              {b.later ? null : (
                <span className="day-bar-fill" style={{ height: `${b.fill}%` }}>
                  <span className="day-bar-tasks" style={{ height: `${b.tasks}%` }} />
                </span>
              )}
            </span>
            <span className={`day-bar-caption${weekday >= 5 ? " weekend" : ""}`}>{month ? formatNumber(date) : weekdayName(weekday, "short")}</span>
          </div>
        );
      })}
    </div>
  );
}

function FamilyBars({ report, tr }: { report: Report; tr: Tr }) {
  const sums = familySums(report.categories);
  const scale = Math.max(1, ...Object.values(sums));
  return (
    <ul className="family-bars">
      {FAMILIES.map((f) => (
        <li key={f} className="family-bar" data-family={f}>
          <span className={`dot fam-${f}`} />
          <span className="family-bar-label">{tr(`family.${f}`)}</span>
          <span className="family-bar-track">
            <span className={`fam-${f}`} style={{ width: `${((sums[f] / scale) * 100).toFixed(1)}%` }} />
          </span>
          <span className="family-bar-value mono">{sums[f] > 0 ? formatClock(sums[f]) : "\u2014"}</span>
        </li>
      ))}
    </ul>
  );
}

function TaskTable({ report, titles, tr }: { report: Report; titles?: Record<string, string>; tr: Tr }) {
  const tasks = report.tasks ?? [];
  if (tasks.length === 0) {
    return (
      <div className="empty">
        <Icon name="doc" size={20} />
        <div className="empty-title">{tr("reports.tasks.emptyTitle")}</div>
        <div className="hint">{tr("reports.tasks.emptyHint")}</div>
      </div>
    );
  }
  const scale = Math.max(1, ...tasks.map((x) => x.minutes));
  const dash = (n: number, f: (n: number) => string) => (n > 0 ? f(n) : "\u2014");
  return (
    <div className="task-table-wrap">
      <table className="task-table">
        <thead>
          <tr>
            <th>{tr("reports.tasks.columnTask")}</th>
            <th>{tr("reports.tasks.columnActivity")}</th>
            <th className="num">{tr("reports.tasks.columnDays")}</th>
            <th className="num">{tr("reports.tasks.columnEvents")}</th>
            <th className="num">{tr("reports.tasks.columnTime")}</th>
          </tr>
        </thead>
        <tbody>
          {tasks.map((x) => {
            const title = titles?.[x.task];
            const eventTitles = (x.events ?? []).map((e) => (e.title ?? "").trim()).filter((s) => s);
            const count = x.event_count ?? 0;
            return (
              <tr key={x.task}>
                <td>
                  <span className="chip mono">{x.task}</span>
                </td>
                <td className="task-activity">
                  {title ? <b className="task-title">{title}</b> : null}
                  <span className="task-detail">{taskDetail(x, (c) => tr(`category.${c}`))}</span>
                  <span className="task-bar">
                    <span style={{ width: `${((x.minutes / scale) * 100).toFixed(1)}%` }} />
                  </span>
                </td>
                <td className="num mono">{formatNumber(x.days?.length ?? 0)}</td>
                <td className="num mono" tabIndex={eventTitles.length ? 0 : undefined} {...tooltipProps(eventTitles.length ? { value: eventTitles.join("\n") } : undefined)}>
                  {dash(count, formatNumber)}
                </td>
                <td className="num mono">{dash(x.minutes, formatClock)}</td>
              </tr>
            );
          })}
          <tr className="task-none">
            <td colSpan={4}>{tr("taskList.noTask.label")}</td>
            <td className="num mono">{formatClock(report.no_task)}</td>
          </tr>
        </tbody>
      </table>
    </div>
  );
}

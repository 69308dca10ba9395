// One day: its total, the lanes by category family, the journal and the tasks.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { api, captureRefusal, downloadFile, errorMessage, loadFailureText } from "../lib/api";
import { dayStats, taskTotals, type FamilyRun } from "../lib/day";
import { addDays, capitalize, dayParts, formatClock, formatCount, formatDayMonth, formatDuration, formatLongDate, formatNumber, formatSpan, formatTime, nowMinute, weekdayName } from "../lib/format";
import { useTracker } from "../lib/tracker";
import { useDay } from "../lib/useResource";
import { Icon } from "../ui/Icon";
import { tooltipProps } from "../ui/Tooltip";
import { Button, Card, Hero, PageHeader, Toast, type HeroStat } from "../ui/widgets";
import { LanesChart } from "../components/LanesChart";
import { JournalFeed } from "../components/JournalFeed";
import { TaskList } from "../components/TaskList";
import "./Today.css";

export type TodayProps = { day: string; today: string; onDay: (day: string) => void; onReport: (day: string) => void };

export function TodayScreen({ day, today, onDay, onReport }: TodayProps) {
  const { t, i18n } = useTranslation();
  const tr = (k: string, p?: Record<string, unknown>) => String(t(k, p ?? {}));
  const isToday = day === today;
  // Today is the shell's own day view, loaded once for the sidebar's total and this screen.
  const { todayView, status, refresh } = useTracker();
  const pastView = useDay(day, today, { enabled: !isToday });
  const view = isToday ? todayView : pastView;
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [turningOn, setTurningOn] = useState(false);
  const { segments, pauses, journal, observations, taskTitles } = view.data;
  const stats = dayStats(segments);
  const tasks = taskTotals(segments).map((x) => ({ ...x, name: taskTitles?.[x.id] ?? "" }));

  const weekday = capitalize(weekdayName(dayParts(day).weekday));
  const title = isToday ? tr("reportText.dayName.today") : weekday;
  const subtitle = isToday ? formatLongDate(day) : formatDayMonth(day);

  const exportDay = async () => {
    setError(undefined);
    try {
      await downloadFile(api.exportUrl(day, day), `qor-${day}.csv`);
    } catch (e) {
      setError(tr("today.error.exportFailed", { error: errorMessage(e) }));
    }
  };

  const capture = async () => {
    if (capturing) return;
    setError(undefined);
    setCapturing(true);
    try {
      const refused = captureRefusal(tr, await api.capture(false));
      if (refused) setError(tr("today.error.snapshotFailed", { error: refused }));
      else view.reload();
    } catch (e) {
      setError(tr("today.error.snapshotFailed", { error: errorMessage(e) }));
    } finally {
      setCapturing(false);
    }
  };

  const turnOn = async () => {
    setError(undefined);
    setTurningOn(true);
    try {
      await api.setTracking(true);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setTurningOn(false);
      void refresh();
    }
  };

  const loadFailure = loadFailureText(tr, "reports.error.coreNotResponded", view);
  const toast = error ?? loadFailure;
  // A day never loaded is unknown: its failure shows, never the texts of an empty day.
  const unknown = !view.loaded && loadFailure !== undefined;

  const meta = unknown
    ? loadFailure
    : segments.length > 0 && stats.first !== undefined
      ? tr("today.summary.recordedFrom", { time: formatTime(stats.first), observations: formatCount("count.observations", observations) })
      : view.loading
        ? tr("common.loading")
        : tr("today.empty.dayTitle", { day: formatLongDate(day, true) });

  const heroStats: HeroStat[] = [];
  if (stats.total > 0) {
    heroStats.push({ label: tr("reports.stats.inTasks"), value: formatClock(stats.inTasks) });
    heroStats.push({ label: tr("taskList.noTask.label"), value: formatClock(stats.noTask) });
    if (stats.longest) {
      heroStats.push({
        label: tr("today.stats.longestStreak"),
        value: formatClock(stats.longest.end - stats.longest.start),
        note: `${longestName(stats.longest, tr).toLocaleLowerCase(i18n.language)}, ${formatSpan(stats.longest.start, stats.longest.end)}`,
      });
    }
  }

  return (
    <div className="screen today">
      <PageHeader
        title={title}
        subtitle={subtitle}
        nav={
          <>
            <button
              type="button"
              className="icon-button"
              aria-label={tr("today.dayNav.previous")}
              {...tooltipProps({ value: tr("today.dayNav.previous") })}
              onClick={() => onDay(addDays(day, -1))}
            >
              <Icon name="chevl" />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label={tr("today.dayNav.next")}
              {...tooltipProps({ value: tr("today.dayNav.next") })}
              disabled={isToday}
              onClick={() => onDay(addDays(day, 1))}
            >
              <Icon name="chevr" />
            </button>
          </>
        }
        actions={
          <>
            <Button icon="download" title={tr("today.exportButton.title")} disabled={stats.total === 0} onClick={() => void exportDay()}>
              {tr("today.exportButton.label")}
            </Button>
            {isToday ? (
              <Button icon="capture" primary disabled={capturing} onClick={() => void capture()}>
                {capturing ? tr("today.captureButton.capturing") : tr("diagnostics.ai.captureButton")}
              </Button>
            ) : (
              <Button icon="target" primary onClick={() => onDay(today)}>
                {tr("today.goToToday.label")}
              </Button>
            )}
          </>
        }
      />
      <Toast message={toast} />
      <Hero figure={unknown ? "\u2014" : formatDuration(stats.total)} meta={meta} stats={heroStats} />
      {/* An empty today with the recorder off says why, and how to start, instead of only "nothing recorded". */}
      {isToday && status && !status.tracking && view.loaded && segments.length === 0 ? (
        <div className="today-off" role="status">
          <span className="today-off-icon">
            <Icon name="pause" />
          </span>
          <div className="today-off-text">
            <div className="empty-title">{tr("today.off.title")}</div>
            <div className="hint">{tr("today.off.hint")}</div>
          </div>
          <div className="today-off-actions">
            <Button primary icon="play" disabled={turningOn} onClick={() => void turnOn()}>
              {tr("today.off.turnOn")}
            </Button>
            <a className="button" href="#welcome">
              {tr("settings.firstRun.button")}
              <Icon name="arrow" size={16} />
            </a>
          </div>
        </div>
      ) : null}
      <Card title={tr("today.lanes.title")} meta={tr("today.lanes.hint")} className="today-lanes">
        <LanesChart segments={segments} pauses={pauses} now={isToday ? nowMinute() : undefined} />
      </Card>
      <div className="two-col today-lower">
        <Card
          title={tr("reports.section.feed")}
          meta={tr("today.activityLabels.hint")}
          className="today-feed"
          scroll
          tools={
            journal.length > 0 ? (
              <Button small title={tr("today.reportButton.dayFullTitle")} onClick={() => onReport(day)}>
                {tr("today.button.allCount", { n: formatNumber(observations) })}
              </Button>
            ) : undefined
          }
        >
          {unknown ? <div className="empty dim">{"\u2014"}</div> : <JournalFeed entries={journal} />}
        </Card>
        <Card
          title={tr("calendar.tasksLabel")}
          meta={tr("today.sources.hint")}
          className="today-tasks"
          scroll
          tools={
            segments.some((s) => s.task) ? (
              <Button small title={tr("today.reportButton.dayTrackersTitle")} onClick={() => onReport(day)}>
                {tr("today.filter.all")}
              </Button>
            ) : undefined
          }
        >
          {unknown ? <div className="empty dim">{"\u2014"}</div> : <TaskList tasks={tasks} noTask={stats.noTask} />}
        </Card>
      </div>
    </div>
  );
}

/** The label of the run's only category, or of its family when it merged several. */
function longestName(run: FamilyRun, tr: (k: string) => string): string {
  return run.categories.length === 1 ? tr(`category.${run.categories[0]}`) : tr(`family.${run.family}`);
}

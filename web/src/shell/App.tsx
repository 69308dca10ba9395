// The application shell: hash routes, sidebar, recorder panel, live status and the date rollover.
import { Suspense, lazy, useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../lib/api";
import { aiMessage } from "../lib/unreached";
import { formatClock, formatLocalTime, todayLocal } from "../lib/format";
import { TrackerProvider, useTrackerPoll } from "../lib/tracker";
import { Icon, type IconName } from "../ui/Icon";
import { TooltipLayer, hideTooltip, tooltipProps } from "../ui/Tooltip";

import { ErrorBoundary } from "./ErrorBoundary";
import { aiFailed, recorderButton, recorderDetail, recorderLabel, recorderState } from "./recorder";
import { browserLanguage, isSupported, storedChoice, storeChoice, switchLanguage } from "../i18n";
import i18n from "../i18n";
import { TodayScreen } from "../screens/Today";
import { PageHeader } from "../ui/widgets";

// Today is the screen a page opens on; the others are fetched when first shown, so the page's
// first script is only what Today needs.
const CalendarScreen = lazy(() => import("../screens/Calendar").then((m) => ({ default: m.CalendarScreen })));
const ReportsScreen = lazy(() => import("../screens/Reports").then((m) => ({ default: m.ReportsScreen })));
const SourcesScreen = lazy(() => import("../screens/Sources").then((m) => ({ default: m.SourcesScreen })));
const AIScreen = lazy(() => import("../screens/AI").then((m) => ({ default: m.AIScreen })));
const SettingsScreen = lazy(() => import("../screens/Settings").then((m) => ({ default: m.SettingsScreen })));
const DiagnosticsScreen = lazy(() => import("../screens/Diagnostics").then((m) => ({ default: m.DiagnosticsScreen })));
const WelcomeScreen = lazy(() => import("../screens/Welcome").then((m) => ({ default: m.WelcomeScreen })));

export const ROUTES = ["today", "calendar", "reports", "sources", "ai", "settings", "diagnostics", "welcome"] as const;
export type Route = (typeof ROUTES)[number];

export function routeOf(hash: string): Route {
  const id = hash.replace(/^#/, "");
  return (ROUTES as readonly string[]).includes(id) ? (id as Route) : "today";
}

const MAIN_ENTRIES: { id: Route; key: string; icon: IconName }[] = [
  { id: "today", key: "nav.today", icon: "lanes" },
  { id: "calendar", key: "nav.calendar", icon: "calendar" },
  { id: "reports", key: "nav.reports", icon: "doc" },
];
const SETUP_ENTRIES: { id: Route; key: string; icon: IconName }[] = [
  { id: "sources", key: "nav.sources", icon: "plug" },
  { id: "ai", key: "nav.ai", icon: "chip" },
  { id: "settings", key: "nav.settings", icon: "sliders" },
];

const ROLLOVER_MS = 30_000;

/** The language the tracker's configuration asks for, given the shell's poll. */
export function trackerTarget(choice: string, resolved: string | undefined): string {
  if (choice !== "system") return choice;
  return resolved && isSupported(resolved) ? resolved : browserLanguage();
}

export function App() {
  const { t } = useTranslation();
  const [route, setRoute] = useState<Route>(() => routeOf(window.location.hash));
  const [today, setToday] = useState(() => todayLocal());
  const [selectedDay, setSelectedDay] = useState(today);
  const [reportDay, setReportDay] = useState<string | undefined>(undefined);
  // Bumped by the sidebar's Reports entry, so that it always returns to the current week.
  const [reportsVisit, setReportsVisit] = useState(0);
  const [toggling, setToggling] = useState(false);
  const tracker = useTrackerPoll(today);
  const { status, config, failure: pollFailure, todayView, refresh } = tracker;

  useEffect(() => {
    const onHash = () => setRoute(routeOf(window.location.hash));
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  const navigate = useCallback((to: Route) => {
    hideTooltip();
    if (window.location.hash !== `#${to}`) window.location.hash = to;
    setRoute(to);
  }, []);

  // The tracker's language setting wins over the browser's stored choice.
  useEffect(() => {
    if (!status || !config) return;
    const choice = typeof config.ui?.language === "string" && config.ui.language !== "" ? config.ui.language : "system";
    const target = trackerTarget(choice, status.language);
    if (choice !== storedChoice() || target !== i18n.language) {
      storeChoice(choice);
      if (target !== i18n.language) void switchLanguage(target);
    }
  }, [status, config]);

  // Date rollover: a Today screen on the old today follows to the new one.
  useEffect(() => {
    const id = setInterval(() => {
      const now = todayLocal();
      setToday((old) => {
        if (now !== old) setSelectedDay((sel) => (sel === old ? now : sel));
        return now;
      });
    }, ROLLOVER_MS);
    return () => clearInterval(id);
  }, []);

  const todayTotal = todayView.data.segments.reduce((sum, s) => sum + (s.end - s.start), 0);
  // A day that could not be loaded has no total, not one of 0:00.
  const todayCount = todayView.loaded || !todayView.error ? formatClock(todayTotal) : "\u2014";

  const tr = (k: string, p?: Record<string, unknown>) => String(t(k, p ?? {}));
  const state = recorderState(status, pollFailure);
  const label = recorderLabel(tr, state, pollFailure);
  const detail = recorderDetail(tr, status, config, pollFailure, formatLocalTime);
  const button = recorderButton(tr, status, pollFailure);
  const aiAlert = aiFailed(status, pollFailure);
  // The mark: the red dot only while recording; grey without the tracker; an alert for the AI.
  const mark = state === "error" ? "offline" : aiAlert ? "alert" : state;

  const toggle = async () => {
    if (toggling || button.disabled || !status) return;
    setToggling(true);
    try {
      if (status.tracking && !status.recording?.paused) await api.pause(0);
      else {
        if (status.recording?.paused) await api.resume();
        if (!status.tracking) await api.setTracking(true);
      }
    } catch {
      // the next poll shows the state
    } finally {
      setToggling(false);
      void refresh();
    }
  };

  if (route === "welcome") {
    return (
      <TrackerProvider value={tracker}>
        <div className="app bare">
          <main className="main">
            <ErrorBoundary key={route}>
              <Suspense fallback={null}>
                <WelcomeScreen onDone={(to) => navigate(to ?? "today")} />
              </Suspense>
            </ErrorBoundary>
          </main>
          <TooltipLayer />
        </div>
      </TrackerProvider>
    );
  }

  const current: Route = route === "diagnostics" ? "settings" : route;
  const entry = (e: { id: Route; key: string; icon: IconName }, extra?: ReactNode) => (
    <a
      key={e.id}
      href={`#${e.id}`}
      className="nav-link"
      title={t(e.key)}
      aria-current={current === e.id ? "page" : undefined}
      onClick={(ev) => {
        ev.preventDefault();
        if (e.id === "today") setSelectedDay(today);
        if (e.id === "reports") {
          setReportDay(undefined);
          setReportsVisit((n) => n + 1);
        }
        navigate(e.id);
      }}
    >
      <Icon name={e.icon} />
      <span className="text">{t(e.key)}</span>
      {extra}
    </a>
  );

  let screen: ReactNode;
  switch (route) {
    case "calendar":
      screen = <CalendarScreen today={today} onOpenDay={(d) => { setSelectedDay(d); navigate("today"); }} />;
      break;
    case "reports":
      screen = <ReportsScreen key={`${reportDay ?? ""}/${reportsVisit}`} today={today} day={reportDay} />;
      break;
    case "sources":
      screen = <SourcesScreen />;
      break;
    case "ai":
      screen = <AIScreen />;
      break;
    case "settings":
      screen = <SettingsScreen onDiagnostics={() => navigate("diagnostics")} onWelcome={() => navigate("welcome")} />;
      break;
    case "diagnostics":
      screen = (
        <>
          <div className="screen">
            <PageHeader title={t("app.coreCheck.title")} subtitle={t("app.coreCheck.subtitle")} />
          </div>
          <DiagnosticsScreen />
        </>
      );
      break;
    default:
      screen = (
        <TodayScreen
          day={selectedDay}
          today={today}
          onDay={setSelectedDay}
          onReport={(d) => { setReportDay(d); navigate("reports"); }}
        />
      );
  }

  return (
    <TrackerProvider value={tracker}>
      <div className="app">
        <nav className="sidebar" aria-label={t("app.name")}>
          <div className="brand">
            <span className="name">{t("app.name")}</span>
            <span className="short">qor</span>
            <span className="badge" title={t("shell.localBadge.title")}>
              <Icon name="lock" size={14} />
              {t("shell.localBadge.label")}
            </span>
          </div>
          {MAIN_ENTRIES.map((e) => entry(e, e.id === "today" ? <span className="count">{todayCount}</span> : undefined))}
          <div className="nav-group">{t("nav.setupLabel")}</div>
          {SETUP_ENTRIES.map((e) => entry(e))}
          <div className="spacer" />
          <div className={`recorder ${state}`} data-state={state} data-mark={mark}>
            <div className="avatar">
              <Icon name="lanes" />
              {mark === "alert" ? (
                <span className="mark-alert">
                  <Icon name="alert" size={14} />
                </span>
              ) : (
                <span className="dot" />
              )}
            </div>
            <div className="texts">
              <div className="rec-label">{label}</div>
              <div className="rec-detail">{detail}</div>
              {aiAlert ? (
                <div className="rec-ai" tabIndex={status?.ai?.message ? 0 : undefined} {...tooltipProps(status?.ai?.message ? { value: t("rec.aiError"), detail: aiMessage(tr, status.ai) } : undefined)}>
                  {t("rec.aiError")}
                </div>
              ) : null}
            </div>
            <button
              type="button"
              className="icon-button toggle"
              aria-label={button.label}
              {...tooltipProps({ value: button.label })}
              disabled={button.disabled || toggling}
              onClick={() => void toggle()}
            >
              <Icon name={button.icon} />
            </button>
          </div>
        </nav>
        <main className="main">
          <ErrorBoundary key={route}>
            <Suspense fallback={null}>{screen}</Suspense>
          </ErrorBoundary>
        </main>
        <TooltipLayer />
      </div>
    </TrackerProvider>
  );
}

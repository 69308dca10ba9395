// The calendar's year heat map, month grid and heat legend; both grids share one day cell.
import { memo, useEffect, useMemo, useRef, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { arrowStep, cellLevel, monthWeeks, yearLayout, type DayMinutes } from "../lib/calendar";
import { HEAT_KEYS } from "../lib/families";
import { addDays, dayParts, formatClock, formatDuration, formatMonthYear, formatShortDate, monthName, weekdayName } from "../lib/format";
import { tooltipProps } from "../ui/Tooltip";
import "./CalendarGrids.css";

interface GridProps {
  minutes: DayMinutes;
  today: string;
  selected: string;
  onSelect: (day: string) => void;
}

// Memoised: a new selection redraws two cells of the year, not all of them.
const DayCell = memo(function DayCell(props: {
  day: string;
  minutes: DayMinutes;
  today: string;
  selected: boolean;
  tabbable: boolean;
  onSelect: (day: string) => void;
  className?: string;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const { day, today } = props;
  const level = cellLevel(day, today, props.minutes);
  const m = props.minutes.get(day) ?? 0;
  const value = level === "future" ? t("heatmap.cell.future") : m > 0 ? formatDuration(m) : t("heatmap.cell.noEntries");
  const when = formatShortDate(day);
  const cls = ["cal-cell", level === "future" ? "future" : `lv${level}`, day === today ? "today" : "", props.selected ? "selected" : "", props.className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button
      type="button"
      className={cls}
      data-day={day}
      aria-label={`${when}: ${value}`}
      aria-pressed={props.selected}
      tabIndex={props.tabbable ? 0 : -1}
      onClick={() => props.onSelect(day)}
      {...tooltipProps({ value, time: when })}
    >
      {props.children}
    </button>
  );
});

/** Arrow keys move the selection; the focus follows the selected cell on the next frame. */
function useArrowKeys(grid: "year" | "month", selected: string, onSelect: (day: string) => void) {
  const ref = useRef<HTMLDivElement>(null);
  const onKeyDown = (e: KeyboardEvent) => {
    const step = arrowStep(grid, e.key);
    if (step === undefined) return;
    e.preventDefault();
    onSelect(addDays(selected, step));
    requestAnimationFrame(() => ref.current?.querySelector<HTMLElement>(".cal-cell.selected")?.focus({ preventScroll: grid === "year" }));
  };
  return { ref, onKeyDown };
}

export function YearGrid(props: GridProps & { year: number }) {
  const { t } = useTranslation();
  const { year, selected } = props;
  const layout = useMemo(() => yearLayout(year), [year]);
  const { ref, onKeyDown } = useArrowKeys("year", selected, props.onSelect);
  const scroller = useRef<HTMLDivElement>(null);
  const holdsSelected = dayParts(selected).year === year;

  // Keep the selected cell in sight, centred sideways, when the selection or the year changes.
  useEffect(() => {
    const box = scroller.current;
    const cell = box?.querySelector<HTMLElement>(".cal-cell.selected");
    if (!box || !cell) return;
    const b = box.getBoundingClientRect();
    const c = cell.getBoundingClientRect();
    if (c.left >= b.left && c.right <= b.right) return;
    box.scrollLeft += c.left + c.width / 2 - (b.left + b.width / 2);
  }, [selected, year]);

  return (
    <div className="year-grid-wrap" ref={scroller}>
      <div className="year-grid-inner">
        <div className="year-months" aria-hidden="true">
          {layout.monthColumns.map((col, m) => (
            <span key={m} className="year-month" style={{ left: `calc(var(--cal-step) * ${col})` }}>
              {monthName(m, "short")}
            </span>
          ))}
        </div>
        <div className="year-body">
          <div className="year-weekdays" aria-hidden="true">
            {[0, 1, 2, 3, 4, 5, 6].map((w) => (
              <span key={w}>{w % 2 === 0 && w < 6 ? weekdayName(w, "short") : ""}</span>
            ))}
          </div>
          <div className="year-grid" role="group" aria-label={t("heatmap.yearGroupLabel", { year })} ref={ref} onKeyDown={onKeyDown}>
            {Array.from({ length: layout.lead }, (_, i) => (
              <span key={`h${i}`} className="cal-cell hidden" aria-hidden="true" />
            ))}
            {layout.days.map((day, i) => (
              <DayCell
                key={day}
                day={day}
                minutes={props.minutes}
                today={props.today}
                selected={day === selected}
                tabbable={holdsSelected ? day === selected : i === 0}
                onSelect={props.onSelect}
              />
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}

export function MonthGrid(props: GridProps & { year: number; month: number }) {
  const { year, month, selected } = props;
  const all = useMemo(() => monthWeeks(year, month).flat(), [year, month]);
  const { ref, onKeyDown } = useArrowKeys("month", selected, props.onSelect);
  const holdsSelected = all.includes(selected);
  return (
    <div className="month-grid" role="group" aria-label={formatMonthYear(year, month)} ref={ref} onKeyDown={onKeyDown}>
      {[0, 1, 2, 3, 4, 5, 6].map((w) => (
        <div key={`w${w}`} className="month-weekday" aria-hidden="true">
          {weekdayName(w, "short")}
        </div>
      ))}
      {all.map((day, i) => {
        const p = dayParts(day);
        const m = props.minutes.get(day) ?? 0;
        const shownMinutes = day <= props.today && m > 0;
        return (
          <DayCell
            key={day}
            day={day}
            minutes={props.minutes}
            today={props.today}
            selected={day === selected}
            tabbable={holdsSelected ? day === selected : i === 0}
            onSelect={props.onSelect}
            className={p.month === month ? "month-day" : "month-day outside"}
          >
            <span className="month-date">{p.date}</span>
            {day === props.today ? <span className="month-today-dot" aria-hidden="true" /> : null}
            {shownMinutes ? <span className="month-minutes mono">{formatClock(m)}</span> : null}
          </DayCell>
        );
      })}
    </div>
  );
}

export function HeatLegend() {
  const { t } = useTranslation();
  return (
    <ul className="heat-legend">
      {HEAT_KEYS.map((key, level) => (
        <li key={key}>
          <span className={`heat-swatch lv${level}`} />
          {t(key)}
        </li>
      ))}
    </ul>
  );
}

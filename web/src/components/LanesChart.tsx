// A day's activity as one lane per category family on an hour axis, with pauses and "now".
import { useMemo, useState } from "react";
import { flushSync } from "react-dom";
import { useTranslation } from "react-i18next";
import { labelShift, tickHours, tickStep } from "../lib/axis";
import { FAMILIES } from "../lib/families";
import { familyRuns, familyTotals, FULL_RANGE, hourRange, runDetails, runLabel } from "../lib/day";
import { formatClock, formatDuration, formatSpan, formatTime } from "../lib/format";
import type { Segment } from "../lib/useResource";
import { tooltipProps } from "../ui/Tooltip";
import "./LanesChart.css";

export interface LanesChartProps {
  segments: Segment[];
  pauses?: { start: number; end: number }[];
  /** The current local clock minute; the full chart marks it and shades what lies after it. */
  now?: number;
  /** The small form (calendar day card). */
  mini?: boolean;
}

const pct = (v: number) => `${v.toFixed(3)}%`;
/**
 * Room between two labelled hours. A label is about 34 pixels ("09:00" in the 11-pixel mono
 * face; 14 for "09" in the mini form), and the one at the plot's edge is not centred but lies
 * wholly inside, so the next one must start one and a half labels away, plus a gap.
 */
const LABEL_W = 34;
const MINI_LABEL_W = 14;
const roomFor = (w: number) => Math.ceil(w * 1.5) + 4;

type Measured = "plot" | "now";

/**
 * The widths of the plot and of the "now" label in pixels, followed as they change (0 until their
 * first layout). They come from one ResizeObserver, never from reading the elements, so drawing
 * the chart forces no layout of its own: the observer reports both after the frame's layout in
 * one call, and the update is applied before that frame is painted, so the first frame drawn
 * already has its labels where they belong.
 */
function useWidths() {
  const [widths, setWidths] = useState<Record<Measured, number>>({ plot: 0, now: 0 });
  const [observed] = useState(() => {
    const names = new WeakMap<Element, Measured>();
    const ro = new ResizeObserver((entries) => {
      const next: Partial<Record<Measured, number>> = {};
      for (const e of entries) {
        const name = names.get(e.target);
        if (name) next[name] = e.borderBoxSize?.[0]?.inlineSize ?? e.contentRect.width;
      }
      flushSync(() => setWidths((w) => (Object.entries(next).every(([k, v]) => w[k as Measured] === v) ? w : { ...w, ...next })));
    });
    const ref = (name: Measured) => (el: HTMLElement | null) => {
      if (!el) return;
      names.set(el, name);
      ro.observe(el);
      return () => ro.unobserve(el);
    };
    return { plot: ref("plot"), now: ref("now") };
  });
  return [observed, widths] as const;
}
const pad2 = (n: number) => String(n).padStart(2, "0");

const NO_PAUSES: { start: number; end: number }[] = [];

export function LanesChart({ segments, pauses = NO_PAUSES, now, mini = false }: LanesChartProps) {
  const { t } = useTranslation();
  const tr = (k: string, p?: Record<string, unknown>) => String(t(k, p ?? {}));
  const [refs, { plot: plotWidth, now: nowWidth }] = useWidths();

  let { first, last } = hourRange(segments, mini ? undefined : FULL_RANGE);
  const showNow = !mini && now !== undefined;
  if (showNow) {
    const h = Math.floor(now / 60);
    first = Math.min(first, h);
    last = Math.min(24, Math.max(last, h + 1));
  }
  const hours = last - first;
  const span = hours * 60;
  const left = (m: number) => pct(((m - first * 60) / span) * 100);
  const width = (len: number) => pct((len / span) * 100);

  const step = mini ? 2 : 1;
  const ticks = Array.from({ length: Math.floor(hours / step) + 1 }, (_, i) => first + i * step);
  // Labels only as often as they fit: 24 hours on a laptop's plot would run into each other.
  const labelW = mini ? MINI_LABEL_W : LABEL_W;
  const labels = tickHours(first, last, Math.max(step, tickStep(hours, plotWidth, roomFor(labelW))));
  const frac = (h: number) => (h - first) / hours;

  const totals = familyTotals(segments);

  // The bars, pauses and grid do not depend on the measured widths: a width change redraws only
  // the axis, not every bar with its texts.
  const plot = useMemo(() => {
    const runs = familyRuns(segments);
    return (
      <div className="lanes-plot">
        {ticks.map((h, i) => (
          <div key={h} className="lanes-grid" style={{ left: pct(((h - first) / hours) * 100) }} data-edge={i === 0 || h === last ? "" : undefined} />
        ))}
        {FAMILIES.map((f, i) => (
          <div key={f} className="lanes-lane" style={{ top: `calc(var(--lane-h) * ${i})` }} />
        ))}
        {showNow && now < last * 60 ? (
          <div className="lanes-future" style={{ left: left(Math.max(now, first * 60)), right: 0 }} />
        ) : null}
        {pauses.map((p, i) => {
          const sp = formatSpan(p.start, p.end);
          return (
            <div
              key={`p${i}`}
              className="lanes-pause"
              style={{ left: left(p.start), width: width(p.end - p.start) }}
              tabIndex={0}
              role="img"
              aria-label={`${tr("recorder.stopped.label")}, ${sp}`}
              {...tooltipProps({
                value: tr("recorder.pause.tooltip", { duration: formatDuration(p.end - p.start) }),
                time: sp,
                detail: tr("recorder.stopped.label"),
              })}
            >
              {mini ? null : <span className="lanes-pause-label">{tr("recorder.pause.label")}</span>}
            </div>
          );
        })}
        {runs.map((r, i) => {
          const label = runLabel(r, tr);
          const sp = formatSpan(r.start, r.end);
          return (
            <div
              key={`r${i}`}
              className={`lanes-bar fam-${r.family}`}
              style={{
                left: left(r.start),
                width: width(r.end - r.start),
                top: `calc(var(--lane-h) * ${FAMILIES.indexOf(r.family)} + (var(--lane-h) - var(--bar-h)) / 2)`,
              }}
              tabIndex={0}
              role="img"
              aria-label={`${label}, ${sp}`}
              {...tooltipProps({
                value: formatDuration(r.end - r.start),
                time: sp,
                swatch: { family: r.family, label },
                detail: runDetails(r),
              })}
            />
          );
        })}
        {showNow && now <= last * 60 ? <div className="lanes-now" style={{ left: left(now) }} /> : null}
      </div>
    );
    // left, width and ticks follow from first and last
  }, [segments, pauses, first, last, now, showNow, mini, t]);

  return (
    <div className={`lanes${mini ? " mini" : ""}`}>
      <div className="lanes-labels">
        {FAMILIES.map((f) => (
          <div className="lanes-label" key={f}>
            <span className={`dot fam-${f}`} />
            <span className="lanes-label-text">{tr(`family.${f}`)}</span>
          </div>
        ))}
      </div>
      <div className="lanes-plot-wrap" ref={refs.plot}>
        {plot}
        <div className="lanes-axis">
          {labels.map((h) => (
            <span
              key={h}
              className="lanes-tick mono"
              style={{ left: pct(frac(h) * 100), transform: `translateX(${(-labelShift(frac(h), labelW, plotWidth) * 100).toFixed(1)}%)` }}
            >
              {mini ? pad2(h) : formatTime(h * 60)}
            </span>
          ))}
          {showNow && now <= last * 60 ? (
            <span
              ref={refs.now}
              className="lanes-now-label mono"
              style={{ left: left(now), transform: `translateX(${(-labelShift((now - first * 60) / span, nowWidth, plotWidth) * 100).toFixed(1)}%)` }}
            >
              {tr("recorder.now", { time: formatTime(now) })}
            </span>
          ) : null}
        </div>
      </div>
      <div className="lanes-totals">
        {FAMILIES.map((f) => (
          <div className={`lanes-total mono${totals[f] > 0 ? "" : " dim"}`} key={f}>
            {totals[f] > 0 ? formatClock(totals[f]) : "\u2014"}
          </div>
        ))}
      </div>
    </div>
  );
}

// The lanes chart's hour axis: which hours get a label, and where the "now" label sits.

/** Hour steps a label may take, all dividing the day evenly. */
const STEPS = [1, 2, 3, 4, 6, 12];

/**
 * The step between labelled hours: the smallest that leaves each label `labelPx` pixels on a
 * plot `widthPx` wide showing `hours` hours. Before the width is known, every hour.
 */
export function tickStep(hours: number, widthPx: number, labelPx: number): number {
  if (!(widthPx > 0) || hours <= 0) return 1;
  const perHour = widthPx / hours;
  return STEPS.find((s) => s * perHour >= labelPx) ?? STEPS[STEPS.length - 1];
}

/** The labelled hours from `first` to `last`, on multiples of the step (clock-aligned). */
export function tickHours(first: number, last: number, step: number): number[] {
  const out: number[] = [];
  for (let h = Math.ceil(first / step) * step; h <= last; h += step) out.push(h);
  return out;
}

/**
 * How far a label at `fraction` (0 at the plot's left edge, 1 at its right) is shifted left, as
 * a share of its own width: centred in the middle, never past either edge of the plot.
 */
export function labelShift(fraction: number, labelPx: number, widthPx: number): number {
  const f = Math.min(1, Math.max(0, fraction));
  if (!(widthPx > 0) || !(labelPx > 0)) return 0.5;
  const at = f * widthPx;
  const left = Math.min(Math.max(at - labelPx / 2, 0), Math.max(0, widthPx - labelPx));
  return (at - left) / labelPx;
}

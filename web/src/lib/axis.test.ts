import { describe, expect, test } from "vitest";
import { labelShift, tickHours, tickStep } from "./axis";

describe("hour labels thin out by pixels per hour", () => {
  // "09:00" is about 34 pixels; next to a label lying wholly inside the plot's edge the next
  // one needs one and a half labels and a gap: 55 pixels.
  test.each<[string, number, number, number]>([
    ["a working day on a wide plot", 10, 800, 1],
    ["a working day at 1280 px (766 px of plot)", 10, 766, 1],
    ["17 hours at 1280 px, where labels ran together", 17, 766, 2],
    ["15 hours on about 600 px", 15, 600, 2],
    ["the whole day at 1280 px", 24, 766, 2],
    ["the whole day in a narrow card", 24, 300, 6],
    ["the whole day in a tiny plot", 24, 60, 12],
    ["before the plot is measured", 24, 0, 1],
  ])("%s: every %i h", (_name, hours, width, want) => expect(tickStep(hours, width, 55)).toBe(want));

  test("labels fall on clock multiples of the step and never closer than the label", () => {
    expect(tickHours(7, 22, 2)).toEqual([8, 10, 12, 14, 16, 18, 20, 22]);
    expect(tickHours(0, 24, 4)).toEqual([0, 4, 8, 12, 16, 20, 24]);
    for (const [hours, width] of [[15, 600], [24, 600], [17, 420]]) {
      const step = tickStep(hours, width, 55);
      expect((step * width) / hours).toBeGreaterThanOrEqual(55);
    }
  });
});

describe("the now label stays inside the plot", () => {
  test.each<[string, number, number]>([
    ["midnight at the right edge: its right end at the line", 1, 1],
    ["the start of the day: its left end at the line", 0, 0],
    ["the middle: centred", 0.5, 0.5],
    ["near the right edge: pushed in", 0.98, 1 - (0.02 * 600) / 60],
    ["outside the plot counts as its edge", 1.2, 1],
  ])("%s", (_name, fraction, want) => expect(labelShift(fraction, 60, 600)).toBeCloseTo(want, 6));
});

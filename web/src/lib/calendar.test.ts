import { describe, expect, it } from "vitest";
import { arrowStep, cellLevel, daysRanges, monthSummary, monthWeeks, stepMonth, yearLayout, yearLimits, yearSummary } from "./calendar";

describe("yearLayout", () => {
  it.each([
    // year, weekday of January 1 (Monday 0), days, week columns
    [2024, 0, 366, 53], // Monday, leap
    [2026, 3, 365, 53], // Thursday
    [2023, 6, 365, 53], // Sunday: six hidden cells, then 365 days
    [2021, 4, 365, 53], // Friday
    [2018, 0, 365, 53], // Monday, not leap: the last day opens column 52
    [2000, 5, 366, 53], // Saturday, leap by the 400 rule
    [2100, 4, 365, 53], // Friday, not leap by the 100 rule
    [2032, 3, 366, 53],
    [2028, 5, 366, 53], // Saturday and leap: December 31 closes column 53
    [2012, 6, 366, 54], // Sunday and leap: December 31 opens a 54th column
  ])("%i begins with %i hidden cells and has %i days in %i columns", (year, lead, days, columns) => {
    const l = yearLayout(year);
    expect(l.lead).toBe(lead);
    expect(l.days.length).toBe(days);
    expect(l.days[0]).toBe(`${year}-01-01`);
    expect(l.days.at(-1)).toBe(`${year}-12-31`);
    expect(l.columns).toBe(columns);
  });

  it("fills column by column: a cell's column is (lead + index) over 7, its row the weekday", () => {
    const l = yearLayout(2026);
    const at = (day: string) => {
      const i = l.days.indexOf(day) + l.lead;
      return { col: Math.floor(i / 7), row: i % 7 };
    };
    expect(at("2026-01-01")).toEqual({ col: 0, row: 3 }); // Thursday
    expect(at("2026-01-04")).toEqual({ col: 0, row: 6 }); // Sunday closes the first column
    expect(at("2026-01-05")).toEqual({ col: 1, row: 0 }); // Monday opens the next
    expect(at("2026-03-04")).toEqual({ col: 9, row: 2 }); // Wednesday
  });

  it.each([
    // year, the columns of the months' first days
    [2026, [0, 4, 8, 13, 17, 22, 26, 30, 35, 39, 43, 48]],
    [2024, [0, 4, 8, 13, 17, 21, 26, 30, 34, 39, 43, 47]], // leap, from a Monday
    [2023, [0, 5, 9, 13, 18, 22, 26, 31, 35, 39, 44, 48]], // Sunday start
  ])("month labels of %i stand at the week of each first", (year, cols) => {
    expect(yearLayout(year).monthColumns).toEqual(cols);
  });
});

describe("monthWeeks", () => {
  it.each([
    // year, month (0-11), weeks, first cell, last cell
    [2027, 1, 4, "2027-02-01", "2027-02-28"], // February beginning on a Monday with 28 days: exactly four weeks
    [2026, 1, 5, "2026-01-26", "2026-03-01"], // a February beginning on a Sunday spans five
    [2026, 2, 6, "2026-02-23", "2026-04-05"], // March 2026 begins on a Sunday with 31 days: six weeks
    [2024, 1, 5, "2024-01-29", "2024-03-03"], // leap February from a Thursday
    [2026, 11, 5, "2026-11-30", "2027-01-03"], // runs into the next year
    [2027, 0, 5, "2026-12-28", "2027-01-31"], // begins in the previous year
  ])("%i-%i has %i weeks from %s to %s", (year, month, weeks, first, last) => {
    const w = monthWeeks(year, month);
    expect(w.length).toBe(weeks);
    expect(w.every((row) => row.length === 7)).toBe(true);
    expect(w[0][0]).toBe(first);
    expect(w.at(-1)!.at(-1)).toBe(last);
  });
});

describe("cellLevel", () => {
  const minutes = new Map([
    ["2026-03-01", 179],
    ["2026-03-02", 180],
    ["2026-03-03", 720],
    ["2026-03-05", 600],
  ]);
  it.each([
    ["2026-03-01", 1],
    ["2026-03-02", 2],
    ["2026-03-03", 5],
    ["2026-03-04", 0], // today without an entry
    ["2026-02-28", 0], // a past day without an entry counts 0
    ["2026-03-05", "future"], // after today: no level even with minutes
    ["2027-01-01", "future"],
  ])("%s is %s", (day, level) => {
    expect(cellLevel(day, "2026-03-04", minutes)).toBe(level);
  });
});

describe("arrowStep", () => {
  it.each([
    ["year", "ArrowRight", 7],
    ["year", "ArrowLeft", -7],
    ["year", "ArrowDown", 1],
    ["year", "ArrowUp", -1],
    ["month", "ArrowRight", 1],
    ["month", "ArrowLeft", -1],
    ["month", "ArrowDown", 7],
    ["month", "ArrowUp", -7],
    ["month", "Enter", undefined],
  ] as const)("%s grid, %s moves %s", (grid, key, step) => {
    expect(arrowStep(grid, key)).toBe(step);
  });
});

describe("daysRanges", () => {
  it.each([
    [[2026], "2026-03-04", [{ year: 2026, from: "2026-01-01", to: "2026-03-04" }]],
    [[2026, 2026], "2026-03-04", [{ year: 2026, from: "2026-01-01", to: "2026-03-04" }]],
    [
      [2026, 2025], // the shown month in the year before: ascending, the past year whole
      "2026-03-04",
      [
        { year: 2025, from: "2025-01-01", to: "2025-12-31" },
        { year: 2026, from: "2026-01-01", to: "2026-03-04" },
      ],
    ],
    [[2027, 2026], "2026-12-31", [{ year: 2026, from: "2026-01-01", to: "2026-12-31" }]], // a year after today is not asked
    [[2026], "2026-01-01", [{ year: 2026, from: "2026-01-01", to: "2026-01-01" }]],
  ])("years %j with today %s", (years, today, ranges) => {
    expect(daysRanges(years, today)).toEqual(ranges);
  });
});

describe("summaries", () => {
  it("counts the year's days with minutes up to today and averages over its weekdays only", () => {
    const minutes = new Map([
      ["2025-12-31", 500], // another year
      ["2026-01-05", 300], // Monday
      ["2026-01-06", 0], // Tuesday without minutes: not a day with minutes
      ["2026-01-09", 120], // Friday
      ["2026-01-10", 600], // Saturday: counted, not in the average
      ["2026-03-05", 60], // after today
    ]);
    expect(yearSummary(2026, minutes, "2026-03-04")).toEqual({ days: 3, minutes: 1020, weekdayAverage: 210 });
  });

  it("a year with data only on weekends has its total and an average of 0", () => {
    const minutes = new Map([
      ["2026-01-03", 90],
      ["2026-01-04", 30],
    ]);
    expect(yearSummary(2026, minutes, "2026-03-04")).toEqual({ days: 2, minutes: 120, weekdayAverage: 0 });
  });

  it("the month sums its own days only, not the neighbours shown dimmed", () => {
    const minutes = new Map([
      ["2026-02-28", 100],
      ["2026-03-01", 45],
      ["2026-03-31", 15],
      ["2026-03-10", 0],
      ["2026-04-01", 100],
    ]);
    expect(monthSummary(2026, 2, minutes)).toEqual({ days: 2, minutes: 60 });
    expect(monthSummary(2026, 3, new Map())).toEqual({ days: 0, minutes: 0 });
  });
});

describe("stepping", () => {
  it("the year stepper runs from today's year minus 5", () => {
    expect(yearLimits("2026-03-04")).toEqual({ min: 2021, max: 2026 });
  });
  it.each([
    [2026, 0, -1, 2025, 11],
    [2025, 11, 1, 2026, 0],
    [2026, 2, 1, 2026, 3],
    [2026, 2, -14, 2025, 0],
  ])("%i-%i stepped %i is %i-%i", (y, m, n, year, month) => {
    expect(stepMonth(y, m, n)).toEqual({ year, month });
  });
});

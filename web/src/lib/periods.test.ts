import { beforeAll, describe, expect, test } from "vitest";
import i18n from "../i18n";
import { periodDays, periodLabel, periodOf, requestedEnd, stepPeriod, switchKind, type Period, type PeriodKind } from "./periods";

beforeAll(async () => {
  await i18n.changeLanguage("en");
});

const p = (kind: PeriodKind, from: string, to: string): Period => ({ kind, from, to });

describe("periodOf", () => {
  test.each([
    ["day", "2026-12-16", "2026-12-16", "2026-12-16"],
    // 2026-12-16 is a Wednesday; a Monday and a Sunday are their own week's ends.
    ["week", "2026-12-16", "2026-12-14", "2026-12-20"],
    ["week", "2026-12-14", "2026-12-14", "2026-12-20"],
    ["week", "2026-12-20", "2026-12-14", "2026-12-20"],
    // A week across a year boundary.
    ["week", "2027-01-01", "2026-12-28", "2027-01-03"],
    ["month", "2026-12-16", "2026-12-01", "2026-12-31"],
    ["month", "2028-02-10", "2028-02-01", "2028-02-29"],
    ["month", "2026-02-28", "2026-02-01", "2026-02-28"],
    ["month", "2026-04-30", "2026-04-01", "2026-04-30"],
  ] as const)("%s of %s is %s..%s", (kind, day, from, to) => {
    expect(periodOf(kind, day)).toEqual(p(kind, from, to));
  });
});

describe("stepPeriod", () => {
  test.each([
    [p("day", "2026-12-31", "2026-12-31"), 1, p("day", "2027-01-01", "2027-01-01")],
    [p("day", "2026-03-01", "2026-03-01"), -1, p("day", "2026-02-28", "2026-02-28")],
    [p("week", "2026-12-14", "2026-12-20"), -1, p("week", "2026-12-07", "2026-12-13")],
    [p("week", "2026-12-28", "2027-01-03"), 2, p("week", "2027-01-11", "2027-01-17")],
    // Months step from their first day, so a 31-day month never skips a short one.
    [p("month", "2026-01-01", "2026-01-31"), 1, p("month", "2026-02-01", "2026-02-28")],
    [p("month", "2026-03-01", "2026-03-31"), -1, p("month", "2026-02-01", "2026-02-28")],
    [p("month", "2026-12-01", "2026-12-31"), 1, p("month", "2027-01-01", "2027-01-31")],
    [p("month", "2026-01-01", "2026-01-31"), -13, p("month", "2024-12-01", "2024-12-31")],
  ])("%o by %i", (from, steps, want) => {
    expect(stepPeriod(from, steps)).toEqual(want);
  });

  test("back once and forward again returns to the current week", () => {
    const week = periodOf("week", "2026-12-16");
    expect(stepPeriod(stepPeriod(week, -1), 1)).toEqual(week);
  });
});

describe("requested end and switching the kind", () => {
  const today = "2026-12-16"; // a Wednesday
  test("the current week is asked up to today, a past one whole", () => {
    expect(requestedEnd(periodOf("week", today), today)).toBe(today);
    expect(requestedEnd(p("week", "2026-12-07", "2026-12-13"), today)).toBe("2026-12-13");
  });
  test.each([
    // The current week switched to a day shows today; a past week its Sunday.
    [p("week", "2026-12-14", "2026-12-20"), "day", p("day", today, today)],
    [p("week", "2026-12-07", "2026-12-13"), "day", p("day", "2026-12-13", "2026-12-13")],
    // A past week that straddles two months switches to the month of its Sunday.
    [p("week", "2026-11-30", "2026-12-06"), "month", p("month", "2026-12-01", "2026-12-31")],
    [p("month", "2026-11-01", "2026-11-30"), "week", p("week", "2026-11-30", "2026-12-06")],
    [p("month", "2026-12-01", "2026-12-31"), "week", p("week", "2026-12-14", "2026-12-20")],
    [p("day", "2026-12-02", "2026-12-02"), "week", p("week", "2026-11-30", "2026-12-06")],
  ] as const)("%o to %s", (from, kind, want) => {
    expect(switchKind(from, kind, today)).toEqual(want);
  });
});

test("the days of a period run from its first to its last day", () => {
  expect(periodDays(p("week", "2026-12-28", "2027-01-03"))).toEqual([
    "2026-12-28", "2026-12-29", "2026-12-30", "2026-12-31", "2027-01-01", "2027-01-02", "2027-01-03",
  ]);
  expect(periodDays(periodOf("month", "2028-02-01"))).toHaveLength(29);
});

describe("periodLabel", () => {
  test.each([
    ["en", p("day", "2026-12-16", "2026-12-16"), "December 16"],
    ["en", p("month", "2026-12-01", "2026-12-31"), "December 2026"],
    ["en", p("week", "2026-12-14", "2026-12-20"), "December 14 – 20"],
    ["en", p("week", "2026-11-30", "2026-12-06"), "November 30 – December 6"],
    ["ru", p("month", "2026-12-01", "2026-12-31"), "Декабрь 2026 г."],
    ["ru", p("day", "2026-12-16", "2026-12-16"), "16 декабря"],
  ] as const)("%s %o", async (lang, period, want) => {
    await i18n.changeLanguage(lang);
    try {
      expect(periodLabel(period).replace(/[\u2009\u202f]/g, " ")).toBe(want);
    } finally {
      await i18n.changeLanguage("en");
    }
  });
});

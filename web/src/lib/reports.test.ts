import { describe, expect, test } from "vitest";
import type { Report, ReportTask } from "./api";
import { dayBars, EMPTY_REPORT, familySums, taskDetail } from "./reports";
import { periodOf } from "./periods";

const report = (over: Partial<Report>): Report => ({ ...EMPTY_REPORT, ...over });

describe("dayBars", () => {
  test("a current week: seven bars, the days after today outlined, the busiest day the scale", () => {
    const r = report({
      days: [
        { day: "2026-12-14", minutes: 300, in_tasks: 100 },
        { day: "2026-12-15", minutes: 150, in_tasks: 0 },
        { day: "2026-12-16", minutes: 0, in_tasks: 0 },
      ],
    });
    const bars = dayBars(periodOf("week", "2026-12-16"), r, "2026-12-16");
    expect(bars.map((b) => [b.day, b.fill, b.tasks, b.later])).toEqual([
      ["2026-12-14", "100.0", "33.3", false],
      ["2026-12-15", "50.0", "0.0", false],
      ["2026-12-16", "0.0", "0.0", false],
      ["2026-12-17", "0.0", "0.0", true],
      ["2026-12-18", "0.0", "0.0", true],
      ["2026-12-19", "0.0", "0.0", true],
      ["2026-12-20", "0.0", "0.0", true],
    ]);
  });

  test("the scale is at least an hour, and a month has a bar for each of its days", () => {
    const r = report({ days: [{ day: "2028-02-10", minutes: 15, in_tasks: 15 }] });
    const bars = dayBars(periodOf("month", "2028-02-10"), r, "2028-03-01");
    expect(bars).toHaveLength(29);
    expect(bars.find((b) => b.day === "2028-02-10")).toMatchObject({ fill: "25.0", tasks: "100.0", later: false });
    expect(bars.every((b) => !b.later)).toBe(true);
  });
});

describe("familySums", () => {
  test("categories add up per family; unknown and empty ones count as other", () => {
    expect(
      familySums([
        { key: "coding", minutes: 30 },
        { key: "terminal", minutes: 15 },
        { key: "browsing_work", minutes: 5 },
        { key: "unknown", minutes: 7 },
        { key: "", minutes: 3 },
        { key: "other", minutes: 1 },
        { key: "private", minutes: 9 },
      ]),
    ).toEqual({ code: 45, review: 0, research: 5, docs: 0, chat: 0, meeting: 0, private: 9, other: 11 });
  });
  test("no categories give zero everywhere", () => {
    expect(Object.values(familySums(null))).toEqual([0, 0, 0, 0, 0, 0, 0, 0]);
  });
});

describe("taskDetail", () => {
  const label = (c: string) => c.toUpperCase();
  const task = (over: Partial<ReportTask>): ReportTask => ({ task: "A-1", minutes: 10, ...over });
  test.each<[string, Partial<ReportTask>, string]>([
    ["nothing known", {}, "—"],
    ["empty activities only", { categories: [], activities: ["", ""] }, "—"],
    [
      "the first two of each",
      { categories: [{ key: "coding", minutes: 5 }, { key: "weird", minutes: 3 }, { key: "meeting", minutes: 1 }], activities: ["a", "b", "c"] },
      "CODING, OTHER · a · b",
    ],
    ["activities without categories, blanks dropped", { activities: ["", "review"] }, "review"],
  ])("%s", (_name, over, want) => {
    expect(taskDetail(task(over), label)).toBe(want);
  });
});

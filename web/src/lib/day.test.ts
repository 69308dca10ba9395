import { describe, expect, test } from "vitest";
import i18n, { switchLanguage } from "../i18n";
import { dayStats, familyRuns, FULL_RANGE, hourRange, runLabel, taskTotals } from "./day";
import type { Category } from "./families";
import type { Segment } from "./useResource";

// "HH:MM" → clock minute, so the tables read as a day.
const m = (hhmm: string) => {
  const [h, mm] = hhmm.split(":").map(Number);
  return h * 60 + mm;
};
const seg = (from: string, to: string, category: Category, app?: string, task?: string): Segment => {
  const s: Segment = { start: m(from), end: m(to), category };
  if (app) s.app = app;
  if (task) s.task = task;
  return s;
};

describe("familyRuns", () => {
  test.each<[string, Segment[], { family: string; start: string; end: string; categories: string[]; apps?: string[]; tasks?: string[] }[]]>([
    [
      "touching coding and debugging make one code run with both categories",
      [seg("09:00", "09:30", "coding", "Code", "QOR-1"), seg("09:30", "10:00", "debugging", "Code", "QOR-2")],
      [{ family: "code", start: "09:00", end: "10:00", categories: ["coding", "debugging"], apps: ["Code"], tasks: ["QOR-1", "QOR-2"] }],
    ],
    [
      "messaging between two coding segments splits them",
      [seg("09:00", "09:30", "coding"), seg("09:30", "09:40", "messaging"), seg("09:40", "10:00", "coding")],
      [
        { family: "code", start: "09:00", end: "09:30", categories: ["coding"] },
        { family: "chat", start: "09:30", end: "09:40", categories: ["messaging"] },
        { family: "code", start: "09:40", end: "10:00", categories: ["coding"] },
      ],
    ],
    [
      "a gap keeps one family apart",
      [seg("09:00", "09:30", "coding"), seg("09:31", "10:00", "terminal")],
      [
        { family: "code", start: "09:00", end: "09:30", categories: ["coding"] },
        { family: "code", start: "09:31", end: "10:00", categories: ["terminal"] },
      ],
    ],
    [
      "unsorted input is merged in start order; repeated apps and categories are listed once",
      [seg("10:00", "10:30", "coding", "Code"), seg("09:00", "10:00", "coding", "Code"), seg("10:30", "11:00", "coding", "Kitty")],
      [{ family: "code", start: "09:00", end: "11:00", categories: ["coding"], apps: ["Code", "Kitty"] }],
    ],
  ])("%s", (_name, segments, want) => {
    const got = familyRuns(segments);
    expect(got).toEqual(
      want.map((w) => ({ family: w.family, start: m(w.start), end: m(w.end), categories: w.categories, apps: w.apps ?? [], tasks: w.tasks ?? [] })),
    );
  });
});

describe("dayStats", () => {
  test("totals, time in tasks, first and last over unsorted segments", () => {
    const s = dayStats([seg("13:00", "14:00", "meeting", undefined, "QOR-7"), seg("08:15", "09:00", "coding"), seg("09:00", "09:20", "private")]);
    expect(s).toMatchObject({ total: 125, inTasks: 60, noTask: 65, first: m("08:15"), last: m("14:00") });
  });

  test.each<[string, Segment[], { start: string; end: string } | undefined]>([
    ["equal longest runs: the earlier one", [seg("09:00", "10:00", "meeting"), seg("11:00", "12:00", "coding")], { start: "09:00", end: "10:00" }],
    ["merged touching runs count as one", [seg("09:00", "09:40", "coding"), seg("09:40", "10:10", "debugging"), seg("11:00", "12:00", "meeting")], { start: "09:00", end: "10:10" }],
    ["a longer private run is passed over", [seg("09:00", "12:00", "private"), seg("12:00", "12:30", "coding")], { start: "12:00", end: "12:30" }],
    ["only private runs: none", [seg("09:00", "12:00", "private"), seg("13:00", "14:00", "private")], undefined],
  ])("longest: %s", (_name, segments, want) => {
    const got = dayStats(segments).longest;
    if (!want) expect(got).toBeUndefined();
    else expect(got && { start: got.start, end: got.end }).toEqual({ start: m(want.start), end: m(want.end) });
  });

  test("no segments: zero totals, no first, last or longest", () => {
    expect(dayStats([])).toEqual({ total: 0, inTasks: 0, noTask: 0 });
  });
});

describe("taskTotals", () => {
  test("largest first, equal totals in order of first appearance, untasked segments left out", () => {
    const segments = [
      seg("09:00", "09:30", "coding", undefined, "B-2"),
      seg("09:30", "10:00", "coding"),
      seg("10:00", "10:20", "coding", undefined, "A-1"),
      seg("10:20", "10:30", "coding", undefined, "A-1"),
      seg("10:30", "11:30", "meeting", undefined, "C-3"),
    ];
    expect(taskTotals(segments)).toEqual([
      { id: "C-3", min: 60 },
      { id: "B-2", min: 30 },
      { id: "A-1", min: 30 },
    ]);
  });
});

describe("hourRange", () => {
  test.each<[string, Segment[], typeof FULL_RANGE | undefined, [number, number]]>([
    ["07:10–07:50 and 20:05–21:00 widen the full chart to 7–21", [seg("07:10", "07:50", "coding"), seg("20:05", "21:00", "meeting")], FULL_RANGE, [7, 21]],
    ["segments inside the base keep 9–18", [seg("10:00", "11:30", "coding")], FULL_RANGE, [9, 18]],
    ["small chart: just the hours covered", [seg("10:15", "11:30", "coding")], undefined, [10, 12]],
    ["small chart without segments: 9–18", [], undefined, [9, 18]],
    ["an end at midnight reaches 24", [seg("22:00", "24:00", "coding")], FULL_RANGE, [9, 24]],
  ])("%s", (_name, segments, base, [first, last]) => {
    expect(hourRange(segments, base)).toEqual({ first, last });
  });
});

describe("runLabel", () => {
  const t = (k: string) => String(i18n.t(k));
  // A family named like its only category says it once, not "Other: Other".
  test.each<[string, Segment[], string]>([
    ["en", [seg("09:00", "09:30", "coding"), seg("09:30", "10:00", "debugging")], "Code: Coding, Debugging"],
    ["en", [seg("09:00", "09:30", "other")], "Other"],
    ["en", [seg("09:00", "09:30", "messaging")], "Chat: Messaging"],
    ["en", [seg("09:00", "09:30", "private")], "Private"],
    ["en", [seg("09:00", "09:30", "meeting")], "Meetings"],
    ["es", [seg("09:00", "09:30", "other")], "Otros"],
  ])("%s: %j", async (lang, segments, want) => {
    try {
      await switchLanguage(lang);
      expect(runLabel(familyRuns(segments)[0], t)).toBe(want);
    } finally {
      await i18n.changeLanguage("en");
    }
  });
});

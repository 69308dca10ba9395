import { beforeAll, describe, expect, test } from "vitest";
import i18n from "../i18n";
import type { Standup, StandupDay } from "./api";
import { eventsLine, standupText } from "./standup";

beforeAll(async () => {
  await i18n.changeLanguage("en");
});

const TODAY = "2026-12-16";
const day = (d: string, over: Partial<StandupDay> = {}): StandupDay => ({ day: d, minutes: 0, tasks: [], no_task: [], unassigned: [], ...over });
const ev = (...titles: string[]) => titles.map((title) => ({ title }));

describe("eventsLine", () => {
  test.each([
    ["no events", ev(), 0, undefined],
    ["only blank titles", ev("", "  "), 2, undefined],
    ["one title", ev("Fix login"), 1, "events: «Fix login»"],
    // Five distinct titles: the last three shown, two left out, plus the events the list does not hold.
    ["five of seven", ev("a", "b", "c", "d", "e"), 7, "events: «c», «d», «e» and 4 more"],
    ["five of five", ev("a", "b", "c", "d", "e"), 5, "events: «c», «d», «e» and 2 more"],
    // A count below the list adds nothing.
    ["count below the list", ev("a", "b"), 0, "events: «a», «b»"],
    // Titles are trimmed and repeated ones count once; only the events beyond the list are added.
    ["repeats and blanks", ev(" a ", "a", "", "b"), 6, "events: «a», «b» and 2 more"],
  ])("%s", (_name, events, count, want) => {
    expect(eventsLine(events, count)).toBe(want);
  });
});

describe("standupText", () => {
  test("the example digest reads as the team expects it", () => {
    const digest: Standup = {
      previous: day("2026-12-15", {
        minutes: 370,
        tasks: [
          {
            task: "ABC-12",
            minutes: 185,
            activities: ["fix login flow"],
            events: ev("Write plan", "Review", "Fix login", "Add tests"),
            event_count: 5,
          },
        ],
        no_task: [
          { key: "coding", minutes: 45 },
          { key: "messaging", minutes: 20 },
          { key: "meeting", minutes: 0 },
        ],
      }),
      today: day(TODAY, { minutes: 40, tasks: [{ task: "ABC-12", minutes: 40, activities: [], events: [], event_count: 0 }] }),
    };
    expect(standupText(digest, TODAY).split("\n")).toEqual([
      "Yesterday — 6 h 10 min:",
      "• ABC-12 — 3 h 05 min: fix login flow; events: «Review», «Fix login», «Add tests» and 2 more",
      "• No task — 1 h 05 min: Coding 45 min, Messaging 20 min",
      "Today — 40 min:",
      "• ABC-12 — 40 min",
      "Blockers: none",
    ]);
  });

  test.each<[string, Standup, string[]]>([
    ["no previous day and an empty today", { today: day(TODAY) }, ["Today:", "• Nothing recorded", "Blockers: none"]],
    [
      "an empty today after a previous day is left out",
      { previous: day("2026-12-15", { minutes: 60, no_task: [{ key: "coding", minutes: 60 }] }), today: day(TODAY) },
      ["Yesterday — 1 h:", "• No task — 1 h: Coding 1 h", "Blockers: none"],
    ],
    [
      // An earlier workday is named by its weekday; today with only unassigned events still shows.
      "a Friday before a Monday, today with events only",
      {
        previous: day("2026-12-11", { minutes: 30, tasks: [{ task: "X-1", minutes: 0, activities: ["", "plan"], events: [], event_count: 0 }] }),
        today: day("2026-12-14", { unassigned: ev("Standup call", "Standup call", "Lunch") }),
      },
      ["Friday, December 11 — 30 min:", "• X-1: plan", "Today:", "• Outside tasks: events: «Standup call», «Lunch»", "Blockers: none"],
    ],
    [
      // Only the first two activities and the first three categories go into the lines; unknown categories are "Other".
      "long lists are cut",
      {
        today: day("2026-12-14", {
          minutes: 200,
          tasks: [{ task: "Q-9", minutes: 65, activities: ["a1", "a2", "a3"], events: [], event_count: 3 }],
          no_task: [
            { key: "weird", minutes: 10 },
            { key: "coding", minutes: 20 },
            { key: "meeting", minutes: 30 },
            { key: "messaging", minutes: 75 },
          ],
        }),
      },
      ["Today — 3 h 20 min:", "• Q-9 — 1 h 05 min: a1; a2", "• No task — 2 h 15 min: Other 10 min, Coding 20 min, Meeting 30 min", "Blockers: none"],
    ],
  ])("%s", (_name, digest, want) => {
    // Today is the digest's today: it is named so, and the day before it "Yesterday".
    expect(standupText(digest, digest.today.day).split("\n")).toEqual(want);
  });

  test("the texts follow the language", async () => {
    await i18n.changeLanguage("ru");
    try {
      const text = standupText({ today: day(TODAY, { minutes: 5, tasks: [{ task: "A-1", minutes: 5 }] }) } as Standup, TODAY);
      expect(text).toBe("Сегодня — 5 мин:\n• A-1 — 5 мин\nБлокеров нет");
    } finally {
      await i18n.changeLanguage("en");
    }
  });
});

import { beforeAll, describe, expect, test } from "vitest";
import i18n from "../i18n";
import {
  addDays, dayFrom, dayParts, formatBytes, formatClock, formatDuration, formatSpan, formatTime,
  joinList, listChanged, normalizeUrl, percentOf, splitList, monthName, weekdayName, formatNumber, formatLocalTime, formatDateTime,
} from "./format";
import { appIcon, categoryFamily, heatLevel } from "./families";

beforeAll(async () => {
  await i18n.changeLanguage("en");
});

describe("durations and clock times", () => {
  test.each([
    [0, "0 min"],
    [59.6, "1 h"],
    [60, "1 h"],
    [65, "1 h 05 min"],
    [1439, "23 h 59 min"],
  ])("formatDuration(%s) = %s", (m, want) => expect(formatDuration(m)).toBe(want));

  test.each([
    [0, "0:00", "00:00"],
    [65, "1:05", "01:05"],
    [1440, "24:00", "24:00"],
    [1505, "25:05", "25:05"],
  ])("%s minutes: clock %s, time %s", (m, clock, time) => {
    expect(formatClock(m)).toBe(clock);
    expect(formatTime(m)).toBe(time);
  });

  test("a span joins two times with an en dash", () => expect(formatSpan(430, 470)).toBe("07:10\u201307:50"));
});

describe("days are computed in UTC", () => {
  test.each([
    ["2026-03-28", 1, "2026-03-29"],
    ["2026-03-29", 1, "2026-03-30"], // a DST change in Europe does not move it
    ["2024-02-28", 1, "2024-02-29"],
    ["2026-12-31", 1, "2027-01-01"],
    ["2026-01-01", -1, "2025-12-31"],
  ])("addDays(%s, %i) = %s", (d, n, want) => expect(addDays(d, n)).toBe(want));

  test("dayFrom normalises overflow; day 0 is the last of the previous month", () => {
    expect(dayFrom(2026, 2, 0)).toBe("2026-02-28");
    expect(dayFrom(2024, 2, 0)).toBe("2024-02-29");
    expect(dayFrom(2026, 12, 1)).toBe("2027-01-01");
  });

  test("weekday counts Monday as 0", () => {
    expect(dayParts("2026-06-01")).toEqual({ year: 2026, month: 5, date: 1, weekday: 0 });
    expect(dayParts("2026-06-07").weekday).toBe(6);
  });

  test("month and weekday names come from the formatter; short names drop one trailing dot", async () => {
    expect(monthName(0)).toBe("January");
    expect(weekdayName(0)).toBe("Monday");
    await i18n.changeLanguage("ru");
    expect(monthName(8, "short").endsWith(".")).toBe(false);
    await i18n.changeLanguage("en");
  });
});

describe("formatters kept per language", () => {
  // Each language's answer after another language was used first: a formatter kept from the
  // earlier language would give its digits' grouping or its clock.
  test("numbers and clock times follow a language change", async () => {
    const at = new Date(2026, 5, 1, 9, 5);
    const seen: Record<string, [string, string]> = {};
    try {
      for (const lang of ["en", "ru", "en", "de"]) {
        await i18n.changeLanguage(lang);
        seen[lang] = [formatNumber(1234567), formatLocalTime(at)];
      }
    } finally {
      await i18n.changeLanguage("en");
    }
    expect(seen.en).toEqual(["1,234,567", "09:05"]);
    expect(seen.ru[0].replace(/\s/g, " ")).toBe("1 234 567");
    expect(seen.de).toEqual(["1.234.567", "09:05"]);
  });

  // Diagnostics' full date and time uses the 24-hour clock of every other time shown.
  test.each(["en", "ko", "zh-Hans"])("a full date and time in %s has the 24-hour clock", async (lang) => {
    try {
      await i18n.changeLanguage(lang);
      const text = formatDateTime(new Date(2026, 5, 1, 14, 5, 9));
      expect(text).toMatch(/14:05:09/);
      expect(text).not.toMatch(/PM|오후|下午/);
    } finally {
      await i18n.changeLanguage("en");
    }
  });
});

describe("sizes and shares", () => {
  test.each([
    [999, "999 B"],
    [1000, "1 kB"],
    [1_499_999, "1 MB"],
    [999_499_999, "999 MB"],
    [1_000_000_000, "1.0 GB"],
    [4_370_000_000, "4.4 GB"],
  ])("formatBytes(%i) = %s", (b, want) => expect(formatBytes(b)).toBe(want));

  test.each([
    [5, 0, 0],
    [5, -1, 0],
    [1, 3, 33],
    [7, 5, 100],
    [-1, 5, 0],
  ])("percentOf(%i, %i) = %i", (d, t, want) => expect(percentOf(d, t)).toBe(want));
});

describe("form texts", () => {
  test.each([
    ["", ""],
    ["  gitlab.example.com  ", "https://gitlab.example.com"],
    ["//host/path", "https://host/path"],
    ["http://host", "http://host"],
    ["HTTPS://Host", "HTTPS://Host"],
    ["git+ssh://host", "git+ssh://host"],
    ["1host://x", "https://1host://x"],
  ])("normalizeUrl(%j) = %j", (text, want) => expect(normalizeUrl(text)).toBe(want));

  test("splitList trims, drops empties and repeats; joinList joins with a comma", () => {
    expect(splitList(" a, b\n\nc ,a,, ")).toEqual(["a", "b", "c"]);
    expect(joinList(["a", "b"])).toBe("a, b");
    expect(listChanged("b, a", ["a", "b"])).toBe(true);
    expect(listChanged("a,\nb, a", ["a", "b"])).toBe(false);
  });
});

describe("families, heat and icons", () => {
  test.each([
    ["debugging", "code"],
    ["browsing_work", "research"],
    ["unknown", "other"],
    ["", "other"],
  ])("category %j is in family %s", (c, f) => expect(categoryFamily(c)).toBe(f));

  test.each([
    [0, 0], [-5, 0], [1, 1], [179, 1], [180, 2], [539, 3], [540, 4], [719, 4], [720, 5],
  ])("heatLevel(%i) = %i", (m, want) => expect(heatLevel(m)).toBe(want));

  test.each([
    ["Visual Studio Code", "code"],
    ["gnome-terminal", "terminal"],
    ["Firefox", "globe"],
    ["Discord call", "video"],
    ["Discord", "bubble"],
    ["Контур.Толк", "video"],
    ["GitKraken", "git"],
    ["Calculator", "window"],
  ])("app %j gets icon %s", (app, icon) => expect(appIcon(app)).toBe(icon));
});

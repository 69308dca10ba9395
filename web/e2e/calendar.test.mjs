// The Calendar screen against a real tracker: seeded days of every heat level, the future,
// keyboard navigation across the new year, the day card, the stand-up draft and opening a day.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot } from "./harness.mjs";

// An hour's interval lets a few rows make long days: rows up to three hours apart join, the last
// one counts an hour.
const CONFIG = `[connectors.window]\nenabled = false\ninterval_secs = 3600\n`;
const RULES = `
[[rule]]
name = "editor"
app = "Code"
category = "coding"
activity = "Edits the parser"

[[rule]]
name = "chat"
app = "Slack"
category = "messaging"
activity = "Talks to the team"
`;

const TODAY = "2026-03-04"; // a Wednesday
const CLOCK = new Date(`${TODAY}T12:00:00Z`);
// day → [hh:mm, app, title] rows; minutes: 60, 420, 240, 720, and 60 in the year before.
const SEED = {
  "2025-12-31": [["10:00", "Code", "QOR-7 notes"]],
  "2026-02-27": [["10:00", "Code", "QOR-12 parser.cpp"]],
  "2026-03-01": [["07:00", "Code", "QOR-12 parser.cpp"], ["10:00", "Code", "QOR-12 parser.cpp"], ["13:00", "Code", "QOR-12 parser.cpp"]],
  "2026-03-02": [["08:00", "Code", "QOR-12 parser.cpp"], ["11:00", "Slack", "#team"]],
  "2026-03-03": ["06:00", "09:00", "12:00", "15:00", "17:00"].map((t) => [t, "Code", "QOR-15 lexer.cpp"]),
};

let tr;
before(async () => {
  tr = new Tracker({ config: CONFIG });
  writeFileSync(join(tr.configDir, "rules.toml"), RULES, { mode: 0o600 });
  await tr.start();
  for (const [day, rows] of Object.entries(SEED)) {
    await tr.ingest(...rows.map(([hhmm, app, title]) => ({ ts: `${day}T${hhmm}:00Z`, source: "window", kind: "snapshot", app, title })));
  }
});
after(async () => {
  await tr?.close();
  await closeBrowser();
});

const cell = (page, grid, day) => page.locator(`${grid === "year" ? ".year-grid" : ".month-grid"} .cal-cell[data-day="${day}"]`);
const selectedDays = (page) => page.locator('.cal-cell[aria-pressed="true"]').evaluateAll((els) => els.map((e) => e.dataset.day));
const focusedDay = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-day"));
const level = (loc) => loc.evaluate((e) => [...e.classList].find((c) => /^lv\d$|^future$/.test(c)));

async function openCalendar(options = {}) {
  const page = await openApp(tr, { hash: "calendar", clock: CLOCK, ...options });
  await page.getByRole("heading", { level: 1, name: "Calendar" }).waitFor();
  await page.waitForFunction(() => /over/.test(document.querySelector(".cal-year .card-meta")?.textContent ?? ""));
  return page;
}

test("the year grid colours the seeded days by level, outlines the future and sums the year", async () => {
  const days = [];
  const page = await openCalendar({ beforeGoto: (p) => p.on("request", (r) => r.url().includes("/api/days") && days.push(new URL(r.url()).search)) });
  assert.deepEqual(days, ["?from=2026-01-01&to=2026-03-04"]);

  // 2026 begins on a Thursday: three hidden cells, then 365 days.
  assert.equal(await page.locator(".year-grid .cal-cell.hidden").count(), 3);
  assert.equal(await page.locator(".year-grid .cal-cell[data-day]").count(), 365);
  const levels = {};
  for (const day of ["2026-02-26", "2026-02-27", "2026-03-01", "2026-03-02", "2026-03-03", TODAY, "2026-03-05", "2026-12-31"]) {
    levels[day] = await level(cell(page, "year", day));
  }
  assert.deepEqual(levels, {
    "2026-02-26": "lv0",
    "2026-02-27": "lv1",
    "2026-03-01": "lv3",
    "2026-03-02": "lv2",
    "2026-03-03": "lv5",
    [TODAY]: "lv0",
    "2026-03-05": "future",
    "2026-12-31": "future",
  });
  assert.equal(await cell(page, "year", "2026-03-02").getAttribute("aria-label"), "Mon, March 2: 4 h");
  assert.equal(await cell(page, "year", "2026-03-05").getAttribute("aria-label"), "Thu, March 5: Not yet");
  assert.equal(await cell(page, "year", "2026-02-26").getAttribute("aria-label"), "Thu, February 26: No entries");
  await cell(page, "year", "2026-03-03").hover();
  assert.equal(await page.getByRole("tooltip").innerText(), "12 h\nTue, March 3");

  // Today is selected and the only cell of the year grid in the tab order; a future day cannot be selected.
  assert.deepEqual(await selectedDays(page), [TODAY, TODAY]);
  assert.deepEqual(await page.locator('.year-grid .cal-cell[tabindex="0"]').evaluateAll((els) => els.map((e) => e.dataset.day)), [TODAY]);
  await cell(page, "year", "2026-03-05").click();
  assert.deepEqual(await selectedDays(page), [TODAY, TODAY]);

  // 1440 minutes on four days; the weekday average leaves out Sunday: (60 + 240 + 720) / 3.
  assert.equal(await page.locator(".cal-year .card-meta").textContent(), "24 h over 4 days · 5 h 40 min per weekday on average");
  assert.deepEqual(
    await page.locator(".heat-legend li").evaluateAll((els) => els.map((e) => e.textContent)),
    ["None", "Up to 3 h", "3–6 h", "6–9 h", "9–12 h", "12 h or more"],
  );

  // The month grid: March 2026 begins on a Sunday, so six weeks from February 23; minutes as H:MM.
  assert.equal(await page.locator(".cal-month .card-title").textContent(), "March");
  assert.equal(await page.locator(".cal-month .card-meta").textContent(), "23 h · 3 days");
  assert.equal(await page.locator(".month-grid .cal-cell").count(), 42);
  assert.equal(await page.locator(".month-grid .cal-cell").first().getAttribute("data-day"), "2026-02-23");
  assert.equal(await cell(page, "month", "2026-03-03").innerText(), "3\n12:00");
  assert.equal(await cell(page, "month", "2026-02-27").evaluate((e) => e.classList.contains("outside")), true);
  assert.equal(await page.getByRole("button", { name: "April", exact: true }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "February", exact: true }).isDisabled(), false);

  // The year stepper runs from 2021 to 2026.
  assert.equal(await page.getByRole("button", { name: "2027", exact: true }).isDisabled(), true);
  for (const y of [2025, 2024, 2023, 2022, 2021]) await page.getByRole("button", { name: String(y), exact: true }).click();
  assert.equal(await page.locator(".stepper-caption").textContent(), "2021");
  assert.equal(await page.getByRole("button", { name: "2020", exact: true }).isDisabled(), true);
  // The year's days are loading after the steps; the summary follows once they are in.
  await page.waitForFunction(() => document.querySelector(".cal-year .card-meta")?.textContent !== "Loading…");
  assert.equal(await page.locator(".cal-year .card-meta").textContent(), "No entries");
  await page.getByRole("button", { name: "Today", exact: true }).click();
  assert.equal(await page.locator(".stepper-caption").textContent(), "2026");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("arrow keys move the selection, the focus follows it, and it crosses into the year before", async () => {
  const page = await openCalendar();
  await cell(page, "year", TODAY).focus();
  // Year grid: sideways by weeks, up and down by days; the week after today is ignored.
  for (const [key, day] of [
    ["ArrowRight", TODAY],
    ["ArrowLeft", "2026-02-25"],
    ["ArrowDown", "2026-02-26"],
    ["ArrowUp", "2026-02-25"],
  ]) {
    await page.keyboard.press(key);
    await page.waitForFunction((d) => document.activeElement?.getAttribute("data-day") === d, day);
    assert.deepEqual(await selectedDays(page), [day, day], key);
  }
  assert.equal(await page.locator(".cal-month .card-title").textContent(), "February");

  // Month grid: sideways by days, up and down by weeks.
  await cell(page, "month", "2026-02-25").focus();
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-day") === "2026-01-28");
  assert.equal(await page.locator(".cal-month .card-title").textContent(), "January");
  // January's grid begins on Monday December 29; selecting a dimmed day of the year before shows that year.
  await cell(page, "month", "2025-12-31").click();
  assert.equal(await page.locator(".stepper-caption").textContent(), "2025");
  assert.equal(await page.locator(".cal-month .card-title").textContent(), "December");
  await page.locator(".cal-day .card-title", { hasText: "Wednesday, December 31" }).waitFor();
  await page.waitForFunction(() => /over 1 day/.test(document.querySelector(".cal-year .card-meta")?.textContent ?? ""));
  assert.equal(await level(cell(page, "year", "2025-12-31")), "lv1");
  // Right in the month grid crosses back into 2026.
  await cell(page, "month", "2025-12-31").focus();
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-day") === "2026-01-01");
  assert.equal(await page.locator(".stepper-caption").textContent(), "2026");
  assert.equal(await page.locator(".cal-month .card-title").textContent(), "January");
  assert.equal(await focusedDay(page), "2026-01-01");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("the day card shows the selected day, copies its stand-up draft and opens it on Today", async () => {
  const page = await openCalendar({ beforeGoto: (_p, context) => context.grantPermissions(["clipboard-read", "clipboard-write"]) });
  assert.equal(await page.locator(".cal-day .card-title").textContent(), "Wednesday, March 4");
  await page.locator(".cal-day-empty", { hasText: "Nothing recorded yet today" }).waitFor();

  await cell(page, "month", "2026-03-02").click();
  await page.locator(".cal-day .lanes.mini").waitFor();
  assert.equal(await page.locator(".cal-day .card-title").textContent(), "Monday, March 2");
  assert.equal(await page.locator(".cal-day .card-meta").textContent(), "08:00–12:00");
  assert.equal(await page.locator(".cal-day-total").innerText(), "4 h\n2 observations");
  assert.equal(await page.locator(".cal-day .lanes.mini .lanes-bar").count(), 2);
  assert.deepEqual(
    await page.locator(".cal-day .task-line").evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim())),
    ["QOR-12 Edits the parser 3:00", "No task 1:00"],
  );
  await screenshot(page, "calendar-1280");

  // The draft of March 2, headed relative to the real today: March 1 before it.
  const copy = page.locator(".cal-day-actions .button", { hasText: "Stand-up draft" });
  await copy.focus(); // the shared tooltip, shown on focus as on hover
  assert.equal(await page.getByRole("tooltip").textContent(), "Copy a stand-up draft for this day to the clipboard");
  await copy.click();
  await page.locator(".cal-day-actions .button", { hasText: "Copied" }).waitFor();
  const text = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(text, /^Sunday, March 1 — 7 h:\n• QOR-12 — 7 h: Edits the parser\nMonday, March 2 — 4 h:\n• QOR-12 — 3 h: Edits the parser\n/);
  assert.match(text, /\nBlockers: none$/);

  // Another day: the button reads as before; the day before today is "Yesterday".
  await cell(page, "year", "2026-03-03").click();
  await page.locator(".cal-day .card-title", { hasText: "Tuesday, March 3" }).waitFor();
  await page.locator(".cal-day-actions .button", { hasText: "Stand-up draft" }).click();
  await page.locator(".cal-day-actions .button", { hasText: "Copied" }).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /\nYesterday — 12 h:\n• QOR-15 — 12 h: Edits the parser\n/);

  await page.getByRole("button", { name: "Open day" }).click();
  await page.getByRole("heading", { level: 1, name: "Tuesday" }).waitFor();
  assert.equal(new URL(page.url()).hash, "#today");
  assert.equal(await page.locator(".page-subtitle").textContent(), "March 3");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("a failed load of the days and a failed draft show their errors", async () => {
  const page = await openApp(tr, {
    hash: "calendar",
    clock: CLOCK,
    beforeGoto: async (p) => {
      await p.route("**/api/days?*", (route) => route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"store locked"}' }));
      await p.route("**/api/report/standup?*", (route) => route.fulfill({ status: 503, contentType: "application/json", body: '{"error":"busy"}' }));
    },
  });
  await page.getByRole("heading", { level: 1, name: "Calendar" }).waitFor();
  await page.waitForFunction(() => /did not respond/.test(document.querySelector(".cal-year .card-meta")?.textContent ?? ""));
  assert.equal(await page.locator(".cal-year .card-meta").textContent(), "The tracker did not respond: store locked");
  assert.equal(await level(cell(page, "year", "2026-03-03")), "lv0");
  assert.equal(await level(cell(page, "year", "2026-03-05")), "future");

  await page.locator(".cal-day-actions .button", { hasText: "Stand-up draft" }).click();
  assert.equal(await page.getByRole("alert").textContent(), "Could not copy the stand-up draft: busy");
  assert.equal(await page.locator(".cal-day-actions .button", { hasText: "Copied" }).count(), 0);
  assertNoConsoleErrors(page, [/500|503/]);
  await page.context().close();
});

import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot } from "./harness.mjs";

// The browser's today is Wednesday 2025-03-05; the seeded week has time on Monday to Wednesday.
const NOW = new Date("2025-03-05T12:00:00Z");
let tr;

before(async () => {
  // Snapshots every 20 minutes: a row's stretch reaches the next one up to an hour later.
  tr = new Tracker({ config: "[connectors.window]\nenabled = false\ninterval_secs = 1200\n" });
  writeFileSync(
    join(tr.configDir, "rules.toml"),
    'task_patterns = ["ABC-[0-9]+"]\n' +
      '[[rule]]\nname = "editor"\napp = "code"\ncategory = "coding"\nactivity = "Edits the parser"\n' +
      '[[rule]]\nname = "chat"\napp = "slack"\ncategory = "messaging"\nactivity = "Team chat"\n',
    { mode: 0o600 },
  );
  await tr.start();
  const snap = (ts, app, title) => ({ ts, source: "window", kind: "snapshot", app, title });
  await tr.ingest(
    snap("2025-03-03T09:00:00Z", "Code", "ABC-1 parser.cpp"), // Monday: 40 min in ABC-1
    snap("2025-03-03T09:20:00Z", "Code", "ABC-1 parser.cpp"),
    snap("2025-03-03T11:00:00Z", "Slack", "general"), //          and 20 min of chat
    snap("2025-03-04T10:00:00Z", "Code", "ABC-1 tests.cpp"), // Tuesday: 20 min in ABC-1
    snap("2025-03-05T08:00:00Z", "Slack", "general"), // Wednesday: 20 min of chat
    { ts: "2025-03-04T10:05:00Z", source: "jira", kind: "issue-update", title: "ABC-1 Fix the parser", extra: { key: "ABC-1", summary: "Fix the parser" } },
  );
});
after(async () => {
  await tr?.close();
  await closeBrowser();
});

const caption = (page) => page.locator(".stepper-caption");
const figure = (page) => page.locator(".hero-figure");
const earlier = (page) => page.getByRole("button", { name: "Earlier" });
const later = (page) => page.getByRole("button", { name: "Later" });

async function openReports(opts = {}) {
  const page = await openApp(tr, { clock: NOW, hash: "reports", ...opts });
  await page.locator(".reports").waitFor();
  return page;
}

test("the current week: asked up to today, seven bars, totals, families, tasks and the stand-up copied", async () => {
  const asked = [];
  const page = await openReports({
    beforeGoto: async (p, context) => {
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: tr.origin });
      p.on("request", (r) => {
        const u = new URL(r.url());
        if (u.pathname === "/api/report") asked.push(u.search);
      });
    },
  });
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "1 h 40 min");
  assert.equal(await caption(page).textContent(), "March 3 – 9");
  assert.deepEqual(asked, ["?from=2025-03-03&to=2025-03-05"]);
  assert.equal(await later(page).isDisabled(), true);
  assert.equal(await earlier(page).isDisabled(), false);
  assert.equal(await page.locator(".hero-meta").textContent(), "3 days · 6 observations");
  // The average divides by the three days with time, not the seven of the week.
  const stats = await page.locator(".hero-stat").evaluateAll((els) => els.map((e) => e.innerText.replace(/\n+/g, "|")));
  assert.deepEqual(stats, ["IN TASKS|1:00", "NO TASK|0:40", "AVERAGE PER DAY|0:33|3 days worked"]);

  // Every day of the week has a bar; Thursday to Sunday are after today.
  const bars = await page.locator(".day-bar").evaluateAll((els) =>
    els.map((e) => [e.dataset.day, e.querySelector(".day-bar-value").textContent, e.classList.contains("later"), e.querySelector(".day-bar-caption").textContent]),
  );
  assert.deepEqual(bars, [
    ["2025-03-03", "1:00", false, "Mon"],
    ["2025-03-04", "0:20", false, "Tue"],
    ["2025-03-05", "0:20", false, "Wed"],
    ["2025-03-06", "", true, "Thu"],
    ["2025-03-07", "", true, "Fri"],
    ["2025-03-08", "", true, "Sat"],
    ["2025-03-09", "", true, "Sun"],
  ]);
  // Monday is the scale; two thirds of it were in tasks.
  const monday = page.locator('.day-bar[data-day="2025-03-03"]');
  assert.equal(await monday.locator(".day-bar-fill").evaluate((e) => e.style.height), "100%");
  assert.equal(await monday.locator(".day-bar-tasks").evaluate((e) => e.style.height), "66.7%");
  await monday.hover();
  assert.equal(await page.locator(".tooltip-value").textContent(), "2025-03-03: 1 h, 40 min in tasks");

  const families = await page.locator(".family-bar").evaluateAll((els) =>
    els.map((e) => `${e.querySelector(".family-bar-label").textContent} ${e.querySelector(".family-bar-value").textContent}`),
  );
  assert.deepEqual(families, ["Code 1:00", "Review —", "Research —", "Docs —", "Chat 0:40", "Meetings —", "Private —", "Other —"]);

  const rows = await page.locator(".task-table tbody tr").evaluateAll((els) => els.map((e) => e.innerText.split(/\t|\n/).filter(Boolean)));
  assert.deepEqual(rows, [
    ["ABC-1", "Coding · Edits the parser", "2", "1", "1:00"],
    ["No task", "0:40"],
  ]);

  const standup = [
    "Yesterday — 20 min:",
    "• ABC-1 — 20 min: Edits the parser; events: «ABC-1 Fix the parser»",
    "Today — 20 min:",
    "• No task — 20 min: Messaging 20 min",
    "Blockers: none",
  ].join("\n");
  await page.waitForFunction((want) => document.querySelector(".reports-standup pre")?.textContent === want, standup);
  await page.mouse.move(0, 0);
  await screenshot(page, "reports-en-1280");
  await page.getByRole("button", { name: "Copy" }).click();
  await page.getByRole("status").filter({ hasText: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), standup);

  // A week with no data: nothing to download, every family empty; forward again returns.
  await earlier(page).click();
  assert.equal(await caption(page).textContent(), "February 24 – March 2");
  await page.waitForFunction(() => document.querySelector(".hero-meta")?.textContent === "No entries in this period");
  assert.equal(await figure(page).textContent(), "0 min");
  assert.equal(await page.locator(".hero-stat").count(), 0);
  assert.equal(await page.getByRole("button", { name: "CSV" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Billing" }).isDisabled(), true);
  assert.equal(await later(page).isDisabled(), false);
  assert.equal(await page.getByText("No tasks in this period").count(), 1);
  await later(page).click();
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "1 h 40 min");
  assert.equal(await later(page).isDisabled(), true);
  assert.deepEqual(asked, ["?from=2025-03-03&to=2025-03-05", "?from=2025-02-24&to=2025-03-02", "?from=2025-03-03&to=2025-03-05"]);
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("both downloads save the tracker's files under its names", async () => {
  const page = await openReports();
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "1 h 40 min");
  for (const [button, name, has] of [
    ["CSV", "qor-segments-2025-03-03_2025-03-05.csv", "Edits the parser"],
    ["Billing", "qor-billing-2025-03-03_2025-03-05.csv", "ABC-1"],
  ]) {
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: button, exact: true }).click()]);
    assert.equal(download.suggestedFilename(), name);
    const text = readFileSync(await download.path(), "utf8");
    assert.ok(text.includes(has), `${name}:\n${text}`);
  }
  // The tracker itself answers the desktop host's save path with 404, so the browser downloads.
  assertNoConsoleErrors(page, [/404/]);
  await page.context().close();
});

test("the day and month kinds: the day's journal and task titles, a month of bars", async () => {
  const page = await openReports();
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "1 h 40 min");
  // The current week switched to a day shows today.
  await page.getByRole("radio", { name: "Day" }).click();
  assert.equal(await caption(page).textContent(), "March 5");
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "20 min");
  assert.equal(await page.locator(".day-bars").count(), 0);
  assert.deepEqual(await page.locator(".hero-stat .label").allTextContents(), ["In tasks", "No task"]);
  await page.locator(".journal-row").first().waitFor();
  assert.match(await page.locator(".reports-feed").innerText(), /08:00[\s\S]*Team chat/);

  await earlier(page).click();
  assert.equal(await caption(page).textContent(), "March 4");
  await page.locator(".task-table .task-title").waitFor();
  assert.equal(await page.locator(".task-table .task-title").textContent(), "Fix the parser");
  await screenshot(page, "reports-day");

  await page.getByRole("radio", { name: "Month" }).click();
  assert.equal(await caption(page).textContent(), "March 2025");
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "1 h 40 min");
  assert.equal(await page.locator(".day-bar").count(), 31);
  assert.equal(await page.locator(".day-bar-value").count(), 0);
  assert.equal(await page.locator(".day-bar.later").count(), 26);
  await screenshot(page, "reports-month");
  await page.locator(".reports-standup").scrollIntoViewIfNeeded();
  await screenshot(page, "reports-standup");
  assert.equal(await later(page).isDisabled(), true);
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("failures: the summary's in the toast, the stand-up's in its card, a download's in the toast", async () => {
  const fail = (message) => (route) => route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: message }) });
  let page = await openReports({ beforeGoto: (p) => p.route("**/api/report?*", fail("disk gone")) });
  await page.getByRole("alert").filter({ hasText: "The tracker did not respond: disk gone" }).waitFor();
  // A period that never loaded is unknown, not an empty one.
  assert.equal(await page.locator(".hero-meta").textContent(), "—");
  assert.equal(await page.locator(".hero-figure").textContent(), "—");
  assertNoConsoleErrors(page, [/500/]);
  await page.context().close();

  page = await openReports({
    beforeGoto: async (p) => {
      await p.route("**/api/report/standup?*", fail("no digest"));
      await p.route("**/api/report/export?*", fail("export broke"));
    },
  });
  await page.locator(".reports-failed").filter({ hasText: "The tracker did not respond: no digest" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Copy" }).isDisabled(), true);
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "1 h 40 min");
  await page.getByRole("button", { name: "CSV" }).click();
  await page.getByRole("alert").filter({ hasText: "Failed: export broke" }).waitFor();
  assertNoConsoleErrors(page, [/500/, /404/]);
  await page.context().close();
});

test("Reports in Russian and Japanese", async () => {
  for (const [lang, locale] of [["ru", "ru-RU"], ["ja", "ja-JP"]]) {
    assert.equal((await tr.api("PUT", "/api/config", { ui: { language: lang } })).status, 200);
    const page = await openReports({ locale });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await page.locator(".reports-standup pre").waitFor();
    await page.locator(".day-bar-value").first().filter({ hasText: "1:00" }).waitFor();
    await screenshot(page, `reports-${lang}`);
    assertNoConsoleErrors(page);
    await page.context().close();
  }
  await tr.api("PUT", "/api/config", { ui: { language: "en" } });
});

test("the stepper's buttons stay where they are while its caption changes width", async () => {
  const page = await openReports();
  await caption(page).waitFor();
  const spots = async () => Promise.all([earlier(page), later(page)].map(async (b) => Math.round((await b.boundingBox()).x)));
  for (const kind of ["Week", "Month", "Day"]) {
    await page.getByRole("radio", { name: kind }).click();
    const first = await spots();
    const seen = [await caption(page).textContent()];
    for (let i = 0; i < 4; i++) {
      await earlier(page).click();
      await page.waitForFunction((was) => document.querySelector(".stepper-caption")?.textContent !== was, seen.at(-1));
      seen.push(await caption(page).textContent());
      assert.deepEqual(await spots(), first, `${kind}: ${seen.join(" → ")}`);
    }
  }
  assertNoConsoleErrors(page);
  await page.context().close();
});

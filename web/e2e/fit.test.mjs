// The screens fit a laptop: a long journal keeps its activity text readable, the recorder's
// detail takes one line in every language, the hour axis of a long day does not run its labels together and the
// "now" label stays in the plot at midnight; plus the sidebar's Reports entry and the tooltips.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot } from "./harness.mjs";

const RULES = `
[[rule]]
name = "requirements"
app = "Firefox"
title = "Jira"
category = "reading_requirements"
activity = "Reads the export story and its acceptance criteria"

[[rule]]
name = "review"
app = "Firefox"
title = "Pull request"
category = "code_review"
activity = "Reviews the lexer change and the new parser tests"

[[rule]]
name = "editor"
app = "Code"
category = "coding"
activity = "Edits the parser for the quoted keys"

[[rule]]
name = "call"
app = "Zoom"
category = "meeting"
activity = "Daily stand-up with the whole team"
`;

const DAY = "2026-03-12";
// A night owl's early morning: the axis runs from 01:00 to the working day's 18:00, 17 hours.
const EARLY = "2026-03-13";
let tr;

before(async () => {
  tr = new Tracker();
  writeFileSync(join(tr.configDir, "rules.toml"), RULES, { mode: 0o600 });
  await tr.start();
  // From just after midnight to late evening: the axis runs the whole day.
  const blocks = [
    ["00:10", "00:40", "Code", "QOR-12 parser.cpp"],
    ["08:00", "09:00", "Firefox", "QOR-18 Export story - Jira"],
    ["09:00", "10:00", "Firefox", "Pull request #41 lexer QOR-15"],
    ["10:00", "10:30", "Zoom", "Daily stand-up"],
    ["10:30", "12:00", "Code", "QOR-12 parser.cpp"],
    ["23:00", "23:45", "Code", "QOR-21 config writer"],
  ];
  const min = (hhmm) => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3));
  const hhmm = (m) => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
  for (const [day, from, to, app, title] of [...blocks.map((b) => [DAY, ...b]), [EARLY, "01:00", "01:12", "Code", "QOR-12 parser.cpp"]]) {
    for (let m = min(from); m < min(to); m += 3) {
      const r = await tr.api("POST", "/api/ingest", { ts: `${day}T${hhmm(m)}:00Z`, source: "window", kind: "snapshot", app, title });
      assert.equal(r.status, 201, JSON.stringify(r.body));
    }
  }
});

after(async () => {
  await tr?.close();
  await closeBrowser();
});

/** Pairs of boxes (left, right) that overlap or touch closer than `gap` pixels. */
function collisions(boxes, gap = 2) {
  const sorted = [...boxes].sort((a, b) => a.left - b.left);
  const out = [];
  for (let i = 1; i < sorted.length; i++) if (sorted[i].left < sorted[i - 1].right + gap) out.push([sorted[i - 1].text, sorted[i].text]);
  return out;
}
const boxesOf = (loc) =>
  loc.evaluateAll((els) => els.map((e) => ({ text: e.textContent, left: e.getBoundingClientRect().left, right: e.getBoundingClientRect().right })));

for (const lang of ["en", "ru"]) {
  test(`a long journal at 1280 px (${lang}): the activity keeps its share and the tags stay in the row`, async () => {
    // The tracker's language decides the page's; it is put back for the other tests.
    await tr.api("PUT", "/api/config", { ui: { language: lang } });
    let page;
    try {
      page = await openApp(tr, { locale: lang === "ru" ? "ru-RU" : "en-US", clock: new Date(`${DAY}T23:59:00Z`) });
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: 30_000 });
      await page.locator(".journal-row").nth(3).waitFor();
      const rows = await page.locator(".journal-row").evaluateAll((els) =>
        els.map((row) => {
          const r = row.getBoundingClientRect();
          const text = row.querySelector(".journal-text").getBoundingClientRect();
          const tags = row.querySelector(".journal-tags").getBoundingClientRect();
          const main = row.querySelector(".journal-main");
          return { share: text.width / r.width, tagsInside: tags.right <= r.right + 0.5, shown: main.clientHeight / main.scrollHeight, text: main.textContent };
        }),
      );
      for (const r of rows) {
        assert.ok(r.share >= 0.45, `${lang}: "${r.text}" gets ${Math.round(r.share * 100)} % of its row`);
        assert.ok(r.tagsInside, `${lang}: the tags of "${r.text}" leave the row`);
        assert.ok(r.shown >= 0.99, `${lang}: only ${Math.round(r.shown * 100)} % of "${r.text}" is shown`);
      }
      await page.mouse.move(0, 0);
      await screenshot(page, `today-journal-${lang}-1280`);
    } finally {
      await tr.api("PUT", "/api/config", { ui: { language: "system" } });
      await page?.context().close();
    }
  });
}

// Every detail the recorder panel can show while the tracker answers, in every catalogue, with
// the longest interval and clock time.
const LOCALES = new URL("../../core/internal/i18n/locales/", import.meta.url).pathname;
function recorderDetails(lang) {
  const c = JSON.parse(readFileSync(`${LOCALES}${lang}.json`, "utf8"));
  const fill = (text, values) => text.replace(/\{\{(\w+)\}\}/g, (_, k) => values[k]);
  const states = ["off", "notInstalled", "installing", "ready", "starting", "error"];
  return [
    ...states.map((s) => fill(c["rec.every"], { secs: "600", ai: c[`app.recState.${s}`] })),
    c["rec.noShots"],
    c["rec.away"],
    fill(c["rec.pausedUntil"], { time: "23:59" }),
  ];
}

test("the recorder's detail takes one line at 1280 px and at most two at 1000 px, in every language", async () => {
  const langs = ["ru", "en", "zh-Hans", "ja", "de", "fr", "es", "pt-BR", "ko"];
  for (const [width, lines] of [[1280, 1], [1000, 2]]) {
    const page = await openApp(tr, { viewport: { width, height: 800 } });
    const detail = page.locator(".recorder .rec-detail");
    await page.waitForFunction(() => !["", "…"].includes(document.querySelector(".recorder .rec-detail")?.textContent ?? ""));
    const long = [];
    for (const lang of langs) {
      // Each text is set into the panel's own detail line, so it is measured in its font and width.
      const heights = await detail.evaluate(async (e, texts) => {
        await document.fonts.ready;
        const line = parseFloat(getComputedStyle(e).lineHeight);
        const kept = e.textContent;
        const out = texts.map((text) => {
          e.textContent = text;
          return { text, lines: Math.round(e.scrollHeight / line) };
        });
        e.textContent = kept;
        return out;
      }, recorderDetails(lang));
      long.push(...heights.filter((h) => h.lines > lines).map((h) => `${lang}: "${h.text}" takes ${h.lines} lines`));
    }
    assert.deepEqual(long, [], `at ${width} px`);
    if (width === 1280) await screenshot(page, "recorder-1280");
    await page.context().close();
  }
});

test("the hour axis of a long day: labels never collide and the now label stays inside the plot at midnight", async () => {
  // The whole day at 23:59; 01:00–18:00 early in the morning, where the edge labels ran into
  // their neighbours ("01:0002:00") at 1280 px.
  const cases = [
    [1280, `${DAY}T23:59`, "00:00"],
    [1440, `${DAY}T23:59`, "00:00"],
    [1000, `${DAY}T23:59`, "00:00"],
    [820, `${DAY}T23:59`, "00:00"],
    // Every second hour, on even hours.
    [1280, `${EARLY}T01:13`, "02:00"],
    [1440, `${EARLY}T01:13`, "02:00"],
  ];
  for (const [width, time, start] of cases) {
    const page = await openApp(tr, { viewport: { width, height: 800 }, clock: new Date(`${time}:00Z`) });
    await page.locator(".lanes-bar").first().waitFor();
    const ticks = await boxesOf(page.locator(".lanes-tick"));
    assert.equal(ticks[0].text, start, `${width} px at ${time}: where the axis starts`);
    assert.ok(ticks.length >= 5, `${width}: ${ticks.length} labels`);
    assert.deepEqual(collisions(ticks), [], `${width} px at ${time}`);
    const plot = await page.locator(".lanes-plot").boundingBox();
    const now = await page.locator(".lanes-now-label").boundingBox();
    assert.ok(now.x >= plot.x - 0.5 && now.x + now.width <= plot.x + plot.width + 0.5, `${width}: now label ${JSON.stringify(now)} outside ${JSON.stringify(plot)}`);
    if (width === 1280) await screenshot(page, `today-axis-${time.slice(0, 10)}-1280`);
    await page.context().close();
  }
});

test("Reports in the sidebar, while on Reports, returns to the current week", async () => {
  const page = await openApp(tr, { hash: "reports", clock: new Date(`${DAY}T12:00:00Z`) });
  const caption = page.locator(".stepper-caption");
  await caption.waitFor();
  const week = await caption.textContent();
  await page.getByRole("button", { name: "Earlier" }).click();
  await page.waitForFunction((w) => document.querySelector(".stepper-caption")?.textContent !== w, week);
  await page.getByRole("link", { name: "Reports" }).click();
  await page.waitForFunction((w) => document.querySelector(".stepper-caption")?.textContent === w, week);
  assert.equal(await page.getByRole("button", { name: "Later" }).isDisabled(), true);
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("a button's tooltip shows on keyboard focus too", async () => {
  const page = await openApp(tr, { clock: new Date(`${DAY}T12:00:00Z`) });
  const prev = page.getByRole("button", { name: "Previous day" });
  await prev.focus();
  assert.equal(await page.getByRole("tooltip").textContent(), "Previous day");
  await page.getByRole("button", { name: "Export" }).focus();
  assert.match(await page.getByRole("tooltip").textContent(), /\S/);
  await page.context().close();
});

// The Today screen against a real tracker: a seeded past day, today with its now line,
// an empty day late in the evening, export and capture.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot, fetchRoute } from "./harness.mjs";

const RULES = `
[[rule]]
name = "debugger"
app = "Code"
title = "debugger"
category = "debugging"
activity = "Steps through the parser"

[[rule]]
name = "editor"
app = "Code"
category = "coding"
activity = "Edits the parser"

[[rule]]
name = "shell"
app = "kitty"
category = "terminal"
activity = "Runs the tests"

[[rule]]
name = "chat"
app = "Slack"
category = "messaging"
activity = "Talks to the team"

[[rule]]
name = "review"
app = "Firefox"
title = "Pull request"
category = "code_review"
activity = "Reviews the lexer change"

[[rule]]
name = "requirements"
app = "Firefox"
title = "Jira"
category = "reading_requirements"
activity = "Reads the export story"

[[rule]]
name = "call"
app = "Zoom"
category = "meeting"
activity = "Daily stand-up"

[[rule]]
name = "notes"
app = "Obsidian"
category = "writing_docs"
activity = "Writes the design notes"
`;

// The past day, seeded with qor emit: code, a private stretch, a pause, then chat.
const PAST = "2026-03-10";
// The day shown as today with its now line, seeded through the ingest route (one row every
// three minutes is too many processes for qor emit).
const TODAY = "2026-03-12";

let tr;

before(async () => {
  tr = new Tracker();
  writeFileSync(join(tr.configDir, "rules.toml"), RULES, { mode: 0o600 });
  const emit = (hhmm, app, title, extra) =>
    tr.qor(["emit", "--source", "window", "--kind", "snapshot", "--app", app, "--title", title, "--ts", `${PAST}T${hhmm}:00Z`, ...(extra ? ["--extra", extra] : [])]);
  // Rows at most three intervals apart join; the private row's stretch is one interval long.
  for (const t of ["09:00", "09:02"]) emit(t, "Code", "QOR-12 parser.cpp");
  emit("09:03", "Secret", "Bank statement", '{"private":true}');
  for (const t of ["09:20", "09:21"]) emit(t, "Slack", "#team");
  await tr.start();

  const blocks = [
    ["08:40", "09:40", "Code", "QOR-12 parser.cpp"],
    ["09:40", "10:00", "kitty", "make test"],
    ["10:00", "10:15", "Slack", "#team"],
    ["10:15", "11:00", "Firefox", "Pull request #41 lexer QOR-15"],
    ["11:00", "11:30", "Zoom", "Daily stand-up"],
    ["11:30", "12:20", "Firefox", "QOR-18 Export story - Jira"],
    // 12:20–13:10 nothing: a pause
    ["13:10", "13:40", "Secret", "Bank statement", { private: true }],
    ["13:40", "14:30", "Obsidian", "Design notes QOR-18"],
    ["14:30", "14:50", "Code", "QOR-12 debugger"],
    ["14:50", "15:05", "Finder", "Downloads"],
    ["15:05", "15:27", "Code", "QOR-12 parser.cpp"],
  ];
  const min = (hhmm) => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3));
  const hhmm = (m) => `${String(Math.floor(m / 60)).padStart(2, "0")}:${String(m % 60).padStart(2, "0")}`;
  for (const [from, to, app, title, extra] of blocks) {
    for (let m = min(from); m < min(to); m += 3) {
      const r = await tr.api("POST", "/api/ingest", {
        ts: `${TODAY}T${hhmm(m)}:00Z`,
        source: "window",
        kind: "snapshot",
        app,
        title,
        ...(extra ? { extra } : {}),
      });
      assert.ok(r.status === 201, JSON.stringify(r.body));
    }
  }
});

after(async () => {
  await tr?.close();
  await closeBrowser();
});

const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent.trim()));

test("a seeded past day shows its lanes, pause, private stretch, journal and tasks, and exports its CSV", async () => {
  const page = await openApp(tr, { clock: new Date(`2026-03-11T10:00:00Z`) });
  const saves = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/__app/save")) saves.push(r.postDataJSON());
  });
  await page.getByRole("button", { name: "Previous day" }).click();
  await page.getByRole("heading", { level: 1, name: "Tuesday" }).waitFor();
  assert.equal(await page.locator(".page-subtitle").textContent(), "March 10");
  assert.equal(await page.getByRole("button", { name: "Next day" }).isDisabled(), false);
  assert.equal(await page.getByRole("button", { name: "Go to today" }).count(), 1);
  assert.equal(await page.getByRole("button", { name: "Capture now" }).count(), 0);

  await page.locator(".lanes-bar").first().waitFor();
  assert.equal(await page.locator(".hero-figure").textContent(), "6 min");
  assert.equal(await page.locator(".hero-meta").textContent(), "Recorded since 09:00 · 5 observations");

  // All eight lanes are drawn; three runs in three families, the private one hatched.
  assert.equal(await page.locator(".lanes-label").count(), 8);
  const bars = page.locator(".lanes-bar");
  assert.deepEqual(
    await bars.evaluateAll((els) => els.map((e) => [e.className.replace("lanes-bar ", ""), e.getAttribute("aria-label")])),
    [
      ["fam-code", "Code: Coding, 09:00–09:03"],
      ["fam-private", "Private, 09:03–09:04"],
      ["fam-chat", "Chat: Messaging, 09:20–09:22"],
    ],
  );
  assert.notEqual(await page.locator(".lanes-bar.fam-private").evaluate((e) => getComputedStyle(e).backgroundImage), "none");
  assert.equal(await page.locator(".lanes-pause").getAttribute("aria-label"), "Recording stopped, 09:04–09:20");
  await page.locator(".lanes-pause").focus();
  assert.match(await page.getByRole("tooltip").textContent(), /Paused for 16 min.*09:04–09:20/);
  // The full chart's 9–18 axis, no now line on a past day.
  const ticks = await texts(page.locator(".lanes-tick"));
  assert.equal(ticks[0], "09:00");
  assert.equal(ticks.at(-1), "18:00");
  assert.equal(await page.locator(".lanes-now").count(), 0);
  assert.deepEqual(await texts(page.locator(".lanes-total")), ["0:03", "—", "—", "—", "0:02", "—", "0:01", "—"]);

  // The journal, newest first; the private line shows only the application.
  const rows = page.locator(".journal-row");
  assert.equal(await rows.count(), 3);
  assert.deepEqual(await texts(page.locator(".journal-time")), ["09:20", "09:03", "09:00"]);
  assert.equal(await rows.nth(1).locator(".journal-main").textContent(), "Private");
  assert.equal(await rows.nth(1).locator(".journal-second").textContent(), "Secret");
  assert.equal(await rows.nth(2).locator(".journal-main").textContent(), "Edits the parser");
  assert.equal(await rows.nth(2).locator(".journal-second").textContent(), "Code · QOR-12 parser.cpp");
  assert.deepEqual(await texts(rows.nth(2).locator(".chip")), ["Coding", "QOR-12"]);

  // Each row names its category in words, at 1280 and 1440 pixels (not only its dot).
  for (const width of [1280, 1440]) {
    await page.setViewportSize({ width, height: 800 });
    const labels = page.locator(".journal-row .chip-category .chip-label");
    const shown = await labels.evaluateAll((els) =>
      els.map((e) => ({ text: e.innerText, whole: e.getBoundingClientRect().width > 0 && e.scrollWidth <= e.clientWidth, clip: getComputedStyle(e).clipPath })),
    );
    assert.deepEqual(shown, ["Messaging", "Private", "Coding"].map((text) => ({ text, whole: true, clip: "none" })), `${width} px`);
    if (width === 1440) await screenshot(page, "today-past-1440");
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  // Tasks: the one task with its name, then the time without a task.
  assert.deepEqual(await texts(page.locator(".task-line")), ["QOR-120:03", "No task0:03"]);
  assert.equal(await page.locator(".task-name").textContent(), "Edits the parser");

  // Export: the suggested name goes to the desktop host; a plain browser keeps the tracker's file name.
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export" }).click()]);
  assert.deepEqual(saves, [{ url: `/api/report/export?from=${PAST}&to=${PAST}&what=segments`, name: `qor-${PAST}.csv` }]);
  assert.equal(download.suggestedFilename(), `qor-segments-${PAST}.csv`);
  const csv = await (await download.createReadStream()).toArray();
  assert.match(Buffer.concat(csv).toString(), /2026-03-10,09:00,09:03,3,coding,Code,QOR-12/);

  await page.getByRole("button", { name: "Go to today" }).click();
  await page.getByRole("heading", { level: 1, name: "Today" }).waitFor();
  assertNoConsoleErrors(page, [/404/]);
  await page.context().close();
});

test("today shows the now line and its statistics; capture without a window shows the error toast", async () => {
  const page = await openApp(tr, { viewport: { width: 1280, height: 800 }, clock: new Date(`${TODAY}T15:30:00Z`) });
  await page.getByRole("heading", { level: 1, name: "Today" }).waitFor();
  await page.locator(".lanes-bar").first().waitFor();
  assert.equal(await page.getByRole("button", { name: "Next day" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Previous day" }).isDisabled(), false);
  assert.equal(await page.locator(".lanes-label").count(), 8);
  assert.equal(await page.locator(".lanes-now").count(), 1);
  assert.match(await page.locator(".lanes-now-label").textContent(), /^now 15:3\d$/);
  const ticks = await texts(page.locator(".lanes-tick"));
  assert.deepEqual([ticks[0], ticks.at(-1)], ["08:00", "18:00"]);
  assert.equal(await page.locator(".lanes-pause").count(), 1);
  const stats = await texts(page.locator(".hero-stat"));
  assert.equal(stats.length, 3);
  // coding and terminal touch, so the longest run is one code run.
  assert.match(stats[2], /^Longest streak1:20code, 08:40–10:00$/);

  // A bar's tooltip: length, span, the family swatch with the label, apps and tasks.
  // Unclassified time is named once: "Other", not "Other: Other".
  assert.equal(await page.locator(".lanes-bar.fam-other").getAttribute("aria-label"), "Other, 14:50–15:05");
  await page.locator(".lanes-bar.fam-code").first().hover();
  assert.equal(await page.getByRole("tooltip").textContent(), "1 h 20 min08:40–10:00Code: Coding, TerminalCode · kitty · QOR-12");
  await page.mouse.move(0, 0);
  await screenshot(page, "today-1280");

  await page.getByRole("button", { name: "Capture now" }).click();
  const toast = page.getByRole("alert");
  await toast.waitFor();
  assert.match(await toast.textContent(), /^Snapshot failed: .+/);
  await page.getByRole("button", { name: "Close" }).click();
  await toast.waitFor({ state: "detached" });

  await page.setViewportSize({ width: 820, height: 700 });
  // The narrow plot keeps as many hour labels as fit without touching.
  await page.waitForFunction(() => {
    const boxes = [...document.querySelectorAll(".lanes-tick")].map((e) => e.getBoundingClientRect());
    return boxes.length > 2 && boxes.every((b, i) => i === 0 || b.left >= boxes[i - 1].right + 2);
  });
  await screenshot(page, "today-820");
  assertNoConsoleErrors(page, [/422/]);
  await page.context().close();
});

test("an empty today at 23:30: zero, no statistics, empty lanes to 24:00 shaded from 23:30, export disabled", async () => {
  const page = await openApp(tr, { clock: new Date("2026-03-20T23:30:00Z") });
  await page.getByText("Nothing recorded on Friday, March 20").waitFor();
  assert.equal(await page.locator(".hero-figure").textContent(), "0 min");
  assert.equal(await page.locator(".hero-stat").count(), 0);
  assert.equal(await page.locator(".lanes-bar").count(), 0);
  assert.deepEqual(await texts(page.locator(".lanes-total")), Array(8).fill("—"));
  // 09:00 to 24:00 is 15 hours: on this plot every second hour is labelled, on even hours.
  const ticks = await texts(page.locator(".lanes-tick"));
  assert.deepEqual([ticks[0], ticks.at(-1)], ["10:00", "24:00"]);
  const future = await page.locator(".lanes-future").evaluate((e) => [e.style.left, e.style.right]);
  assert.deepEqual(future, [`${((14.5 / 15) * 100).toFixed(3)}%`, "0px"]);
  assert.equal(await page.getByRole("button", { name: "Export" }).isDisabled(), true);
  assert.equal(await page.locator(".journal-row").count(), 0);
  await page.getByText("No entries yet").waitFor();
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("an unsure entry's tag shows its confidence with a decimal comma, none without an activity; a desktop host's refusal of the export is shown", async () => {
  const page = await openApp(tr, {
    clock: new Date(`2026-03-11T10:00:00Z`),
    beforeGoto: async (p) => {
      // The rules classify with confidence 1, so two lines of the real answer get the AI's doubt.
      await p.route(/\/api\/day\?date=2026-03-10$/, async (route) => {
        const res = await fetchRoute(route);
        const body = await res.json();
        body.journal[0] = { ...body.journal[0], confidence: 0.42 };
        body.journal[2] = { ...body.journal[2], confidence: 0.42, activity: "" };
        await route.fulfill({ response: res, json: body });
      });
      await p.route("**/__app/save", (route) =>
        route.fulfill({ status: 500, headers: { "X-Qor-App-Save": "1", "Content-Type": "application/json" }, body: '{"error":"disk full"}' }),
      );
    },
  });
  await page.getByRole("button", { name: "Previous day" }).click();
  await page.locator(".journal-row").first().waitFor();
  const rows = page.locator(".journal-row");
  assert.equal(await rows.nth(0).locator(".chip-unsure").count(), 1);
  assert.equal(await rows.nth(2).locator(".chip-unsure").count(), 0);
  assert.equal(await rows.nth(2).locator(".journal-main").textContent(), "Not classified");
  await rows.nth(0).locator(".chip-unsure").hover();
  assert.equal(await page.getByRole("tooltip").textContent(), "Confidence 0,42");

  await page.getByRole("button", { name: "Export" }).click();
  assert.equal(await page.getByRole("alert").textContent(), "Export failed: disk full");
  assertNoConsoleErrors(page, [/500/]);
  await page.context().close();
});

test("a failing poll of today keeps the drawn day and shows the tracker's message", async () => {
  const page = await openApp(tr, { clock: new Date(`${TODAY}T15:30:00Z`) });
  await page.locator(".lanes-bar").first().waitFor();
  const bars = await page.locator(".lanes-bar").count();
  await page.route(/\/api\/day\?/, (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"database is locked"}' }),
  );
  await page.clock.fastForward(31_000);
  const toast = page.getByRole("alert");
  await toast.waitFor();
  assert.equal(await toast.textContent(), "The tracker did not respond: database is locked");
  assert.equal(await page.locator(".lanes-bar").count(), bars);
  assertNoConsoleErrors(page, [/500/]);
  await page.context().close();
});

test("a fresh tracker's today says recording is off, with a button that turns it on and the way to the first-run screen", async () => {
  const own = await new Tracker().start();
  try {
    const page = await openApp(own);
    const off = page.locator(".today-off");
    await off.waitFor();
    assert.equal(await off.locator(".empty-title").textContent(), "Recording is off");
    assert.equal(await off.getByRole("link", { name: "First-run screen" }).getAttribute("href"), "#welcome");
    await screenshot(page, "today-off-1280");
    const posted = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/tracking"));
    await off.getByRole("button", { name: "Turn recording on" }).click();
    assert.equal((await posted).postData(), '{"enabled":true}');
    await off.waitFor({ state: "detached", timeout: 60_000 });
    assert.equal((await own.api("GET", "/api/status")).body.tracking, true);
    assertNoConsoleErrors(page);
    await page.context().close();
  } finally {
    await own.close();
  }
});

test("a capture while recording is paused is the tracker's refusal, shown with its reason", async () => {
  const own = await new Tracker().start();
  try {
    assert.equal((await own.api("POST", "/api/tracking", { enabled: true })).status, 200);
    assert.equal((await own.api("POST", "/api/recording/pause", { minutes: 0 })).status, 200);
    const page = await openApp(own);
    // Paused, the tracker declines the snapshot with 200 and a reason: that is no snapshot.
    const captured = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/capture");
    await page.getByRole("button", { name: "Capture now" }).click();
    assert.deepEqual(await (await captured).json(), { skipped: "paused" });
    assert.equal(await page.getByRole("alert").locator(".toast-text").textContent(), "Snapshot failed: recording is paused");
    assertNoConsoleErrors(page);
    await page.context().close();
  } finally {
    await own.close();
  }
});

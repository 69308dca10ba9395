// What the UI says when it cannot know: a tracker that stopped, and a page opened without its
// token. Nothing may read as "Recording", and a failed load never reads as an empty day.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Tracker, openApp, getBrowser, closeBrowser, assertNoConsoleErrors, screenshot, eventually } from "./harness.mjs";

after(async () => {
  await closeBrowser();
});

const RED = "rgb(244, 80, 88)";
const DANGER = "rgb(246, 108, 109)";
const dotColour = (page) => page.locator(".recorder .dot").evaluate((e) => getComputedStyle(e).backgroundColor);

for (const [lang, label, notResponding, empty] of [
  ["en", "Not connected", "The tracker is not responding", /Nothing recorded|No entries/],
  ["ru", "Нет связи", "Трекер не отвечает", /Ничего не записано|Нет записей/],
]) {
  test(`a stopped tracker (${lang}): the panel says not connected in grey, and failed loads show no empty day`, async () => {
    const own = await new Tracker({ env: { LANG: lang === "ru" ? "ru_RU.UTF-8" : "en_US.UTF-8" } }).start();
    try {
      const page = await openApp(own, { locale: lang === "ru" ? "ru-RU" : "en-US" });
      await page.waitForFunction((l) => document.documentElement.lang === l && document.querySelector(".recorder .rec-detail")?.textContent !== "…", lang);
      await own.stop();
      await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.state === "error", null, { timeout: 30_000 });
      const panel = page.locator(".recorder");
      assert.equal(await panel.locator(".rec-label").textContent(), label);
      assert.equal(await panel.locator(".rec-detail").textContent(), notResponding);
      // The whole detail is visible, not cut with an ellipsis.
      assert.equal(await panel.locator(".rec-detail").evaluate((e) => e.scrollHeight <= e.clientHeight + 1), true);
      const dot = await dotColour(page);
      assert.notEqual(dot, RED);
      assert.notEqual(dot, DANGER);

      // A day that was never loaded: a dash and the failure, not "nothing recorded".
      await page.locator(".page-header .icon-button").first().click(); // the previous day
      await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "—", null, { timeout: 30_000 });
      const hero = await page.locator(".hero").innerText();
      assert.doesNotMatch(hero, empty);
      assert.doesNotMatch(await page.locator(".today-feed").innerText(), /No entries yet|Записей пока нет/);
      await screenshot(page, `offline-today-${lang}-1280`);

      await page.evaluate(() => (window.location.hash = "calendar"));
      await page.locator(".cal-day-empty").waitFor();
      await page.waitForFunction(() => !/\u2026|Loading|Загрузка/.test(document.querySelector(".cal-year .card-meta")?.textContent ?? "…"), null, { timeout: 30_000 });
      await page.waitForFunction(() => !["", "…"].includes(document.querySelector(".cal-day-empty")?.textContent ?? ""), null, { timeout: 30_000 });
      const dayCard = await page.locator(".cal-day-empty").textContent();
      assert.doesNotMatch(dayCard, empty);
      assert.doesNotMatch(await page.locator(".cal-month .card-meta").textContent(), empty);
      await screenshot(page, `offline-calendar-${lang}-1280`);

      // Settings, Sources and AI say that the tracker is not responding, in the shared words:
      // never the browser's "Failed to fetch", never silence over the last values shown.
      for (const route of ["settings", "sources", "ai"]) {
        await page.evaluate((r) => (window.location.hash = r), route);
        await page.waitForFunction(() => document.querySelector(".main .screen") !== null);
        const toast = page.getByRole("alert").locator(".toast-text");
        await eventually(async () => assert.equal(await toast.textContent({ timeout: 1000 }), notResponding, route));
        assert.doesNotMatch(await page.locator(".main").innerText(), /Failed to fetch/, route);
        await screenshot(page, `offline-${route}-${lang}-1280`);
      }
      await page.context().close();
    } finally {
      await own.close();
    }
  });
}

test("a page without its token: the panel and the toasts say the token is missing or wrong", async () => {
  const own = await new Tracker().start();
  try {
    const b = await getBrowser();
    const context = await b.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.consoleErrors = [];
    page.on("console", (m) => m.type() === "error" && page.consoleErrors.push(m.text()));
    await page.goto(`${own.origin}/`); // no ?token=, no cookie
    const panel = page.locator(".recorder");
    await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.state === "error", null, { timeout: 30_000 });
    assert.equal(await panel.locator(".rec-label").textContent(), "Not connected");
    const tokenText = "The access token is missing or wrong: open the page again from the link qor prints";
    assert.equal(await panel.locator(".rec-detail").textContent(), tokenText);
    // The tracker answered; the toast must not say it did not respond.
    const toast = page.getByRole("alert");
    await toast.waitFor();
    assert.equal(await toast.locator(".toast-text").textContent(), tokenText);
    assert.equal(await page.locator(".hero-figure").textContent(), "—");
    await screenshot(page, "no-token-today-en-1280");

    // Settings without its configuration: the reason in a toast, and no control that presents a
    // default as the setting (a switch that reads on, a recording that reads off) or takes input.
    await page.evaluate(() => (window.location.hash = "settings"));
    await page.getByRole("heading", { name: "Screenshots" }).waitFor();
    assert.equal(await page.getByRole("alert").locator(".toast-text").textContent(), tokenText);
    const switches = await page.locator(".settings .switch-row").evaluateAll((rows) =>
      rows.map((r) => ({ label: r.querySelector(".switch-label").textContent, hint: r.querySelector(".hint")?.textContent ?? "", input: r.querySelector("input") })).map(
        ({ label, hint, input }) => ({ label, hint, checked: input.checked, disabled: input.disabled }),
      ),
    );
    assert.ok(switches.length >= 3, JSON.stringify(switches));
    for (const sw of switches) {
      assert.equal(sw.disabled, true, `${sw.label} is disabled`);
      assert.equal(sw.checked, false, `${sw.label} claims no value`);
    }
    assert.equal(switches.find((sw) => sw.label === "Recording")?.hint, "", "no 'Off: no screenshots are taken'");
    const fields = await page.locator(".settings input.input, .settings textarea").evaluateAll((els) => els.map((e) => e.disabled));
    assert.ok(fields.length >= 6 && fields.every(Boolean), JSON.stringify(fields));
    await screenshot(page, "no-token-settings-en-1280");
    assertNoConsoleErrors(page, [/401/]);
    await context.close();
  } finally {
    await own.close();
  }
});

test("a configuration that alone fails to load: recording still reads on, the tracker's reason shows, and Settings takes no input until it loads", async () => {
  const own = await new Tracker().start();
  try {
    assert.equal((await own.api("POST", "/api/tracking", { enabled: true })).status, 200);
    const page = await openApp(own, { hash: "settings" });
    const recording = page.getByRole("switch", { name: "Recording" });
    await recording.and(page.locator(":enabled")).waitFor();
    const panel = page.locator(".recorder");
    await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.state === "rec");
    const detail = await panel.locator(".rec-detail").textContent();

    // Every control that shows or saves a setting; the buttons that only lead elsewhere or ask
    // another route stay usable.
    const controls = () => page.locator(".settings").locator("input, select, textarea").evaluateAll((els) => els.map((e) => ({ name: e.getAttribute("aria-label") ?? e.id, disabled: e.disabled })));
    const liveButtons = () => page.locator(".settings button:enabled").evaluateAll((els) => els.filter((e) => !e.closest(".toast")).map((e) => e.textContent.trim()));
    assert.ok((await controls()).some((c) => !c.disabled), "the loaded settings take input");

    // The tracker answers the configuration with an error, or not at all; the status still comes.
    const REASON = "config.toml is being written by another program: try again in a moment";
    for (const [name, answer, toastText] of [
      ["an error answer", (route) => route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: REASON }) }), `The settings could not be loaded: ${REASON}`],
      ["no answer", (route) => route.abort("connectionrefused"), "The tracker is not responding"],
    ]) {
      await page.route("**/api/config", (route) => (route.request().method() === "GET" ? answer(route) : route.fallback()));
      const toast = page.getByRole("alert").locator(".toast-text");
      await eventually(async () => assert.equal(await toast.textContent({ timeout: 1000 }), toastText, name), { timeout: 60_000 });
      // Recording goes on, and the panel says so: only the status request tells the tracker's state.
      assert.equal(await panel.getAttribute("data-state"), "rec", name);
      assert.equal(await panel.locator(".rec-label").textContent(), "Recording", name);
      assert.equal(await panel.locator(".rec-detail").textContent(), detail, name);
      assert.equal(await panel.getByRole("button", { name: "Pause recording" }).isEnabled(), true, name);
      const shown = await controls();
      assert.ok(shown.length >= 14, JSON.stringify(shown));
      assert.deepEqual(shown.filter((c) => !c.disabled), [], `${name}: no control takes input`);
      assert.deepEqual((await liveButtons()).sort(), ["Check now", "Diagnostics", "First-run screen"], name);
      if (name === "an error answer") await screenshot(page, "settings-config-failed-en-1280");
      await page.unroute("**/api/config");
    }
    // The next load that comes clears the failure.
    await recording.and(page.locator(":enabled")).waitFor({ timeout: 60_000 });
    assert.equal(await page.getByRole("alert").count(), 0);
    assertNoConsoleErrors(page, [/500/, /ERR_CONNECTION_REFUSED/]);
    await page.context().close();
  } finally {
    await own.close();
  }
});

test("a status request that fails: an error answer is the tracker's own, a refused token and no answer read not connected", async () => {
  const own = await new Tracker().start();
  try {
    assert.equal((await own.api("POST", "/api/tracking", { enabled: true })).status, 200);
    const page = await openApp(own);
    const panel = page.locator(".recorder");
    await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.state === "rec");
    const REASON = "count observations: database is locked";
    const TOKEN = "The access token is missing or wrong: open the page again from the link qor prints";
    const answer = (status, error) => (route) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify({ error }) });
    for (const [name, reply, label, detail] of [
      ["an error answer", answer(500, REASON), "Tracker error", REASON],
      ["a refused token", answer(401, "missing or wrong token: open the URL printed by `qor serve`"), "Not connected", TOKEN],
      ["no answer", (route) => route.abort("connectionrefused"), "Not connected", "The tracker is not responding"],
    ]) {
      await page.route("**/api/status", (route) => (route.request().method() === "GET" ? reply(route) : route.fallback()));
      await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.state === "error", null, { timeout: 60_000 });
      assert.equal(await panel.locator(".rec-label").textContent(), label, name);
      assert.equal(await panel.locator(".rec-detail").textContent(), detail, name);
      // Nothing is known of the recorder then: its toggle could only guess.
      assert.equal(await panel.getByRole("button", { name: "Pause recording" }).isDisabled(), true, name);
      if (name === "an error answer") await screenshot(page, "status-error-answer-en-1280");
      await page.unroute("**/api/status");
      await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.state === "rec", null, { timeout: 60_000 });
    }
    assertNoConsoleErrors(page, [/500/, /401/, /ERR_CONNECTION_REFUSED/]);
    await page.context().close();
  } finally {
    await own.close();
  }
});

// The first-run screen: its primary button does what it reads (tracking on, and the AI chosen),
// the choice starts at the configured provider, the choices are a radio group with one tab stop
// and the arrow keys, and "Later" sends nothing. A build whose catalogue cannot be verified offers
// no built-in AI.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Tracker, QOR_TESTCAT, openApp, closeBrowser, assertNoConsoleErrors, screenshot } from "./harness.mjs";

// The built-in AI can be chosen only where its downloads can be verified: the test catalogue's.
let tr;
// The program itself, whose catalogue cannot be verified; started once, for the tests that need it.
let real;
before(async () => {
  tr = new Tracker({ bin: QOR_TESTCAT });
  await tr.start();
});
after(async () => {
  await tr?.close();
  await real?.close();
  await closeBrowser();
});

async function realTracker() {
  if (!real) {
    real = new Tracker();
    await real.start();
  }
  return real;
}

/** Records the page's writes; unless `real`, the model download itself is answered here and never starts. */
async function watchWrites(page, { real = false } = {}) {
  const writes = [];
  if (!real) await page.route("**/api/ai/install", (route) => route.fulfill({ status: 202, contentType: "application/json", body: "{}" }));
  page.on("request", (r) => {
    if (r.method() !== "GET") writes.push(`${r.method()} ${new URL(r.url()).pathname} ${r.postData() ?? ""}`.trim());
  });
  return writes;
}

/** Sets the stored provider and turns tracking off, as a user who comes back to the welcome would have it. */
async function configured(provider, on = tr) {
  assert.equal((await on.api("PUT", "/api/config", { ai: { provider, external: { base_url: "http://127.0.0.1:11434/v1", model: "m" } } })).status, 200);
  assert.equal((await on.api("POST", "/api/tracking", { enabled: false })).status, 200);
}

const checkedChoice = (page) => page.locator('[role="radio"][aria-checked="true"]');

test("the choice starts at the configured provider, so coming back never turns a working setup into a download", async () => {
  for (const [provider, name, button] of [
    ["off", /No AI for now/, "Start"],
    ["external", /My own AI server/, "Start"],
    ["bundled", /Built-in AI/, "Download the AI and start"],
  ]) {
    await configured(provider);
    const page = await openApp(tr, { hash: "welcome" });
    await page.getByRole("button", { name: button, exact: true }).and(page.locator(":enabled")).waitFor();
    assert.match(await checkedChoice(page).textContent(), name, provider);
    assert.equal(await checkedChoice(page).getAttribute("tabindex"), "0");
    await page.context().close();
  }
});

test("Download the AI and start turns tracking on, saves the built-in provider, starts the download and opens the AI screen", async () => {
  await configured("off");
  const page = await openApp(tr, { hash: "welcome" });
  const writes = await watchWrites(page);
  const radios = page.getByRole("radio");
  await page.getByRole("button", { name: "Start", exact: true }).and(page.locator(":enabled")).waitFor();
  // One tab stop, on the checked choice.
  assert.deepEqual(await radios.evaluateAll((els) => els.map((e) => e.tabIndex)), [-1, -1, 0]);

  // Arrows move the choice and the focus; the label follows the choice.
  await radios.last().focus();
  await page.keyboard.press("ArrowUp");
  assert.equal(await page.getByRole("radio", { name: /My own AI server/ }).getAttribute("aria-checked"), "true");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.includes("My own AI server")), true);
  assert.equal(await page.getByRole("button", { name: "Start", exact: true }).count(), 1);
  await page.keyboard.press("ArrowUp");
  assert.equal(await radios.first().getAttribute("aria-checked"), "true");
  assert.deepEqual(await radios.evaluateAll((els) => els.map((e) => e.tabIndex)), [0, -1, -1]);
  await screenshot(page, "first-run-en-1280");

  await page.getByRole("button", { name: "Download the AI and start" }).click();
  await page.waitForFunction(() => window.location.hash === "#ai");
  // The install is asked for before tracking starts: a refused one starts nothing.
  assert.deepEqual(writes, ['PUT /api/config {"ai":{"provider":"bundled"}}', "POST /api/ai/install", 'POST /api/tracking {"enabled":true}']);
  const status = (await tr.api("GET", "/api/status")).body;
  assert.equal(status.tracking, true, "…and start: windows are recorded from now on");
  assert.equal((await tr.api("GET", "/api/config")).body.ai.provider, "bundled");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("Start with no AI saves that, turns tracking on and opens Today; with one's own server it opens the AI screen to set it up; Later sends nothing", async () => {
  await configured("bundled");
  const page = await openApp(tr, { hash: "welcome" });
  const writes = await watchWrites(page);
  await page.getByRole("button", { name: "Download the AI and start" }).and(page.locator(":enabled")).waitFor();
  await page.getByRole("radio", { name: /No AI for now/ }).click();
  await page.getByRole("button", { name: "Start", exact: true }).click();
  await page.waitForFunction(() => window.location.hash === "#today");
  assert.deepEqual(writes, ['PUT /api/config {"ai":{"provider":"off"}}', 'POST /api/tracking {"enabled":true}']);
  assert.equal((await tr.api("GET", "/api/config")).body.ai.provider, "off");
  assert.equal((await tr.api("GET", "/api/status")).body.tracking, true);

  // The server's address and model are asked for on the AI screen; only tracking is turned on.
  await configured("bundled");
  writes.length = 0;
  await page.evaluate(() => (window.location.hash = "welcome"));
  await page.getByRole("radio", { name: /My own AI server/ }).click();
  await page.getByRole("button", { name: "Start", exact: true }).click();
  await page.waitForFunction(() => window.location.hash === "#ai");
  assert.deepEqual(writes, ['POST /api/tracking {"enabled":true}']);
  assert.equal((await tr.api("GET", "/api/config")).body.ai.provider, "bundled");

  writes.length = 0;
  await page.evaluate(() => (window.location.hash = "welcome"));
  await page.getByRole("button", { name: "Later" }).click();
  await page.waitForFunction(() => window.location.hash === "#today");
  assert.deepEqual(writes, []);
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("where the built-in AI cannot be installed it is shown unavailable, the choice starts at no AI, and Start never asks for the install", async () => {
  const real = await realTracker();
  await configured("bundled", real);
  assert.equal((await real.api("GET", "/api/status")).body.ai.bundled?.available, false, "this build's catalogue cannot be verified");
  const page = await openApp(real, { hash: "welcome" });
  const writes = await watchWrites(page, { real: true });
  // Enabled once the configuration and the status are in; then the choice is where it starts.
  const primary = page.locator(".welcome-actions .button.primary:enabled");
  await primary.waitFor();
  assert.equal((await primary.textContent()).trim(), "Start");
  const builtIn = page.getByRole("radio", { name: /Built-in AI/ });
  assert.equal(await builtIn.isDisabled(), true);
  assert.match(await builtIn.textContent(), /Not available in this build/);
  assert.match(await checkedChoice(page).textContent(), /No AI for now/);
  const radios = page.getByRole("radio");
  assert.deepEqual(await radios.evaluateAll((els) => els.map((e) => e.tabIndex)), [-1, -1, 0]);
  await screenshot(page, "first-run-unavailable-en-1280");

  // The arrow keys pass over it both ways, wrapping around.
  await radios.last().focus();
  await page.keyboard.press("ArrowDown");
  assert.match(await checkedChoice(page).textContent(), /My own AI server/);
  await page.keyboard.press("ArrowUp");
  assert.match(await checkedChoice(page).textContent(), /No AI for now/);

  await page.getByRole("button", { name: "Start", exact: true }).click();
  await page.waitForFunction(() => window.location.hash === "#today");
  assert.deepEqual(writes, ['PUT /api/config {"ai":{"provider":"off"}}', 'POST /api/tracking {"enabled":true}']);
  assert.equal((await real.api("GET", "/api/config")).body.ai.provider, "off");
  assert.equal((await real.api("GET", "/api/status")).body.tracking, true);
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("with an own AI server set, a built-in AI this build cannot install is not offered, and the server stays", async () => {
  const real = await realTracker();
  await configured("external", real);
  // The status tells it while another provider runs, not only while the built-in one does.
  const before = (await real.api("GET", "/api/status")).body.ai;
  assert.equal(before.provider, "external");
  assert.equal(before.bundled?.available, false, JSON.stringify(before));
  const page = await openApp(real, { hash: "welcome" });
  const writes = await watchWrites(page, { real: true });
  await page.getByRole("button", { name: "Start", exact: true }).and(page.locator(":enabled")).waitFor();
  const builtIn = page.getByRole("radio", { name: /Built-in AI/ });
  assert.equal(await builtIn.isDisabled(), true);
  assert.match(await builtIn.textContent(), /Not available in this build/);
  assert.match(await checkedChoice(page).textContent(), /My own AI server/);
  assert.equal(await page.getByRole("button", { name: "Download the AI and start" }).count(), 0);
  await screenshot(page, "first-run-external-unavailable-en-1280");

  await page.getByRole("button", { name: "Start", exact: true }).click();
  await page.waitForFunction(() => window.location.hash === "#ai");
  assert.deepEqual(writes, ['POST /api/tracking {"enabled":true}']);
  const ai = (await real.api("GET", "/api/config")).body.ai;
  assert.equal(ai.provider, "external");
  assert.equal(ai.external.base_url, "http://127.0.0.1:11434/v1");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("an install the tracker refuses all the same puts the own server back, starts nothing and says why", async () => {
  // A model this build does not know: nothing can be planned, so nothing says the built-in AI is
  // unavailable, and the tracker refuses the install only once it is the provider.
  await configured("external");
  assert.equal((await tr.api("PUT", "/api/config", { ai: { bundled: { model: "no-such-model" } } })).status, 200);
  try {
    const page = await openApp(tr, { hash: "welcome" });
    const writes = await watchWrites(page, { real: true });
    await page.getByRole("button", { name: "Start", exact: true }).and(page.locator(":enabled")).waitFor();
    await page.getByRole("radio", { name: /Built-in AI/ }).click();
    await page.getByRole("button", { name: "Download the AI and start" }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.match(await alert.textContent(), /unknown model "no-such-model"/);
    assert.equal(await page.evaluate(() => window.location.hash), "#welcome", "the screen stays to say why");
    assert.deepEqual(writes, ['PUT /api/config {"ai":{"provider":"bundled"}}', "POST /api/ai/install", 'PUT /api/config {"ai":{"provider":"external"}}']);
    const after = await tr.api("GET", "/api/config");
    assert.equal(after.body.ai.provider, "external", "the working setting is back");
    assert.equal(after.body.ai.external.base_url, "http://127.0.0.1:11434/v1");
    assert.equal((await tr.api("GET", "/api/status")).body.tracking, false, "a refused start starts nothing");
    await screenshot(page, "first-run-install-refused-en-1280");
    assertNoConsoleErrors(page, [/400/]);
    await page.context().close();
  } finally {
    assert.equal((await tr.api("PUT", "/api/config", { ai: { bundled: { model: "auto" } } })).status, 200);
  }
});

test("the first run in Russian, where the built-in AI cannot be installed", async () => {
  const ru = await realTracker();
  // The tracker's language is the page's.
  assert.equal((await ru.api("PUT", "/api/config", { ui: { language: "ru" } })).status, 200);
  try {
    await configured("bundled", ru);
    const page = await openApp(ru, { locale: "ru-RU", hash: "welcome" });
    await page.waitForFunction(() => document.documentElement.lang === "ru");
    await page.locator(".welcome-actions .button.primary:enabled").waitFor();
    assert.equal(await page.getByRole("radio").first().isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Начать", exact: true }).count(), 1);
    await screenshot(page, "first-run-ru-1280");
    assertNoConsoleErrors(page);
    await page.context().close();
  } finally {
    assert.equal((await ru.api("PUT", "/api/config", { ui: { language: "system" } })).status, 200);
  }
});

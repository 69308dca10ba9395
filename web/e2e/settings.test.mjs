import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot, fetchRoute, eventually, pauseClock } from "./harness.mjs";

// The window entry carries options of its own: the main Save must send them back, since the
// configuration route replaces a named connector entry whole.
const CONFIG = `[connectors.window]
enabled = false
interval_secs = 60
[connectors.window.options]
note = "kept"

[recording]
idle_secs = 300
exclude_apps = ["KeePassXC", "1Password"]

[sinks.clickhouse]
password_env = "QOR_TEST_CH_PASSWORD"
`;

let tr;
before(async () => {
  tr = new Tracker({ config: CONFIG });
  await tr.start();
});
after(async () => {
  await tr?.close();
  await closeBrowser();
});

const field = (page, name) => page.getByLabel(name, { exact: true });
const MASK = "\u2022".repeat(8);

async function openSettings(opts = {}) {
  const page = await openApp(tr, { hash: "settings", ...opts });
  await page.getByRole("heading", { name: opts.title ?? "Screenshots" }).waitFor();
  return page;
}

test("the main Save is blocked by a bad field and sends the window entry whole with its options", async () => {
  const page = await openSettings();
  const puts = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && r.url().endsWith("/api/config")) puts.push(r.postDataJSON());
  });
  const save = page.getByRole("button", { name: "Save", exact: true }).first();
  const interval = field(page, "Interval, seconds");
  await interval.waitFor();
  // The field appears before the stored configuration fills it.
  await eventually(async () => assert.equal(await interval.inputValue(), "60"));
  assert.equal(await interval.getAttribute("inputmode"), "numeric");
  assert.equal(await save.isDisabled(), true, "nothing changed yet");
  await page.getByText("Start at login is not available on this system: it needs macOS").waitFor();

  await interval.fill("14");
  await page.getByText("A whole number of at least 15").waitFor();
  assert.equal(await interval.getAttribute("aria-invalid"), "true");
  assert.equal(await save.isDisabled(), true, "an invalid interval blocks Save");
  await interval.fill("");
  assert.equal(await page.getByText("A whole number of at least 15").count(), 0, "an empty field shows no error");
  assert.equal(await save.isDisabled(), true, "but Save stays blocked");
  await field(page, "Interval on battery, seconds").fill("10");
  await interval.fill("90");
  await page.getByText("0, or a whole number from 15").waitFor();
  assert.equal(await save.isDisabled(), true, "the battery interval's error blocks Save too");
  await field(page, "Interval on battery, seconds").fill("0");

  await field(page, "Idle after, minutes").fill("10");
  await field(page, "Applications not to record").fill("1Password, KeePassXC\nVault");
  await field(page, "Keep for, days").fill("7");
  assert.equal(await save.isDisabled(), false);
  await save.click();
  await page.getByText("Saved", { exact: true }).waitFor();

  assert.equal(puts.length, 1);
  const body = puts[0];
  assert.deepEqual(body.connectors, { window: { enabled: false, interval_secs: 90, options: { note: "kept" } } });
  assert.deepEqual(body.recording, { idle_secs: 600, exclude_apps: ["1Password", "KeePassXC", "Vault"], exclude_titles: [] });
  assert.deepEqual(body.screenshots, { ttl_days: 7, dedup: true, encrypt: true }, "the whole section with ttl_days replaced");
  assert.deepEqual(body.battery, { enabled: true, window_interval_secs: 0, defer_ai: true });

  const stored = (await tr.api("GET", "/api/config")).body;
  assert.deepEqual(stored.connectors.window, { enabled: false, interval_secs: 90, options: { note: "kept" } });
  assert.equal(stored.recording.idle_secs, 600);
  // The texts follow the stored values, and Save is off again.
  await page.waitForFunction(() => document.querySelector(".page-actions button")?.disabled === true);
  await eventually(async () => assert.equal(await field(page, "Applications not to record").inputValue(), "1Password, KeePassXC, Vault"));
  await page.locator(".main").evaluate((m) => m.scrollTo(0, 0));
  await screenshot(page, "settings-1280");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("a refused change shows the tracker's message; the ClickHouse card sends its whole section", async () => {
  const page = await openSettings();
  const puts = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && r.url().endsWith("/api/config")) puts.push(r.postDataJSON());
  });
  const card = page.locator("section.card").filter({ has: page.getByRole("heading", { name: "Copy to ClickHouse" }) });
  await card.locator('input[type="url"]').fill("http://10.1.2.3:8123");
  await page.getByRole("switch", { name: "Copy observations" }).click();
  await page.getByRole("alert").filter({ hasText: "which is not this machine" }).waitFor();
  assert.equal(puts.length, 1);
  assert.deepEqual(puts[0].sinks.clickhouse, {
    enabled: true,
    url: "http://10.1.2.3:8123",
    database: "qor",
    user: "",
    interval_secs: 60,
    allow_remote: false,
    password_env: "QOR_TEST_CH_PASSWORD",
    password: "",
  });
  // The password comes from the environment: no field, and the hint names the variable.
  assert.equal(await card.locator('input[type="password"]').count(), 0);
  assert.equal(await card.locator("code", { hasText: "QOR_TEST_CH_PASSWORD" }).count(), 1);
  assert.equal((await tr.api("GET", "/api/config")).body.sinks.clickhouse.enabled, false, "nothing was stored");
  assert.equal(await page.getByText("Saved", { exact: true }).count(), 0);
  // The refusal keeps what was typed, to be corrected rather than typed again.
  assert.equal(await card.locator('input[type="url"]').inputValue(), "http://10.1.2.3:8123");
  assert.equal(await card.getByRole("button", { name: "Save", exact: true }).isDisabled(), false);
  assertNoConsoleErrors(page, [/status of 400/]);
  await page.context().close();
});

test("a stored ClickHouse password is called a password", async () => {
  const page = await openSettings({
    beforeGoto: async (p) => {
      await p.route("**/api/config", async (route) => {
        if (route.request().method() !== "GET") return route.continue();
        const res = await fetchRoute(route);
        const cfg = await res.json();
        cfg.sinks.clickhouse = { ...cfg.sinks.clickhouse, password: MASK, password_env: "" };
        return route.fulfill({ response: res, json: cfg });
      });
    },
  });
  const card = page.locator("section.card").filter({ has: page.getByRole("heading", { name: "Copy to ClickHouse" }) });
  await card.getByText("A password is stored; type a new one to replace it").waitFor();
  assert.equal(await card.locator('input[type="password"]').getAttribute("placeholder"), MASK);
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("a typed field keeps its text through the polls until its stored value changes, and Save takes the stored texts", async () => {
  const page = await openSettings();
  const idle = field(page, "Idle after, minutes");
  const keep = field(page, "Keep for, days");
  const stored = (await tr.api("GET", "/api/config")).body;
  await eventually(async () => assert.equal(await keep.inputValue(), String(stored.screenshots.ttl_days)));
  await idle.fill("12");
  await keep.fill("30");

  // Another client changes the retention this page is typing over, and leaves the idle time alone.
  const put = await tr.api("PUT", "/api/config", { screenshots: { ...stored.screenshots, ttl_days: 9 } });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  // The store's poll (every 5 s) that carries the change replaces the typed text it came from.
  await eventually(async () => assert.equal(await keep.inputValue(), "9", "a typed field whose stored value changed shows the new one"), {
    timeout: 60_000,
  });
  assert.equal(await idle.inputValue(), "12", "a typed field whose stored value did not change keeps what was typed");

  await page.getByRole("button", { name: "Save", exact: true }).first().click();
  await page.getByText("Saved", { exact: true }).waitFor();
  assert.equal((await tr.api("GET", "/api/config")).body.recording.idle_secs, 720);
  await page.waitForFunction(() => document.querySelector(".page-actions button")?.disabled === true);
  assert.equal(await idle.inputValue(), "12");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("the updates card follows checking and downloading, every second, and shows the routes' errors; start at login through a host", async () => {
  const release = { version: "1.3.0", url: "https://example.invalid/notes" };
  const states = {
    checking: { current: "1.2.3", state: "checking", can_install: true },
    downloading: { current: "1.2.3", state: "downloading", latest: release, can_install: true, done: 5e6, total: 2e7 },
    ready: { current: "1.2.3", state: "ready", kind: "rpm", latest: release, can_install: true },
  };
  let state = "checking";
  let gets = 0;
  const page = await openSettings({
    clock: new Date(),
    beforeGoto: async (p) => {
      await p.route("**/api/update", (route) => {
        gets++;
        return route.fulfill({ json: states[state] });
      });
      await p.route("**/api/update/install", (route) => route.fulfill({ status: 409, json: { error: "no update is ready to install" } }));
      // A desktop host that offers start at login but cannot change it.
      await p.route("**/api/autostart", (route) =>
        route.request().method() === "PUT"
          ? route.fulfill({ status: 500, json: { error: "cannot write the login item" } })
          : route.fulfill({ json: { available: true, enabled: false } }),
      );
    },
  });
  const card = page.locator("section.card").filter({ has: page.getByRole("heading", { name: "Updates" }) });
  await card.getByText("Version 1.2.3").waitFor();
  const check = card.getByRole("button", { name: "Checking…" });
  await check.waitFor();
  assert.equal(await check.isDisabled(), true);

  // The page's clock moves only when told: each second brings one poll while checking or downloading.
  await pauseClock(page);
  const second = async () => {
    const polled = page.waitForRequest((r) => r.url().endsWith("/api/update"), { timeout: 30_000 });
    await page.clock.runFor(1000);
    await polled;
  };
  await second();
  state = "downloading";
  await second();
  await card.getByText("Downloading 1.3.0: 5 MB of 20 MB").waitFor();
  assert.equal(await card.locator("progress").getAttribute("value"), "25");
  assert.equal(await card.getByRole("button", { name: "Check now" }).isDisabled(), true, "no check while downloading");

  state = "ready";
  await second();
  await card.getByText("Installing asks for the administrator password").waitFor();
  await card.getByText("Version 1.3.0 is available").waitFor();
  assert.equal(await card.getByRole("link", { name: "What’s new" }).getAttribute("rel"), "noreferrer noopener");
  // Ready is not polled: three more seconds bring nothing.
  const settled = gets;
  const unwanted = page.waitForRequest((r) => r.url().endsWith("/api/update"), { timeout: 1500 });
  await page.clock.runFor(3000);
  await assert.rejects(unwanted, /Timeout/, "no poll outside checking and downloading");

  await card.getByRole("button", { name: "Install and restart" }).click();
  await card.getByRole("alert").filter({ hasText: "no update is ready to install" }).waitFor();
  // The alert and the reload both follow the refusal, in either order.
  await eventually(() => assert.ok(gets > settled, "reloaded after the action"));

  const autostartPuts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().endsWith("/api/autostart") && autostartPuts.push(r.postDataJSON()));
  await page.getByRole("switch", { name: "Start at login" }).click();
  await page.getByRole("alert").filter({ hasText: "cannot write the login item" }).waitFor();
  assert.deepEqual(autostartPuts, [{ enabled: true }]);
  assert.equal(await page.getByRole("switch", { name: "Start at login" }).isChecked(), false);
  assertNoConsoleErrors(page, [/status of 409/, /status of 500/]);
  await page.context().close();
});

test("choosing a language sends ui.language and the whole UI follows", async () => {
  const page = await openSettings();
  const puts = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && r.url().endsWith("/api/config")) puts.push(r.postDataJSON());
  });
  await page.getByLabel("Language", { exact: true }).selectOption("de");
  await page.getByRole("link", { name: "KI" }).waitFor();
  assert.deepEqual(puts, [{ ui: { language: "de" } }]);
  await eventually(async () => assert.equal(await page.locator("html").getAttribute("lang"), "de"));
  assert.equal((await tr.api("GET", "/api/config")).body.ui.language, "de");
  // The screen comes back in German with the choice shown; the next choices go the same way.
  assert.equal(await page.getByLabel("Sprache", { exact: true }).inputValue(), "de");
  for (const [lang, label, title] of [
    ["ru", "Язык", "Снимки экрана"],
    ["ja", "言語", "スクリーンショット"],
  ]) {
    const select = page.locator("select").filter({ has: page.locator('option[value="system"]') });
    await select.selectOption(lang);
    await page.getByRole("heading", { name: title }).waitFor();
    assert.equal(await page.getByLabel(label, { exact: true }).inputValue(), lang);
    await page.waitForFunction(() => document.fonts.status === "loaded");
    await screenshot(page, `settings-${lang}`);
  }
  assert.equal((await tr.api("GET", "/api/config")).body.ui.language, "ja");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("the first-run screen's Later makes no request, whatever is chosen", async () => {
  await tr.api("PUT", "/api/config", { ui: { language: "en" } });
  const before = (await tr.api("GET", "/api/config")).body;
  const requests = [];
  const page = await openApp(tr, {
    hash: "welcome",
    beforeGoto: async (p) => p.on("request", (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`)),
  });
  await page.getByRole("heading", { name: "Your day, recorded on your computer" }).waitFor();
  // The choice starts at the configured provider: this tracker runs with the AI off.
  await page.getByRole("button", { name: "Start", exact: true }).and(page.locator(":enabled")).waitFor();
  // This build cannot install the built-in AI, which the status tells with the AI off too.
  assert.equal(await page.getByRole("radio", { name: /Built-in AI/ }).isDisabled(), true);
  await screenshot(page, "welcome-1280");
  await page.getByRole("radio", { name: /My own AI server/ }).click();
  await page.getByRole("button", { name: "Start", exact: true }).waitFor();
  await page.getByRole("radio", { name: /No AI for now/ }).click();
  assert.equal(await page.getByRole("radio", { name: /No AI for now/ }).getAttribute("aria-checked"), "true");
  // Start saves the choice (the first-run browser test); Later leaves everything as it was.
  await page.getByRole("button", { name: "Later" }).click();
  await page.waitForFunction(() => location.hash === "#today");
  // The shell's own poll runs under every route; the screen adds nothing to it.
  const api = requests.filter((r) => r.includes(" /api/"));
  const shell = ["GET /api/status", "GET /api/config", "GET /api/day"];
  assert.ok(api.length > 0 && api.every((r) => shell.includes(r)), `only the shell's poll: ${api.join(", ")}`);
  assert.deepEqual((await tr.api("GET", "/api/config")).body, before, "the configuration is unchanged");
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("the diagnostics page shows the status, sources and observations", async () => {
  tr.qor(["emit", "--source", "git", "--kind", "commit", "--title", "Fix the parser", "--ts", "2026-03-04T10:05:00Z", "--field", "sha=abc123"]);
  tr.qor(["emit", "--source", "hello", "--kind", "ping", "--app", "Shell", "--ts", "2026-03-04T10:06:00Z"]);
  const page = await openApp(tr, { hash: "diagnostics" });
  await page.getByText("observations: 2").waitFor();
  const items = page.locator(".diag-observation");
  await items.first().waitFor();
  await eventually(async () => assert.equal(await items.count(), 2));
  assert.match(await items.nth(0).innerText(), /#2.*hello\/ping · Shell/s);
  // The full date and time has the 24-hour clock of every other screen.
  assert.match(await items.nth(0).innerText(), /Wednesday, March 4, 2026 at 10:06:00(?! ?[AP]M)/);
  assert.match(await items.nth(1).innerText(), /#1.*git\/commit — Fix the parser/s);
  assert.equal(await items.nth(0).locator("details").count(), 0, "no extra, no block");
  await items.nth(1).locator("summary").click();
  assert.match(await items.nth(1).locator("pre").innerText(), /"sha": "abc123"/);
  assert.equal(await page.locator(".diag-shot").count(), 0, "no screenshot, no image");
  await page.locator(".diag-table code", { hasText: "hello" }).waitFor();

  // A capture on a machine without a desktop shows the tracker's refusal.
  await page.getByRole("button", { name: "Capture now" }).click();
  await page.locator(".diag-danger", { hasText: "active window" }).waitFor();
  await page.getByRole("heading", { name: "Tracking: off" }).waitFor();
  await page.getByRole("button", { name: "Turn on" }).click();
  await page.getByRole("heading", { name: "Tracking: on" }).waitFor();
  assert.equal((await tr.api("GET", "/api/status")).body.tracking, true);
  // Paused is not "on"; a capture then is the tracker's refusal, with its reason.
  assert.equal((await tr.api("POST", "/api/recording/pause", { minutes: 0 })).status, 200);
  await page.getByRole("heading", { name: "Tracking: paused" }).waitFor({ timeout: 60_000 });
  await page.getByRole("button", { name: "Capture now" }).click();
  await page.locator(".diag-danger", { hasText: "Snapshot failed: recording is paused" }).waitFor();
  assert.equal(await page.locator(".diag-line", { hasText: "#" }).count(), 0, "no observation was taken");
  assert.equal((await tr.api("POST", "/api/recording/resume")).status, 200);
  await page.getByRole("heading", { name: "Tracking: on" }).waitFor({ timeout: 60_000 });
  await page.getByRole("button", { name: "Turn off" }).click();
  await page.getByRole("heading", { name: "Tracking: off" }).waitFor();

  // The compact AI setup sends the provider and the external server's three fields.
  const puts = [];
  page.on("request", (r) => r.method() === "PUT" && r.url().endsWith("/api/config") && puts.push(r.postDataJSON()));
  await eventually(async () => assert.equal(await page.getByRole("radio", { name: "off" }).isChecked(), true, "the configured provider"));
  await page.getByRole("radio", { name: "own server" }).check();
  await page.getByLabel("Model", { exact: true }).fill("qwen-vl");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.waitForFunction(async () => (await (await fetch("/api/config")).json()).ai.provider === "external");
  assert.deepEqual(puts, [{ ai: { provider: "external", external: { base_url: "http://127.0.0.1:11434/v1", model: "qwen-vl", allow_remote: false } } }]);
  await tr.api("PUT", "/api/config", { ai: { provider: "off" } });
  await page.locator(".main").evaluate((m) => m.scrollTo(0, 0));
  await screenshot(page, "diagnostics-1280");
  assertNoConsoleErrors(page, [/status of 422/]);
  await page.context().close();
});

test("while the built-in AI installs, diagnostics polls every second and follows the file", async () => {
  let file = "model.gguf";
  const page = await openApp(tr, {
    hash: "diagnostics",
    clock: new Date(),
    beforeGoto: async (p) => {
      await p.route("**/api/status", async (route) => {
        const real = await (await fetchRoute(route)).json();
        const install = { running: true, phase: "download", file, bytes_done: 42e7, bytes_total: 1e9 };
        await route.fulfill({ json: { ...real, ai: { provider: "bundled", state: "installing", install } } });
      });
    },
  });
  await page.getByText("42% · 420 MB / 1.0 GB · model.gguf").waitFor();
  await page.getByRole("button", { name: "Cancel" }).waitFor();
  await pauseClock(page);
  file = "mmproj.gguf";
  // Each second of the page's clock brings a poll (at the usual three seconds, the first would not come).
  for (let i = 0; i < 3; i++) {
    const polled = page.waitForRequest((r) => r.url().endsWith("/api/status"), { timeout: 30_000 });
    await page.clock.runFor(1000);
    await polled;
  }
  await page.getByText("42% · 420 MB / 1.0 GB · mmproj.gguf").waitFor();
  assertNoConsoleErrors(page);
  await page.context().close();
});

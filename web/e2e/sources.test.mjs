// The Sources screen against a real tracker: the rows, the complete connector entry a save sends
// (the mask in an untouched secret, a typed secret in the clear), list editors, the token from the
// environment, and the GNOME card's states through route interception.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot, eventually, outputMatch, START_LIMIT_MS } from "./harness.mjs";

const MASK = "\u2022".repeat(8);

const CONFIG = `
[connectors.jira]
enabled = true
interval_secs = 900
[connectors.jira.options]
url = "https://jira.example.com"
email = "me@example.com"
token = "jira-secret-1"
jql = "project = ABC"

[connectors.gitlab]
enabled = false
[connectors.gitlab.options]
token_env = "QOR_TEST_GITLAB_TOKEN"

[connectors.github]
enabled = false
interval_secs = 600
[connectors.github.options]
token = "gh-secret-1"
`;

/**
 * A private session bus with its own unlocked keyring, so that saved tokens go into a real
 * Secret Service and never near the user's own.
 */
async function privateKeyring() {
  const dir = mkdtempSync(join(tmpdir(), "qor-e2e-bus-"));
  const run = join(dir, "run");
  mkdirSync(run, { mode: 0o700 });
  const env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: run, XDG_DATA_HOME: join(dir, "data") };
  const procs = [];
  const ring = {
    address: "",
    close() {
      for (const p of procs) if (p.exitCode === null) p.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
  keyring = ring; // closed by after() even when a step below fails
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:dir=${dir}`], {
    env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  procs.push(bus);
  ring.address = (await outputMatch(bus, /^(.*)\n/, { what: "the address dbus-daemon prints" }))[1].trim();
  env.DBUS_SESSION_BUS_ADDRESS = ring.address;
  const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  procs.push(daemon);
  daemon.stdin.end("qor-e2e"); // the password makes and unlocks the login collection
  // The keyring takes its time on two busy cores: waited for as long as a program's start.
  const secs = START_LIMIT_MS / 1000;
  const wait = spawn("gdbus", ["wait", "--session", "--timeout", String(secs), "org.freedesktop.secrets"], { env, stdio: "ignore" });
  const code = await new Promise((ok) => wait.on("exit", ok));
  if (code !== 0) throw new Error(`no keyring on the private bus in ${secs} s (gdbus wait exited ${code})`);
  return ring;
}

let tr;
let keyring;
before(async () => {
  const ring = await privateKeyring();
  tr = new Tracker({ config: CONFIG, env: { DBUS_SESSION_BUS_ADDRESS: ring.address } });
  await tr.start();
  await tr.ingest(
    { ts: "2026-03-10T09:30:00Z", source: "notes", kind: "note", title: "A note" },
    { ts: "2026-03-11T14:05:00Z", source: "notes", kind: "note", title: "Another" },
  );
});
after(async () => {
  await tr?.close();
  keyring?.close();
  await closeBrowser();
});

/** Collects the bodies of PUT /api/config the page sends. */
function putBodies(page) {
  const bodies = [];
  page.on("request", (r) => {
    if (r.method() === "PUT" && new URL(r.url()).pathname === "/api/config") bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}
const putDone = (page) => page.waitForResponse((r) => r.request().method() === "PUT" && new URL(r.url()).pathname === "/api/config");
const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent));

test("rows: the window first, the connectors in the list's order, then a source fed from outside", async () => {
  const page = await openApp(tr, { hash: "sources" });
  await page.getByRole("heading", { level: 1, name: "Sources" }).waitFor();
  await page.locator('.src-row[data-source="notes"]').waitFor();
  const ids = await page.locator(".src-row").evaluateAll((els) => els.map((e) => e.dataset.source));
  const { body } = await tr.api("GET", "/api/connectors");
  const connectorIds = body.connectors.map((c) => c.id).filter((id) => id !== "window");
  assert.deepEqual(ids, ["window", ...connectorIds, "notes"]);

  const names = await texts(page.locator(".src-name"));
  assert.equal(names[0], "Active window");
  assert.ok(names.includes("Git commits") && names.includes("Browser history") && names.includes("Jira"), names.join("|"));

  const notes = page.locator('.src-row[data-source="notes"]');
  assert.equal(await notes.locator(".src-count").textContent(), "2");
  assert.match(await notes.locator(".src-meta").textContent(), /last seen March 11.*14:05/);
  assert.equal(await notes.locator(".src-control").textContent(), "External");
  assert.equal(await notes.getByRole("switch").count(), 0);

  const win = page.locator('.src-row[data-source="window"]');
  assert.equal(await win.locator(".src-meta").textContent(), "Every 60 s while recording is on");
  // The window's switch is the tracking switch.
  const tracking = page.getByRole("switch", { name: "Active window" });
  const wasOn = (await tr.api("GET", "/api/status")).body.tracking;
  assert.equal(await tracking.isChecked(), wasOn);
  const [req] = await Promise.all([page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/tracking")), tracking.click()]);
  assert.deepEqual(JSON.parse(req.postData()), { enabled: !wasOn });
  await page.waitForFunction((on) => document.querySelector('[role="switch"][aria-label="Active window"]').checked === on, !wasOn);
  assert.equal((await tr.api("GET", "/api/status")).body.tracking, !wasOn);
  await Promise.all([page.waitForRequest((r) => r.url().endsWith("/api/tracking")), tracking.click()]);
  await page.waitForFunction((on) => document.querySelector('[role="switch"][aria-label="Active window"]').checked === on, wasOn);
  assert.equal(await page.getByRole("switch", { name: "Jira" }).isChecked(), true);
  assert.equal(await page.getByRole("switch", { name: "Git commits" }).isChecked(), false);
  assert.equal(await page.locator(".card-meta").first().textContent(), "2 observations in total");

  // A fresh git connector: off, with the hint and the default interval of 5 minutes.
  const gitCard = page.locator(".card", { has: page.getByRole("heading", { name: "Git repositories" }) });
  assert.equal(await gitCard.locator(".card-meta").textContent(), "read every 5 min");
  await gitCard.getByText("Switch Git commits on above to read them.").waitFor();

  // The GNOME card is hidden off GNOME; the add-source help shows its code parts.
  assert.equal(await page.getByRole("heading", { name: "GNOME Shell extension" }).count(), 0);
  assert.deepEqual(await texts(page.locator(".src-help code")), ["connectors", "connector.toml", "qor emit", "POST /api/ingest"]);

  await screenshot(page, "sources-1280");
  assertNoConsoleErrors(page);
  await page.close();
});

test("a service form sends the whole entry: the mask for an untouched token, a typed token in the clear", async () => {
  const page = await openApp(tr, { hash: "sources" });
  const bodies = putBodies(page);
  const jira = page.locator('form[data-service="jira"]');
  const url = jira.getByLabel("Address");
  await page.waitForFunction(() => document.querySelector('form[data-service="jira"] input[name="url"]')?.value === "https://jira.example.com");
  const token = jira.getByLabel("Token");
  assert.equal(await token.inputValue(), "");
  assert.equal(await token.getAttribute("type"), "password");
  assert.equal(await token.getAttribute("placeholder"), MASK);
  await jira.getByText("A token is stored; type a new one to replace it").waitFor();
  const save = jira.getByRole("button", { name: "Save" });
  assert.equal(await save.isDisabled(), true);

  // A new address typed without a scheme; the token left alone.
  await url.fill("  //jira2.example.com/base ");
  await Promise.all([putDone(page), save.click()]);
  assert.deepEqual(bodies.at(-1), {
    connectors: {
      jira: {
        enabled: true,
        interval_secs: 900,
        options: { url: "https://jira2.example.com/base", email: "me@example.com", token: MASK, jql: "project = ABC" },
      },
    },
  });
  await eventually(async () => assert.equal(await url.inputValue(), "https://jira2.example.com/base"));
  let stored = (await tr.api("GET", "/api/config")).body.connectors.jira;
  assert.deepEqual(stored, { enabled: true, interval_secs: 900, options: { url: "https://jira2.example.com/base", email: "me@example.com", token: MASK, jql: "project = ABC" } });

  // A typed token goes in the clear (trimmed) and replaces the stored one; the field empties.
  await token.fill("  jira-secret-2 ");
  await jira.getByLabel("E-mail (Jira Cloud)").fill(" you@example.com ");
  await Promise.all([putDone(page), save.click()]);
  assert.deepEqual(bodies.at(-1).connectors.jira.options, {
    url: "https://jira2.example.com/base",
    email: "you@example.com",
    token: "jira-secret-2",
    jql: "project = ABC",
  });
  await eventually(async () => assert.equal(await token.inputValue(), ""));
  stored = (await tr.api("GET", "/api/config")).body.connectors.jira;
  assert.equal(stored.options.email, "you@example.com");
  assert.equal(stored.options.token, MASK);
  // Into the keychain, not the file.
  const file = readFileSync(join(tr.configDir, "config.toml"), "utf8");
  assert.equal(file.includes("jira-secret"), false);
  assert.match(file, /token = "@keychain"/);

  // The switch of a row sends the entry too: the interval and the options (mask included) stay.
  await Promise.all([putDone(page), page.getByRole("switch", { name: "GitHub" }).click()]);
  assert.deepEqual(bodies.at(-1), { connectors: { github: { enabled: true, interval_secs: 600, options: { token: MASK } } } });
  stored = (await tr.api("GET", "/api/config")).body.connectors.github;
  assert.deepEqual(stored, { enabled: true, interval_secs: 600, options: { token: MASK } });
  await page.waitForFunction(() => document.querySelector('[role="switch"][aria-label="GitHub"]')?.checked === true);

  // The token from the environment: no token field, its state beside Save.
  const gitlab = page.locator('form[data-service="gitlab"]');
  assert.equal(await gitlab.getByLabel("Token").count(), 0);
  await gitlab.getByText("Token: from the environment variable QOR_TEST_GITLAB_TOKEN").waitFor();
  await gitlab.getByText("Switch GitLab on above to import.").waitFor();
  assert.equal(await page.locator('form[data-service="github"]').getByText("Switch GitHub on above to import.").count(), 0);

  await page.locator(".src-services").scrollIntoViewIfNeeded();
  await screenshot(page, "sources-1280-services");

  // The typed tokens stayed on the tracker's side: the page never held them after the save.
  assert.equal(await page.content().then((html) => html.includes("jira-secret")), false);
  assertNoConsoleErrors(page);
  await page.close();
});

test("the repositories editor saves the distinct typed paths and follows another client's change; a refused save keeps what was typed", async () => {
  const page = await openApp(tr, { hash: "sources" });
  const bodies = putBodies(page);
  const gitCard = page.locator(".card", { has: page.getByRole("heading", { name: "Git repositories" }) });
  const field = gitCard.getByLabel("Repositories");
  const save = gitCard.getByRole("button", { name: "Save" });
  await page.getByRole("switch", { name: "Git commits" }).and(page.locator(":enabled")).waitFor();
  assert.equal(await save.isDisabled(), true);

  await field.fill("/home/me/b, /home/me/a\n   /home/me/b  ");
  await Promise.all([putDone(page), save.click()]);
  const before = (await tr.api("GET", "/api/connectors")).body.connectors.find((c) => c.id === "git");
  assert.deepEqual(bodies.at(-1), { connectors: { git: { enabled: false, interval_secs: 300, options: { repos: ["/home/me/b", "/home/me/a"] } } } });
  assert.deepEqual((await tr.api("GET", "/api/config")).body.connectors.git.options, { repos: ["/home/me/b", "/home/me/a"] });
  assert.equal(before.enabled, false);
  await page.waitForFunction(() => document.querySelector(".src-list textarea")?.value === "/home/me/b, /home/me/a");
  assert.equal(await save.isDisabled(), true);
  // The same paths in another order count as changed.
  await field.fill("/home/me/a, /home/me/b");
  assert.equal(await save.isDisabled(), false);
  // Another client changes the stored list this text came from: the text shows the new list.
  const git = (await tr.api("GET", "/api/config")).body.connectors.git;
  assert.equal((await tr.api("PUT", "/api/config", { connectors: { git: { ...git, options: { repos: ["/srv/c"] } } } })).status, 200);
  await eventually(async () => assert.equal(await field.inputValue(), "/srv/c"), { timeout: 60_000 });
  assert.equal(await save.isDisabled(), true);

  // The tracker refuses a bad address: its message in the toast, nothing stored, and the form keeps
  // what was typed, the freshly pasted token too.
  const youtrack = page.locator('form[data-service="youtrack"]');
  await youtrack.getByLabel("Address").fill("https://exa mple.com");
  await youtrack.getByLabel("Token").fill("yt-pasted-token");
  await Promise.all([putDone(page), youtrack.getByRole("button", { name: "Save" }).click()]);
  const toast = page.getByRole("alert");
  await toast.waitFor();
  assert.match(await toast.textContent(), /youtrack/);
  assert.equal((await tr.api("GET", "/api/config")).body.connectors.youtrack.options?.url ?? "", "");
  await youtrack.getByRole("button", { name: "Save" }).and(page.locator(":enabled")).waitFor();
  assert.equal(await youtrack.getByLabel("Address").inputValue(), "https://exa mple.com");
  assert.equal(await youtrack.getByLabel("Token").inputValue(), "yt-pasted-token");
  // A poll of the unchanged stored values leaves it so.
  await page.waitForResponse((r) => r.request().method() === "GET" && r.url().endsWith("/api/config"), { timeout: 60_000 });
  assert.equal(await youtrack.getByLabel("Token").inputValue(), "yt-pasted-token");
  assert.equal(await youtrack.getByLabel("Address").inputValue(), "https://exa mple.com");

  // A checkbox saves its option at once, inside the whole entry.
  await Promise.all([putDone(page), page.getByRole("checkbox", { name: "Keep full addresses" }).click()]);
  assert.deepEqual(bodies.at(-1), { connectors: { browser: { enabled: false, interval_secs: 300, options: { keep_query: true } } } });
  assert.equal((await tr.api("GET", "/api/config")).body.connectors.browser.options.keep_query, true);
  await page.waitForFunction(() => [...document.querySelectorAll(".checkbox")].find((e) => /Keep full/.test(e.textContent))?.querySelector("input").checked);
  assertNoConsoleErrors(page, [/400 \(Bad Request\)/]);
  await page.close();
});

test("the GNOME card: its states, the install request and a failed installation", async () => {
  let state = { needed: true, installed: false, current: false, running: false, user_extensions_off: false };
  let installs = 0;
  let fail = false;
  const page = await openApp(tr, {
    hash: "sources",
    beforeGoto: async (p) => {
      await p.route("**/api/window/gnome-extension", async (route) => {
        if (route.request().method() === "POST") {
          installs++;
          if (fail) return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "gnome-extensions failed" }) });
          state = { ...state, installed: true, current: true };
          return route.fulfill({ status: 200, contentType: "application/json", body: "{}" });
        }
        return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(state) });
      });
    },
  });
  const card = page.locator(".card", { has: page.getByRole("heading", { name: "GNOME Shell extension" }) });
  await card.waitFor();
  assert.equal(await card.locator(".pill").textContent(), "Not installed");
  assert.match(await card.locator(".pill").getAttribute("class"), /pill-warn/);
  await card.getByText(/only be read through a small shell extension/).waitFor();
  await card.getByRole("button", { name: "Install extension" }).click();
  await card.getByText("Waiting for next login").waitFor();
  assert.equal(installs, 1);
  await card.getByText(/GNOME loads it after you log out/).waitFor();
  assert.equal(await card.getByRole("button").count(), 0);

  // An outdated running extension offers the update; its failure shows as an alert in the card.
  state = { ...state, running: true, current: false };
  fail = true;
  await page.reload();
  await card.getByText("Outdated").waitFor();
  await card.getByRole("button", { name: "Update extension" }).click();
  await card.getByRole("alert").getByText("gnome-extensions failed").waitFor();
  assert.equal(installs, 2);
  assertNoConsoleErrors(page, [/500 \(Internal Server Error\)/]);
  await page.close();
});

test("what is typed into a service form while its save is on its way stays in the form", async () => {
  const page = await openApp(tr, { hash: "sources" });
  const jira = page.locator('form[data-service="jira"]');
  await page.waitForFunction(() => document.querySelector('form[data-service="jira"] input[name="url"]')?.value !== "");
  let release;
  const held = new Promise((ok) => (release = ok));
  await page.route("**/api/config", async (route) => {
    if (route.request().method() === "PUT") await held;
    return route.continue();
  });
  await jira.getByLabel("Token").fill("first-token");
  const save = jira.getByRole("button", { name: "Save" });
  await save.click();
  await jira.getByLabel("Token").fill("typed-while-saving");
  await jira.getByLabel("E-mail (Jira Cloud)").fill("typed@example.com");
  release();
  // The save and the poll after it are over once Save is offered again for what it did not carry.
  await eventually(async () => assert.equal(await save.isDisabled(), false));
  assert.equal(await jira.getByLabel("Token").inputValue(), "typed-while-saving");
  assert.equal(await jira.getByLabel("E-mail (Jira Cloud)").inputValue(), "typed@example.com");
  await page.unroute("**/api/config");
  await page.close();
});

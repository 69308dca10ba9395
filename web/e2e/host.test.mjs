// The Settings screen inside an embedding host: start at login writes and removes the host's
// LaunchAgent, and an update is checked, downloaded, verified and handed to the host's install
// hook, all for real against the test host and a releases service on 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { getBrowser, closeBrowser, assertNoConsoleErrors, screenshot, request, pauseClock, outputMatch } from "./harness.mjs";

const here = new URL(".", import.meta.url).pathname;
const TESTHOST = process.env.QOR_TESTHOST
  ? resolve(process.env.QOR_TESTHOST)
  : resolve(here, "../../build/core/testing/testhost/qor-testhost");

const ARCH = { x64: "amd64", arm64: "arm64", ia32: "386", arm: "arm", riscv64: "riscv64" }[process.arch] ?? "unknown";
const installerName = (version) => `qorvane_${version}_linux_${ARCH}.AppImage`;

/**
 * A releases service: the latest-release document, installers and SHA256SUMS. `publish` sets the
 * latest release; `hold()` makes the next installer download stop after its first half until the
 * returned function is called, so the download can be watched while it runs.
 */
class Releases {
  async start() {
    this.files = new Map();
    this.latest = undefined;
    this.gate = undefined;
    this.requests = [];
    this.server = createServer((req, res) => this.serve(req, res));
    await new Promise((ok) => this.server.listen(0, "127.0.0.1", ok));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  publish(version, body) {
    const name = installerName(version);
    this.files.set(`/dl/${name}`, body);
    this.files.set("/dl/SHA256SUMS", Buffer.from(`${createHash("sha256").update(body).digest("hex")}  ${name}\n`));
    this.latest = {
      tag_name: `v${version}`,
      html_url: `https://example.invalid/releases/v${version}`,
      body: "notes",
      draft: false,
      prerelease: false,
      published_at: "2026-03-01T10:00:00Z",
      assets: [name, "SHA256SUMS"].map((n) => ({ name: n, browser_download_url: `${this.origin}/dl/${n}` })),
    };
  }

  hold() {
    let open;
    this.gate = new Promise((ok) => (open = ok));
    return () => open();
  }

  async serve(req, res) {
    this.requests.push(req.url);
    if (req.url.endsWith("/releases/latest")) {
      if (!this.latest) return res.writeHead(404).end();
      return res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(this.latest));
    }
    const body = this.files.get(req.url);
    if (!body) return res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    if (this.gate && req.url.endsWith(".AppImage")) {
      const gate = this.gate;
      this.gate = undefined;
      res.write(body.subarray(0, body.length / 2));
      await gate;
      return res.end(body.subarray(body.length / 2));
    }
    res.end(body);
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((ok) => this.server.close(ok));
  }
}

/** The test host in its own folders, started from an AppImage, its update client at `releases`. */
class Host {
  constructor({ version, releases }) {
    this.version = version;
    this.dir = mkdtempSync(join(tmpdir(), "qor-host-"));
    this.home = join(this.dir, "home");
    this.configDir = join(this.dir, "config");
    this.dataDir = join(this.dir, "data");
    this.installed = join(this.dir, "installed");
    mkdirSync(this.home, { recursive: true });
    mkdirSync(this.configDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(this.configDir, "config.toml"), '[ai]\nprovider = "off"\n', { mode: 0o600 });
    this.env = {
      PATH: process.env.PATH,
      HOME: this.home,
      TZ: "UTC",
      LANG: "en_US.UTF-8",
      QOR_CONFIG_DIR: this.configDir,
      QOR_DATA_DIR: this.dataDir,
      QOR_UPDATE_API: releases.origin,
      // The install kind of a program started from an AppImage.
      APPIMAGE: join(this.dir, "qor.AppImage"),
      QOR_KEYCHAIN: "off",
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.dir, "no-bus")}`,
    };
  }

  async start() {
    this.proc = spawn(TESTHOST, [this.version, this.installed], { env: this.env, stdio: ["pipe", "pipe", "pipe"] });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((ok) => this.proc.once("exit", (code, signal) => ok(code ?? signal)));
    // The host starts its tracker first, which on two busy cores under the sanitizers takes far
    // longer than on an idle machine: it is waited for as long as it runs.
    const m = await outputMatch(this.proc, /^port (\d+)\n/, { what: "the port line of qor-testhost", stderr: () => this.stderr });
    this.origin = `http://127.0.0.1:${Number(m[1])}`;
    return this;
  }

  async api(method, path) {
    return JSON.parse((await request(this.origin + path, { method })).text);
  }

  /** Closes the host's input, which stops it; it must stop cleanly. Its folders go either way. */
  async close() {
    try {
      if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
        this.proc.stdin.end();
        const t = setTimeout(() => this.proc.kill("SIGKILL"), 20_000);
        const code = await this.exited;
        clearTimeout(t);
        assert.equal(code, 0, `the host stops cleanly when its input closes:\n${this.stderr}`);
      }
    } finally {
      rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

/** The host's own view: its handler with no token, as the desktop app opens it. */
async function openSettings(host, { clock } = {}) {
  const b = await getBrowser();
  const context = await b.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 }, timezoneId: "UTC" });
  const page = await context.newPage();
  // A page clock that runs with real time until a test pauses it.
  if (clock) await page.clock.install({ time: clock });
  page.consoleErrors = [];
  page.on("console", (msg) => msg.type() === "error" && page.consoleErrors.push(msg.text()));
  page.on("pageerror", (err) => page.consoleErrors.push(String(err)));
  await page.goto(`${host.origin}/#settings`);
  await page.getByRole("heading", { name: "Screenshots" }).waitFor();
  return page;
}

let releases;
let host;
before(async () => {
  releases = await new Releases().start();
  // Kept before it starts, so that the hook after closes it also when its start failed.
  host = new Host({ version: "1.2.0", releases });
  await host.start();
});
after(async () => {
  try {
    await closeBrowser();
    await host?.close();
  } finally {
    await releases?.close();
  }
});

test("start at login is not offered off macOS, even in the desktop host, and writes no LaunchAgent", async () => {
  // Only launchd reads the agent file; on this system writing it would start nothing.
  const plist = join(host.home, "Library/LaunchAgents/dev.qorvane.testhost.plist");
  const page = await openSettings(host);
  // Off macOS there is nothing to set anywhere: the card says so instead of pointing at the app.
  await page.getByText("Start at login is not available on this system: it needs macOS").waitFor();
  assert.equal(await page.getByText("Start at login is set in the desktop app").count(), 0);
  assert.equal(await page.getByRole("switch", { name: "Start at login" }).count(), 0);
  assert.deepEqual(await host.api("GET", "/api/autostart"), { available: false, enabled: false });
  const put = await request(host.origin + "/api/autostart", {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ enabled: true }),
  });
  assert.equal(put.status, 409, put.text);
  assert.equal(JSON.parse(put.text).error, "autostart is only available on macOS");
  assert.equal(existsSync(plist), false);
  assertNoConsoleErrors(page);
  await page.context().close();
});

test("the updates card checks, downloads with the page polling every second, and hands the verified file to the host", async () => {
  const page = await openSettings(host, { clock: new Date() });
  const card = page.locator("section.card").filter({ has: page.getByRole("heading", { name: "Updates" }) });
  await card.getByText("Version 1.2.0").waitFor();

  // Nothing newer published: the check says so.
  releases.publish("1.2.0", Buffer.alloc(10, "o"));
  await card.getByRole("button", { name: "Check now" }).click();
  await card.getByText("You have the latest version").waitFor();

  const body = Buffer.alloc(2_000_000, "h");
  releases.publish("1.3.0", body);
  await card.getByRole("button", { name: "Check now" }).click();
  await card.getByText("Version 1.3.0 is available").waitFor();
  assert.equal(await card.getByText("This installation is updated by its package manager").count(), 0, "an AppImage installs from here");
  assert.equal(await card.getByRole("link", { name: "What’s new" }).getAttribute("href"), "https://example.invalid/releases/v1.3.0");

  // The installer stops halfway: the card shows the transfer and keeps polling, once a second.
  const release = releases.hold();
  await card.getByRole("button", { name: "Download 1.3.0" }).click();
  await card.getByText(/^Downloading 1\.3\.0: .+ of 2 MB$/).waitFor();
  const value = Number(await card.locator("progress").getAttribute("value"));
  assert.ok(value >= 0 && value < 100, `progress ${value} while held`);
  assert.equal(await card.getByRole("button", { name: "Check now" }).isDisabled(), true, "no check while downloading");
  // The page's clock moves only when told, so a busy machine cannot bunch the polls: each
  // second brings one, and three seconds no more than three (one may have been on its way).
  await pauseClock(page);
  let polls = 0;
  const onRequest = (r) => r.method() === "GET" && r.url().endsWith("/api/update") && polls++;
  page.on("request", onRequest);
  for (let i = 0; i < 3; i++) {
    const polled = page.waitForRequest((r) => r.method() === "GET" && r.url().endsWith("/api/update"), { timeout: 30_000 });
    await page.clock.runFor(1000);
    await polled;
  }
  page.off("request", onRequest);
  assert.ok(polls >= 3 && polls <= 4, `polled every second while downloading (${polls} polls in 3 s)`);
  await page.clock.resume();

  release();
  const install = card.getByRole("button", { name: "Install and restart" });
  await install.waitFor();
  assert.equal(await card.getByText("Installing asks for the administrator password").count(), 0, "no password for an AppImage");
  const path = join(host.dataDir, "updates", installerName("1.3.0"));
  assert.deepEqual(readFileSync(path), body, "the verified installer is kept");
  assert.equal(existsSync(host.installed), false, "nothing handed over before install");

  await install.click();
  const busy = card.getByRole("button", { name: "Installing…" });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  assert.equal(readFileSync(host.installed, "utf8"), `appimage ${path}\n`, "the hook got the kind and the verified file, once");
  assert.equal(releases.requests.filter((u) => u.endsWith(".AppImage")).length, 1);
  await screenshot(page, "settings-host-updates");
  assertNoConsoleErrors(page);
  await page.context().close();
});

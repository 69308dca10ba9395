// Browser tests against a real `qor serve`: temp folders, a free port, the banner's token.
import { spawn, spawnSync } from "node:child_process";
import http from "node:http";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
export const QOR = process.env.QOR_BIN ? resolve(process.env.QOR_BIN) : resolve(here, "../../build/qor");
/** The qor program with a test catalogue whose checksums are real, so the built-in AI can be installed. */
export const QOR_TESTCAT = resolve(process.env.QOR_TESTCAT ?? join(here, "../../build/test/core/testing/testcat/qor-testcat"));
export const ARTIFACTS = resolve(process.env.QOR_E2E_ARTIFACTS ?? join(here, "../../build/e2e-artifacts"));
mkdirSync(ARTIFACTS, { recursive: true });

/**
 * One HTTP request on a connection of its own. The tracker closes a kept-alive connection after a
 * second of quiet; a pooled client that reuses one just then sees it reset, a race that a loaded
 * machine widens.
 */
export function request(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((ok, fail) => {
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => ok({ status: res.statusCode, text, headers: new Headers(Object.entries(res.headers).map(([k, v]) => [k, String(v)])) }));
      res.on("error", fail);
    });
    req.on("error", fail);
    req.end(body);
  });
}

/**
 * `route.fetch()` for a route handler that changes a real answer. Playwright's client pools its
 * connections like any other, so a GET is tried once more when its connection was reset.
 */
export async function fetchRoute(route) {
  try {
    return await route.fetch();
  } catch (err) {
    if (route.request().method() !== "GET" || !/ECONNRESET|socket hang up/.test(String(err))) throw err;
    return route.fetch();
  }
}

/**
 * How long a started program may take to say it is ready. A sanitizer build starting beside other
 * work on two busy cores takes far longer than the seconds it takes here; a program that exits
 * fails at once, so this only ends a hang, inside the file's limit in run.mjs.
 */
export const START_LIMIT_MS = 300_000;

/**
 * Waits until the output of `proc` (its stdout, or `stream`) matches `pattern`, for as long as the
 * program runs: its exit fails at once, saying what it wrote. A program that neither says it nor
 * exits within `START_LIMIT_MS` is killed, so no hook is left waiting on it. Resolves with the match.
 */
export function outputMatch(proc, pattern, { what, stderr = () => "", stream = proc.stdout } = {}) {
  return new Promise((ok, fail) => {
    let out = "";
    const done = (err, m) => {
      clearTimeout(timer);
      stream.off("data", onData);
      proc.off("exit", onExit);
      if (err) fail(err);
      else ok(m);
    };
    const onData = (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) done(undefined, m);
    };
    const onExit = (code, signal) => done(new Error(`${what}: the program exited (${code ?? signal}) first:\n${out}\n${stderr()}`));
    const timer = setTimeout(() => {
      proc.kill("SIGKILL");
      done(new Error(`${what}: not seen in ${START_LIMIT_MS / 1000} s while the program ran; killed it:\n${out}\n${stderr()}`));
    }, START_LIMIT_MS);
    stream.on("data", onData);
    proc.on("exit", onExit);
  });
}

/** Proxy settings that send every request for another machine to a closed loopback port. */
export const NOWHERE_PROXY = {
  http_proxy: "http://127.0.0.1:9",
  https_proxy: "http://127.0.0.1:9",
  HTTPS_PROXY: "http://127.0.0.1:9",
  ALL_PROXY: "http://127.0.0.1:9",
  NO_PROXY: "",
};

/**
 * A tracker in its own folders. `env` adds to its environment (TZ is UTC unless given); `bin` is the
 * program to run (`QOR_TESTCAT` where the built-in AI must be installable).
 */
export class Tracker {
  constructor({ env = {}, config = "", args = [], bin = QOR } = {}) {
    this.bin = bin;
    this.dir = mkdtempSync(join(tmpdir(), "qor-e2e-"));
    this.configDir = join(this.dir, "config");
    this.dataDir = join(this.dir, "data");
    mkdirSync(this.configDir, { recursive: true, mode: 0o700 });
    mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    if (config) writeFileSync(join(this.configDir, "config.toml"), config, { mode: 0o600 });
    this.env = {
      PATH: process.env.PATH,
      HOME: this.dir,
      TZ: "UTC",
      LANG: "en_US.UTF-8",
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.dir, "no-bus")}`,
      // A connector configured with a made-up service address (jira.example.com) must not reach
      // out: everything but this machine goes to a proxy that refuses, so not even a name is
      // looked up. The tracker reaches loopback without a proxy.
      ...NOWHERE_PROXY,
      ...env,
    };
    this.args = args;
  }

  /** Runs a qor command against this tracker's folders; fails on a non-zero exit. */
  qor(args, { input } = {}) {
    const r = spawnSync(this.bin, ["--config-dir", this.configDir, "--data-dir", this.dataDir, ...args], {
      env: this.env,
      input,
      encoding: "utf8",
    });
    if (r.status !== 0) throw new Error(`qor ${args.join(" ")} exited ${r.status}: ${r.stderr}`);
    return r.stdout;
  }

  /** Starts `qor serve` and reads its port and token from the banner. */
  async start() {
    this.proc = spawn(
      this.bin,
      ["--config-dir", this.configDir, "--data-dir", this.dataDir, "serve", "--addr", "127.0.0.1:0", "--provider", "off", ...this.args],
      { env: this.env, stdio: ["ignore", "pipe", "pipe"] },
    );
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.proc.on("exit", (code, signal) => {
      // An exit the test did not ask for is a crash: say what the tracker wrote.
      if (!this.stopping) console.error(`qor serve exited by itself (${code ?? signal}):\n${this.stderr}`);
    });
    const m = await outputMatch(this.proc, /http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+)\n/, {
      what: "the banner of qor serve",
      stderr: () => this.stderr,
    });
    this.port = Number(m[1]);
    this.token = m[2];
    this.origin = `http://127.0.0.1:${this.port}`;
    return this;
  }

  /** A JSON API call with the bearer token. */
  api(method, path, body) {
    return request(this.origin + path, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    }).then(({ status, text, headers }) => ({ status, body: text ? JSON.parse(text) : undefined, headers }));
  }

  /**
   * Stores observations through the running tracker's ingest route: on a few busy cores each
   * `qor emit` of a sanitizer build costs seconds of start-up, a request a few milliseconds.
   */
  async ingest(...observations) {
    for (const o of observations) {
      const r = await this.api("POST", "/api/ingest", o);
      if (r.status !== 201) throw new Error(`ingest ${JSON.stringify(o)}: ${r.status} ${JSON.stringify(r.body)}`);
    }
  }

  async stop() {
    this.stopping = true;
    // A program ended by a signal has no exit code, only a signal code: it has exited all the same.
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      const done = new Promise((ok) => this.proc.once("exit", ok));
      this.proc.kill("SIGINT");
      const t = setTimeout(() => this.proc.kill("SIGKILL"), 10_000);
      await done;
      clearTimeout(t);
    }
  }

  async close() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

let browser;
export async function getBrowser() {
  browser ??= await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Only the tracker on loopback is reached (Chromium never sends loopback to a proxy).
      "--proxy-server=http://127.0.0.1:9",
    ],
  });
  return browser;
}
export async function closeBrowser() {
  const b = browser;
  browser = undefined;
  if (!b) return;
  // A close that does not finish must not hold the test file open until the runner's limit.
  let timer;
  const bound = new Promise((ok) => (timer = setTimeout(() => ok("timeout"), 20_000)));
  if ((await Promise.race([b.close().then(() => "closed"), bound])) === "timeout") console.error("the browser did not close in 20 s");
  clearTimeout(timer);
}

/**
 * A page opened through the token URL, with a console-error gate: `page.consoleErrors` collects
 * errors, and `assertNoConsoleErrors(page)` fails the test on any not expected.
 */
export async function openApp(tracker, { locale = "en-US", viewport = { width: 1280, height: 800 }, hash = "", clock, beforeGoto } = {}) {
  const b = await getBrowser();
  const context = await b.newContext({ locale, viewport, acceptDownloads: true, timezoneId: tracker.env.TZ ?? "UTC" });
  const page = await context.newPage();
  // A route handler still waiting on the server when its page closes would fail after its test
  // ended; closing first drops the handlers and the errors they would throw.
  const unroute = () => Promise.all([page.unrouteAll({ behavior: "ignoreErrors" }), context.unrouteAll({ behavior: "ignoreErrors" })]).catch(() => {});
  const closeContext = context.close.bind(context);
  context.close = async (...args) => (await unroute(), closeContext(...args));
  const closePage = page.close.bind(page);
  page.close = async (...args) => (await unroute(), closePage(...args));
  page.consoleErrors = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") page.consoleErrors.push(msg.text());
  });
  page.on("pageerror", (err) => page.consoleErrors.push(String(err)));
  if (clock) await page.clock.install({ time: clock });
  if (beforeGoto) await beforeGoto(page, context);
  await page.goto(`${tracker.origin}/?token=${tracker.token}${hash ? "#" + hash : ""}`);
  return page;
}

export function assertNoConsoleErrors(page, allowed = []) {
  const bad = page.consoleErrors.filter((e) => !allowed.some((re) => re.test(e)));
  if (bad.length) throw new Error(`console errors:\n${bad.join("\n")}`);
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: false });
}

/**
 * Runs `check` until it stops throwing, for what the page shows once an answer has arrived: a value
 * read the moment a field appears may still be the one before the load. Gives up after `timeout`
 * with the last failure.
 */
export async function eventually(check, { timeout = 30_000 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > until) throw err;
      await new Promise((ok) => setTimeout(ok, 50));
    }
  }
}

/**
 * Pauses the page's installed clock where it stands. `pauseAt` refuses a time the clock has already
 * passed, and on a loaded machine any margin chosen ahead of time can be overtaken between reading
 * the page's time and pausing, so the margin grows until a pause lands.
 */
export async function pauseClock(page) {
  for (let margin = 200; ; margin *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + margin);
      return;
    } catch (err) {
      if (!/past/.test(String(err)) || margin > 60_000) throw err;
    }
  }
}

// The first screen as a user meets it: headless Chromium opens the built `qor serve` with a seeded
// day in a fresh browser context (nothing cached) and waits for Today's chart, drawn in its fonts;
// beside it, in the same run and the same browser, a one-line static page, and the least React page
// that fetches a day and draws its bars (`minimal/`, built here), the floor of any React first
// screen. Rounds alternate so a loaded machine weighs on all alike. Prints each time, the medians
// and their ratios to the static page.
//
// QOR_BIN names the qor binary; QOR_UI_ROUNDS the rounds of each (default 7).
import http from "node:http";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { build } from "vite";
import { Tracker, getBrowser, closeBrowser } from "../e2e/harness.mjs";

const ROUNDS = Math.max(1, Number(process.env.QOR_UI_ROUNDS ?? 7) || 7);
const GOAL = 2;

// A zone in which it is mid-afternoon now, so the seeded hours before now all fall on today.
function afternoonZone() {
  let offset = 15 - new Date().getUTCHours();
  if (offset > 14) offset -= 24;
  if (offset < -12) offset += 24;
  // Etc/GMT names count the other way round: Etc/GMT-3 is three hours ahead of UTC.
  return offset === 0 ? "UTC" : `Etc/GMT${offset > 0 ? "-" : "+"}${Math.abs(offset)}`;
}

// Records, from navigation start, when `selector` is drawn in its fonts: the element is in the
// document at a frame, that frame (which lays it out, the moment a page asks for the faces its
// text uses) has painted it, and, when fonts were still loading then, the frame after they came
// has painted too. A task posted from an animation-frame callback runs once that frame is drawn.
// The element is looked for once a frame rather than on every change of the document: a profile
// put some ten milliseconds of script on the application's side alone for watching the changes.
const probe = (selector) => `
  window.__shown = new Promise((ok) => {
    const painted = (then) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = then;
      ch.port2.postMessage(0);
    };
    const frame = () => {
      if (!document.querySelector(${JSON.stringify(selector)})) return void requestAnimationFrame(frame);
      painted(async () => {
        if (document.fonts.status !== "loaded") {
          await document.fonts.ready;
          await new Promise((done) => requestAnimationFrame(() => painted(done)));
        }
        ok(performance.now());
      });
    };
    requestAnimationFrame(frame);
  });`;

async function measure(browser, { url, selector, timezoneId, countDay }) {
  const context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 800 }, timezoneId });
  try {
    await context.addInitScript(probe(selector));
    const page = await context.newPage();
    let dayRequests = 0;
    if (countDay) page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/day") dayRequests++; });
    const start = Date.now();
    await page.goto(url);
    // Timed from the moment the address is asked for, as the user waits; the page's own clock
    // starts at its navigation. A page that never draws fails the run instead of holding it.
    const shown = await page.evaluate(async (limit) => {
      const late = new Promise((_, fail) => setTimeout(() => fail(new Error("not drawn in 60 s")), limit));
      return performance.timeOrigin + (await Promise.race([window.__shown, late]));
    }, 60_000);
    return { ms: shown - start, dayRequests };
  } finally {
    await context.close();
  }
}

// The static page's server: one line, nothing else.
function staticServer() {
  const body = "<!doctype html><p id=static>A one-line static page.</p>\n";
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Content-Length": Buffer.byteLength(body), "Cache-Control": "no-cache" });
    res.end(body);
  });
  return listenLoopback(server);
}

// Listens on a free loopback port; resolves with the server.
function listenLoopback(server) {
  return new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => ok(server));
  });
}

// The minimal React page, built for production and held in memory, and its server: the built
// files and a day of eight runs.
async function minimalServer() {
  const dir = mkdtempSync(join(tmpdir(), "qor-ui-minimal-"));
  const files = new Map();
  try {
    await build({ root: new URL("./minimal/", import.meta.url).pathname, configFile: false, logLevel: "silent", build: { outDir: dir, emptyOutDir: true } });
    for (const name of readdirSync(dir, { recursive: true })) {
      const path = join(dir, name);
      if (statSync(path).isFile()) files.set(`/${name}`, readFileSync(path));
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  files.set("/", files.get("/index.html"));
  files.set("/day.json", JSON.stringify({ runs: Array.from({ length: 8 }, (_, i) => ({ app: `App ${i}`, width: 40 + i * 10 })) }));
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".json": "application/json" };
  return listenLoopback(
    http.createServer((req, res) => {
      const path = new URL(req.url, "http://x").pathname;
      const body = files.get(path);
      if (body === undefined) return void res.writeHead(404).end();
      const type = types[extname(path === "/" ? "/index.html" : path)] ?? "application/octet-stream";
      res.writeHead(200, { "Content-Type": type, "Content-Length": Buffer.byteLength(body), "Cache-Control": "no-cache" });
      res.end(body);
    }),
  );
}

async function seed(tr, timezoneId) {
  // One window row a minute for the three hours before now: a full chart of several runs.
  const apps = [["Code", "parser.cpp"], ["kitty", "make test"], ["Slack", "#team"], ["Firefox", "Pull request #41"]];
  const now = Date.now() - 60_000;
  for (let i = 180; i >= 0; i--) {
    const [app, title] = apps[Math.floor(i / 25) % apps.length];
    const r = await tr.api("POST", "/api/ingest", { ts: new Date(now - i * 60_000).toISOString(), source: "window", kind: "snapshot", app, title });
    if (r.status !== 201) throw new Error(`ingest: ${r.status} ${JSON.stringify(r.body)} (${timezoneId})`);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function main() {
  const timezoneId = afternoonZone();
  const tr = new Tracker({ env: { TZ: timezoneId } });
  const server = await staticServer();
  const minimal = await minimalServer();
  try {
    await tr.start();
    await seed(tr, timezoneId);
    const browser = await getBrowser();
    const app = { url: `${tr.origin}/?token=${tr.token}`, selector: ".lanes-bar", timezoneId, countDay: true };
    const page = { url: `http://127.0.0.1:${server.address().port}/`, selector: "#static", timezoneId };
    const least = { url: `http://127.0.0.1:${minimal.address().port}/`, selector: ".lanes-bar", timezoneId };
    // One round of each unmeasured: the browser's own first start is none's cost.
    await measure(browser, app);
    await measure(browser, page);
    await measure(browser, least);
    const appMs = [], pageMs = [], leastMs = [], dayCounts = [];
    for (let i = 0; i < ROUNDS; i++) {
      const a = await measure(browser, app);
      appMs.push(a.ms);
      dayCounts.push(a.dayRequests);
      pageMs.push((await measure(browser, page)).ms);
      leastMs.push((await measure(browser, least)).ms);
    }
    const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(" ");
    const ratio = median(appMs) / median(pageMs);
    console.log(`ui_bench: Today's chart, fresh context, ${ROUNDS} rounds each (ms): ${fmt(appMs)}`);
    console.log(`ui_bench: one-line static page (ms): ${fmt(pageMs)}`);
    console.log(
      `ui_bench: minimal React page, one fetch, eight bars (ms): ${fmt(leastMs)}; median ${median(leastMs).toFixed(0)} ms: ${(median(leastMs) / median(pageMs)).toFixed(2)}x the static page`,
    );
    console.log(`ui_bench: /api/day requests per load: ${dayCounts.join(" ")}`);
    console.log(
      `ui_bench: median ${median(appMs).toFixed(0)} ms vs ${median(pageMs).toFixed(0)} ms: ${ratio.toFixed(2)}x the static page (goal <= ${GOAL}x: ${ratio <= GOAL ? "met" : "not met"})`,
    );
  } finally {
    await closeBrowser();
    for (const s of [server, minimal]) {
      s.closeAllConnections();
      await new Promise((ok) => s.close(ok));
    }
    await tr.close();
  }
}

main().catch((err) => {
  console.error(`ui_bench: ${err?.stack ?? err}`);
  process.exit(1);
});

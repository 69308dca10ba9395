// The first screen as a fresh page draws it: Today's chart forces no layout from script before it
// is drawn (a forced layout there was the chart's measuring in every render), and its first drawn
// frame already has the axis labels that it keeps; first answers that came before the application
// ran are drawn in its first render, and asked for once.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors } from "./harness.mjs";

after(closeBrowser);

// A zone in which it is mid-afternoon now, so the seeded hours before now all fall on today.
function afternoonZone() {
  let offset = 15 - new Date().getUTCHours();
  if (offset > 14) offset -= 24;
  if (offset < -12) offset += 24;
  return offset === 0 ? "UTC" : `Etc/GMT${offset > 0 ? "-" : "+"}${Math.abs(offset)}`;
}

// Counts reads of layout from the page's script until the frame with the chart's bars is painted,
// and records the axis labels of the first frame that draws the axis.
const WATCH = `
  window.__layoutReads = [];
  const record = (name) => { if (!window.__firstFrame) window.__layoutReads.push(name + "\\n" + new Error().stack.split("\\n").slice(2, 5).join("\\n")); };
  for (const [proto, names] of [
    [HTMLElement.prototype, ["offsetWidth", "offsetHeight", "offsetLeft", "offsetTop"]],
    [Element.prototype, ["clientWidth", "clientHeight", "scrollWidth", "scrollHeight"]],
  ]) {
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(proto, name);
      Object.defineProperty(proto, name, { ...d, get() { record(name); return d.get.call(this); } });
    }
  }
  const rect = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function () { record("getBoundingClientRect"); return rect.call(this); };
  const labels = () => [...document.querySelectorAll(".lanes-tick")].map((e) => e.textContent + " " + e.style.transform);
  const afterPaint = (then) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = then;
    ch.port2.postMessage(0);
  });
  // The axis is drawn with the empty chart, before the day has come; the bars come with the day.
  const mo = new MutationObserver(() => {
    if (!window.__axisSeen && document.querySelector(".lanes-axis")) {
      window.__axisSeen = true;
      afterPaint(() => { window.__firstAxis = labels(); });
    }
    if (document.querySelector(".lanes-bar")) {
      mo.disconnect();
      afterPaint(() => { window.__firstFrame = true; });
    }
  });
  mo.observe(document, { childList: true, subtree: true });
`;

async function seedDay(tr) {
  const now = Date.now() - 60_000;
  for (let i = 120; i >= 0; i -= 2) {
    const [app, title] = i > 60 ? ["Code", "parser.cpp"] : ["Slack", "#team"];
    const r = await tr.api("POST", "/api/ingest", { ts: new Date(now - i * 60_000).toISOString(), source: "window", kind: "snapshot", app, title });
    assert.equal(r.status, 201);
  }
}

test("Today's chart forces no layout before it is drawn, and its first frame has the labels it keeps", async () => {
  const tr = await new Tracker({ env: { TZ: afternoonZone() } }).start();
  try {
    await seedDay(tr);
    const page = await openApp(tr, { beforeGoto: (p) => p.addInitScript(WATCH) });
    await page.waitForFunction(() => window.__firstFrame !== undefined, null, { timeout: 60_000 });
    const reads = await page.evaluate(() => window.__layoutReads);
    assert.deepEqual(reads, [], "layout read from script before the chart was drawn");
    // The labels of the axis's first drawn frame are those it keeps: placing them once the plot's
    // width is known happens before that frame is painted, not in a later one.
    const first = await page.evaluate(() => window.__firstAxis);
    assert.ok(first.length > 1, `axis labels on the first frame: ${first}`);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".lanes-tick")].map((e) => e.textContent + " " + e.style.transform)), first);
    assertNoConsoleErrors(page);
    await page.context().close();
  } finally {
    await tr.close();
  }
});

// Whether the application's first commit into the page already had the chart's bars and the
// sidebar's day total.
const FIRST_COMMIT = `
  const mo = new MutationObserver(() => {
    const root = document.getElementById("root");
    if (!root || !root.firstChild) return;
    mo.disconnect();
    window.__firstCommit = {
      bars: document.querySelectorAll(".lanes-bar").length,
      shell: document.querySelector(".app") !== null,
    };
  });
  mo.observe(document, { childList: true, subtree: true });
`;

test("answers that came before the application ran are its first render, each asked for once", async () => {
  const tr = await new Tracker({ env: { TZ: afternoonZone() } }).start();
  try {
    await seedDay(tr);
    const asked = [];
    const page = await openApp(tr, {
      beforeGoto: async (p) => {
        await p.addInitScript(FIRST_COMMIT);
        p.on("request", (r) => {
          const path = new URL(r.url()).pathname;
          if (path.startsWith("/api/")) asked.push(path);
        });
        // The application's module is held back until the page's first answers have come, so they
        // are there before it runs whatever the machine's load. (A fetch's request counts as
        // finished only once the page reads its body, so the answer's head is what is waited for.)
        const answered = new Set();
        let allIn;
        const in3 = new Promise((ok) => (allIn = ok));
        p.on("response", (r) => {
          const path = new URL(r.url()).pathname;
          if (["/api/status", "/api/config", "/api/day"].includes(path)) answered.add(path);
          if (answered.size === 3) allIn();
        });
        await p.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
          await in3;
          await route.continue();
        });
      },
    });
    await page.locator(".lanes-bar").first().waitFor({ timeout: 60_000 });
    const first = await page.evaluate(() => window.__firstCommit);
    assert.ok(first.shell && first.bars > 0, `first commit: ${JSON.stringify(first)}`);
    const count = (path) => asked.filter((p) => p === path).length;
    assert.deepEqual([count("/api/status"), count("/api/config"), count("/api/day")], [1, 1, 1], asked.join(" "));
    assertNoConsoleErrors(page);
    await page.context().close();
  } finally {
    await tr.close();
  }
});

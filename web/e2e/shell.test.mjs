import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot, request, pauseClock } from "./harness.mjs";

let tr;
before(async () => {
  tr = new Tracker();
  await tr.start();
});
after(async () => {
  await tr?.close();
  await closeBrowser();
});

const current = (page) => page.locator('nav .nav-link[aria-current="page"]');

test("the token URL trades for a cookie and the app renders in the tracker's language", async () => {
  const de = await new Tracker({ env: { LANG: "de_DE.UTF-8" } }).start();
  try {
    const res = await request(`${de.origin}/?token=${de.token}`);
    assert.equal(res.status, 303);
    assert.match(res.headers.get("set-cookie") ?? "", /HttpOnly/i);
    const page = await openApp(de);
    await page.waitForFunction(() => document.documentElement.lang === "de");
    assert.equal(await current(page).textContent(), "Heute" + (await current(page).locator(".count").textContent()));
    assert.equal(await page.getByRole("link", { name: "KI" }).count(), 1);
    assert.equal(await page.title(), "qor");
    await screenshot(page, "shell-de");
    assertNoConsoleErrors(page);
  } finally {
    await de.close();
  }
});

test("the tracker's language wins over a stored browser choice", async () => {
  const de = await new Tracker({ env: { LANG: "de_DE.UTF-8" } }).start();
  try {
    const page = await openApp(de, {
      locale: "fr-FR",
      beforeGoto: async (_page, context) => {
        await context.addInitScript(() => {
          if (!sessionStorage.getItem("seeded")) {
            sessionStorage.setItem("seeded", "1");
            localStorage.setItem("qor.language", "fr");
          }
        });
      },
    });
    await page.waitForFunction(() => document.documentElement.lang === "de");
    assert.equal(await page.evaluate(() => localStorage.getItem("qor.language")), null);
    assertNoConsoleErrors(page);
  } finally {
    await de.close();
  }
});

test("routes follow the hash", async () => {
  const page = await openApp(tr, { hash: "nope" });
  await page.getByRole("link", { name: "Today" }).waitFor();
  assert.match(await current(page).innerText(), /Today/);

  await page.evaluate(() => (window.location.hash = "diagnostics"));
  await page.waitForFunction(() => document.querySelector('.nav-link[aria-current="page"]')?.getAttribute("href") === "#settings");

  await page.getByRole("link", { name: "Calendar" }).click();
  assert.equal(new URL(page.url()).hash, "#calendar");
  assert.match(await current(page).innerText(), /Calendar/);
  await page.goBack();
  await page.waitForFunction(() => document.querySelector('.nav-link[aria-current="page"]')?.getAttribute("href") === "#settings");

  await page.evaluate(() => (window.location.hash = "welcome"));
  await page.waitForFunction(() => !document.querySelector("nav.sidebar"));
  assertNoConsoleErrors(page);
  await page.close();
});

test("the shared status poll runs every 3 s while Diagnostics is shown and every 5 s again after", async () => {
  const page = await openApp(tr, { hash: "diagnostics", clock: new Date() });
  let polls = 0;
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname === "/api/status" && !u.search) polls++;
  });
  await page.locator(".diag-summary").waitFor();
  await pauseClock(page);
  // Runs the clock; a request of the page's own sent after it arrives after every poll the run
  // sent, so the count is complete once it is seen.
  const polledIn = async (ms) => {
    const before = polls;
    await page.clock.runFor(ms);
    const marker = page.waitForRequest((r) => r.url().endsWith("/api/status?flush"), { timeout: 30_000 });
    await page.evaluate(() => void fetch("/api/status?flush").catch(() => {}));
    await marker;
    return polls - before;
  };
  assert.equal(await polledIn(3_000), 1);
  assert.equal(await polledIn(3_000), 1);
  await page.getByRole("link", { name: "Today" }).click();
  await page.locator(".hero").waitFor();
  assert.equal(await polledIn(4_000), 0, "back to 5 s once Diagnostics is left");
  assert.equal(await polledIn(1_100), 1);
  assertNoConsoleErrors(page);
  await page.close();
});

/** Waits for the answer to the page's next `method` request of `path` (started before the action). */
const answered = (page, method, path) =>
  page.waitForResponse((r) => r.request().method() === method && new URL(r.url()).pathname === path, { timeout: 60_000 });

/** Clicks the recorder's button, waits for the tracker's answer to its request, then for the panel to show `label`. */
async function toggleTo(page, method, path, label) {
  const done = answered(page, method, path);
  await page.locator(".recorder button").click();
  assert.equal((await done).status(), 200);
  // A poll sent before the click was answered can still arrive first: wait for one that shows the change.
  await page.waitForFunction((l) => document.querySelector(".recorder .rec-label")?.textContent === l, label, { timeout: 60_000 });
}

test("the recorder's label and button follow tracking and the pause alone, also while the AI fails", async () => {
  const own = await new Tracker().start();
  try {
    // The user's own AI server on a port where nothing listens.
    const put = await own.api("PUT", "/api/config", { ai: { provider: "external", external: { base_url: "http://127.0.0.1:9/v1", model: "m" } } });
    assert.equal(put.status, 200, JSON.stringify(put.body));
    const page = await openApp(own);
    const panel = page.locator(".recorder");
    const button = panel.getByRole("button");
    await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.mark === "alert", null, { timeout: 60_000 });
    assert.equal((await own.api("GET", "/api/status")).body.ai.state, "error");

    // A fresh tracker records nothing: "Off", and the button starts recording.
    assert.equal(await panel.locator(".rec-label").textContent(), "Off");
    assert.equal(await panel.locator(".rec-ai").textContent(), "AI error");
    assert.equal(await button.getAttribute("aria-label"), "Start recording");
    await screenshot(page, "shell-ai-error-off");
    await toggleTo(page, "POST", "/api/tracking", "Recording");
    assert.equal((await own.api("GET", "/api/status")).body.tracking, true);
    assert.equal(await button.getAttribute("aria-label"), "Pause recording");

    await toggleTo(page, "POST", "/api/recording/pause", "Paused");
    const paused = (await own.api("GET", "/api/status")).body;
    assert.deepEqual([paused.tracking, paused.recording.paused, paused.recording.paused_until], [true, true, undefined], "a pause without end");
    assert.equal(await button.getAttribute("aria-label"), "Resume recording");
    // The AI's failure stays a mark of its own all along.
    assert.equal(await panel.getAttribute("data-mark"), "alert");

    await toggleTo(page, "POST", "/api/recording/resume", "Recording");
    assert.equal((await own.api("GET", "/api/status")).body.recording.paused, false);
    assertNoConsoleErrors(page);
    await page.close();
  } finally {
    await own.close();
  }
});

test("the recorder button is disabled before the first status", async () => {
  const page = await openApp(tr, {
    beforeGoto: async (p) => {
      await p.route("**/api/status", () => {}); // never answered
    },
  });
  const posts = [];
  page.on("request", (r) => r.method() === "POST" && posts.push(r.url()));
  await page.locator(".recorder button").waitFor();
  assert.equal(await page.locator(".recorder .rec-detail").textContent(), "…");
  assert.equal(await page.locator(".recorder button").isDisabled(), true);
  assert.deepEqual(posts, []);
  await page.close();
});

test("the day rolls over after local midnight", async () => {
  const page = await openApp(tr, { clock: new Date("2026-06-01T23:59:40Z") });
  await page.getByRole("link", { name: "Today" }).waitFor();
  const subtitle = page.locator(".page-subtitle");
  await page.waitForFunction(() => document.querySelector(".page-subtitle")?.textContent === "Monday, June 1");
  const next = page.waitForRequest((r) => r.url().includes("/api/day?date=2026-06-02"));
  await page.clock.fastForward("00:45");
  await next;
  // The Today screen showed the old today, so it moves to the new one.
  await page.waitForFunction(() => document.querySelector(".page-subtitle")?.textContent === "Tuesday, June 2");
  assert.equal(await subtitle.textContent(), "Tuesday, June 2");
  await page.close();
});

test("a stopped tracker turns the recorder panel to the error state", async () => {
  const own = await new Tracker().start();
  try {
    const page = await openApp(own);
    await page.waitForFunction(() => document.querySelector(".recorder .rec-detail")?.textContent !== "…");
    await own.stop();
    await page.waitForFunction(() => document.querySelector(".recorder")?.dataset.state === "error", null, { timeout: 60_000 });
    assert.equal(await page.locator(".recorder .rec-detail").textContent(), "The tracker is not responding");
    // Without the tracker's answer a click could only guess: the button cannot be pressed.
    assert.equal(await page.locator(".recorder button").isDisabled(), true);
    await screenshot(page, "shell-error");
    await page.close();
  } finally {
    await own.close();
  }
});

test("the first screen asks for its answers once, before it renders, with its fonts", async () => {
  const own = new Tracker();
  try {
    await own.start();
    await own.ingest(...["09:00", "09:01", "09:02"].map((t) => ({ ts: `2026-04-07T${t}:00Z`, source: "window", kind: "snapshot", app: "Code", title: "parser.cpp" })));
    const requests = [];
    const page = await openApp(own, {
      clock: new Date("2026-04-07T12:00:00Z"),
      beforeGoto: async (p) => {
        p.on("request", (r) => requests.push(new URL(r.url()).pathname));
        // Whether the page had drawn anything when it asked the tracker.
        await p.addInitScript(() => {
          window.__asked = [];
          const fetch = window.fetch.bind(window);
          window.fetch = (input, init) => {
            const path = new URL(String(input), location.href).pathname;
            window.__asked.push({ path, drawn: (document.getElementById("root")?.childElementCount ?? 0) > 0 });
            return fetch(input, init);
          };
        });
      },
    });
    await page.locator(".lanes-bar").first().waitFor();
    await page.waitForFunction(() => document.querySelector(".nav-link .count")?.textContent === "0:03");

    // The sidebar's total and the Today screen share one request for today.
    assert.deepEqual(requests.filter((p) => p === "/api/day"), ["/api/day"]);
    const first = await page.evaluate(() => window.__asked.filter((a) => ["/api/status", "/api/config", "/api/day"].includes(a.path)).slice(0, 3));
    assert.deepEqual(first.map((a) => a.drawn), [false, false, false], JSON.stringify(first));
    // The latin faces are asked for with the page, not once its first render found them.
    const font = (name) => requests.findIndex((p) => new RegExp(`^/assets/${name}-wght-normal-.*\\.woff2$`).test(p));
    for (const name of ["rubik-latin", "jetbrains-mono-latin"]) {
      assert.ok(font(name) >= 0 && font(name) < requests.indexOf("/api/status"), `${name}: ${requests.join(" ")}`);
    }

    // Another screen, evaluated only now, opens at once.
    await page.getByRole("link", { name: "Calendar" }).click();
    await page.getByRole("heading", { level: 1, name: "Calendar" }).waitFor();
    assertNoConsoleErrors(page);
    await page.close();
  } finally {
    await own.close();
  }
});

// A failing importer against a real tracker: GitLab pointed at a closed loopback port fails every
// pass, and its last error stands in the danger colour in its Sources row, saying in the page's
// language what failed and where to look, and as the tracker wrote it beside its source on the
// Diagnostics page, without the token it was given.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot, eventually } from "./harness.mjs";

const TOKEN = "gl-e2e-secret-1";
let tr;
let port;

/** A loopback port nothing listens on: bound, read and closed again. */
function closedPort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

/** The colour the page's danger custom property stands for, as computed styles give colours. */
const dangerColour = (page) =>
  page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--danger)";
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  });

before(async () => {
  port = await closedPort();
  tr = new Tracker({
    config: `[connectors.gitlab]
enabled = true
interval_secs = 300
[connectors.gitlab.options]
url = "http://127.0.0.1:${port}"
token = "${TOKEN}"
`,
  });
  await tr.start();
  // The first pass runs at once; the screens are looked at once the tracker knows it failed.
  await eventually(
    async () => {
      const { body } = await tr.api("GET", "/api/connectors");
      const pass = body.connectors.find((c) => c.id === "gitlab")?.last_pass;
      assert.equal(pass?.ok, false, JSON.stringify(body));
      // Beside its raw error, the tracker says which kind of failure, and where.
      assert.deepEqual(pass.reason, { kind: "cannot_connect", host: `127.0.0.1:${port}` });
    },
    { timeout: 60_000 },
  );
});

after(async () => {
  await tr?.close();
  await closeBrowser();
});

for (const [locale, lang, text] of [
  ["en-US", "en", (host) => `: cannot reach ${host}: check the address in Sources → GitLab`],
  ["de-DE", "de", (host) => `: ${host} ist nicht erreichbar: prüfen Sie die Adresse unter Quellen → GitLab`],
]) {
  test(`the Sources row of a failing importer says what failed and where to look, in the danger colour (${lang})`, async () => {
    // The tracker's language setting is the UI's.
    assert.equal((await tr.api("PUT", "/api/config", { ui: { language: lang } })).status, 200);
    const page = await openApp(tr, { hash: "sources", locale });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    const failed = page.locator('.src-row[data-source="gitlab"] .src-failed');
    await failed.waitFor();
    const shown = await failed.textContent();
    assert.ok(shown.endsWith(text(`127.0.0.1:${port}`)), shown);
    assert.doesNotMatch(shown, /Failed to connect|Couldn't connect|Get "/, "no raw transport text");
    assert.equal(await failed.evaluate((e) => getComputedStyle(e).color), await dangerColour(page));
    // The tracker's own text stays at hand, in the line's tooltip.
    await failed.hover();
    await page.locator(".tooltip").filter({ hasText: `127.0.0.1:${port}` }).waitFor();
    assert.equal(await page.locator('.src-row[data-source="git"] .src-failed').count(), 0, "a connector that is off shows no error");
    assert.ok(!(await page.content()).includes(TOKEN), "the token reached the page");
    await screenshot(page, `sources-failing-importer-${lang}-1280`);
    assertNoConsoleErrors(page);
    await page.close();
    assert.equal((await tr.api("PUT", "/api/config", { ui: { language: "system" } })).status, 200);
  });
}

test("Diagnostics shows the failing importer's last error beside its source", async () => {
  const page = await openApp(tr, { hash: "diagnostics" });
  const row = page.locator(".diag-table tr", { has: page.locator("code", { hasText: /^gitlab$/ }) });
  const failed = row.locator(".diag-danger");
  await eventually(async () => assert.match(await failed.textContent(), /^Import failed on .+: .*127\.0\.0\.1/));
  assert.equal(await failed.evaluate((e) => getComputedStyle(e).color), await dangerColour(page));
  assert.ok(!(await page.content()).includes(TOKEN), "the token reached the page");
  await screenshot(page, "diagnostics-failing-importer");
  assertNoConsoleErrors(page);
  await page.close();
});

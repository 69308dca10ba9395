import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { Tracker, QOR, openApp, closeBrowser, assertNoConsoleErrors, screenshot, fetchRoute, eventually, outputMatch } from "./harness.mjs";

after(closeBrowser);

const FAKE_LLAMA = process.env.QOR_FAKE_LLAMA
  ? resolve(process.env.QOR_FAKE_LLAMA)
  : resolve(dirname(QOR), "../../testing/fake_llama/llama-server");
const MASK = "\u2022".repeat(8);

/** The fake engine as a user's own server: its base URL and the requests it logged. */
async function startFakeServer({ apiKey, replies }) {
  const dir = mkdtempSync(join(tmpdir(), "qor-e2e-llama-"));
  const log = join(dir, "requests.jsonl");
  const proc = spawn(FAKE_LLAMA, ["--external", "--host", "127.0.0.1", "--port", "0", "--api-key", apiKey], {
    env: { PATH: process.env.PATH, FAKE_LLAMA_LOG: log, FAKE_LLAMA_REPLIES: JSON.stringify(replies), FAKE_LLAMA_STARTUP_LINES: "0" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const [, url] = await outputMatch(proc, /listening on (http:\/\/\S+)/, { what: "the fake llama-server's address" });
  return {
    baseUrl: `${url}/v1`,
    requests: () =>
      readFileSync(log, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l)),
    async close() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const done = new Promise((ok) => proc.once("exit", ok));
        proc.kill("SIGTERM");
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

test("the user's own server: chosen, saved with the stored key kept, and tested end to end", async () => {
  const fake = await startFakeServer({
    apiKey: "sk-e2e",
    replies: [JSON.stringify({ category: "coding", activity: "Edits the parser", task_id: "", confidence: 0.9 })],
  });
  // The key comes from the environment (no keychain here); the configuration is answered as if one
  // were stored too, so the form must show the mask and send no key of its own.
  const tr = await new Tracker({ env: { QOR_AI_API_KEY: "sk-e2e" } }).start();
  try {
    const page = await openApp(tr, {
      hash: "ai",
      beforeGoto: async (p, context) => {
        await context.grantPermissions(["clipboard-read", "clipboard-write"]);
        await p.route("**/api/config", async (route) => {
          if (route.request().method() !== "GET") return route.continue();
          const res = await fetchRoute(route);
          const cfg = await res.json();
          cfg.ai.external.api_key = MASK;
          return route.fulfill({ response: res, json: cfg });
        });
      },
    });
    const puts = [];
    page.on("request", (r) => {
      if (r.method() === "PUT" && r.url().endsWith("/api/config")) puts.push(r.postDataJSON());
    });
    const where = page.getByLabel("Where the AI runs");
    await where.waitFor();
    await page.locator(".card-tools .pill", { hasText: "off" }).waitFor();
    // The status pill can show before the form has its configuration.
    await eventually(async () => assert.equal(await where.inputValue(), "off"));
    assert.equal(await page.getByRole("button", { name: "Test AI" }).isDisabled(), true);

    // Choosing the own server only opens the form; nothing is saved until Save.
    await where.selectOption("external");
    const address = page.getByLabel("Server address");
    const model = page.getByLabel("Model", { exact: true });
    const key = page.getByLabel("API key");
    const save = page.getByRole("button", { name: "Save" });
    await address.waitFor();
    assert.equal(await key.getAttribute("placeholder"), MASK);
    assert.equal(await key.inputValue(), "");
    assert.equal(await save.isDisabled(), true, "Save needs a model");
    await address.fill(fake.baseUrl);
    await model.fill("user-model");
    assert.equal(await save.isDisabled(), false);
    await address.fill("");
    assert.equal(await save.isDisabled(), true, "Save needs an address");
    assert.deepEqual(puts, []);

    // A refused save shows the tracker's reason and keeps what was typed, a pasted key too.
    await address.fill("ftp://127.0.0.1/v1");
    await key.fill("sk-pasted");
    const refused = page.waitForResponse((r) => r.request().method() === "PUT" && r.url().endsWith("/api/config"));
    await save.click();
    assert.equal((await refused).status(), 400);
    // It names the field it was typed in, then the tracker's words.
    await page.getByRole("alert").filter({ hasText: /^Server address: ai\.external\.base_url = / }).waitFor();
    await save.and(page.locator(":enabled")).waitFor();
    assert.equal(await where.inputValue(), "external");
    assert.equal(await address.inputValue(), "ftp://127.0.0.1/v1");
    assert.equal(await model.inputValue(), "user-model");
    assert.equal(await key.inputValue(), "sk-pasted");
    assert.equal((await tr.api("GET", "/api/config")).body.ai.provider, "off", "nothing was stored");
    await key.fill("");

    await address.fill(fake.baseUrl);
    // The shared store polls the configuration every 5 s; its answers never reset the typing.
    let polls = 0;
    const counted = (r) => r.request().method() === "GET" && r.url().endsWith("/api/config") && ++polls >= 2;
    await page.waitForResponse(counted, { timeout: 60_000 });
    assert.equal(await address.inputValue(), fake.baseUrl);
    assert.equal(await model.inputValue(), "user-model");
    assert.equal(await where.inputValue(), "external", "the unsaved choice of provider stays too");
    puts.length = 0;
    await save.click();
    await page.getByText("Saved", { exact: true }).waitFor();
    assert.deepEqual(puts, [
      { ai: { provider: "external", external: { base_url: fake.baseUrl, model: "user-model", allow_remote: false } } },
    ]);
    // Once the configuration is loaded again the form shows the stored values, with nothing to save.
    await page.locator(".ai-form button.primary:disabled").waitFor();
    await eventually(async () => assert.equal(await address.inputValue(), fake.baseUrl));
    assert.equal(await key.getAttribute("placeholder"), MASK);
    const cfg = (await tr.api("GET", "/api/config")).body;
    assert.equal(cfg.ai.provider, "external");
    assert.equal(cfg.ai.external.model, "user-model");

    // Ready only once the server accepted the key.
    await page.locator(".card-tools .pill", { hasText: "ready" }).waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "Test AI" }).click();
    const answered = page.getByText(/^The AI answered in \d+\.\d+ s: coding — Edits the parser$/);
    await answered.waitFor({ timeout: 60_000 });
    // A fast answer still takes some time: never "0.0 s".
    assert.ok(Number(/in (\S+) s/.exec(await answered.textContent())[1]) > 0, await answered.textContent());
    const chats = fake.requests().filter((r) => r.path === "/v1/chat/completions");
    assert.equal(chats.length, 1);
    assert.equal(JSON.parse(chats[0].body).model, "user-model");
    const auth = Object.entries(chats[0].headers).find(([k]) => k.toLowerCase() === "authorization");
    assert.equal(auth?.[1], "Bearer sk-e2e");

    // The MCP card's Claude Code command, for this tracker's folders, copied as shown.
    const mcp = (await tr.api("GET", "/api/mcp")).body;
    const command = page.locator(".mcp-card pre").first();
    const shown = await command.textContent();
    assert.match(shown, /^claude mcp add qor -s user( -e QOR_[A-Z_]+=\S+)* -- \S+ mcp$/);
    assert.ok(shown.includes(`-e QOR_DATA_DIR=${mcp.env.QOR_DATA_DIR}`), shown);
    await page.locator(".mcp-card").getByRole("button", { name: "Copy" }).first().click();
    await page.locator(".mcp-card").getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown);

    await page.mouse.move(0, 0);
    await screenshot(page, "ai-1280");

    // The server goes away: the screen says what failed and where to look, not the transport's text.
    const host = new URL(fake.baseUrl).host;
    await fake.close();
    const unreached = page.getByRole("alert").filter({ hasText: `Cannot reach ${host}: check the address in AI → Server address` });
    await unreached.waitFor({ timeout: 60_000 });
    assert.doesNotMatch(await unreached.textContent(), /Failed to connect|Couldn't connect|Get "/);
    assert.deepEqual((await tr.api("GET", "/api/ai/status")).body.reason, { kind: "cannot_connect", host });
    await screenshot(page, "ai-server-gone-en-1280");
    // The refused save is the one failed request.
    assertNoConsoleErrors(page, [/status of 400/]);
    await page.context().close();
  } finally {
    await tr.close();
    await fake.close();
  }
});

test("installing: the button starts it, the progress follows each second, the poll slows again after", async () => {
  const tr = await new Tracker().start();
  const hardware = { os: "darwin", arch: "arm64", ram_bytes: 16e9, gpus: [{ vendor: "apple", name: "Apple M2", vram_bytes: 0 }] };
  const bundled = { model_id: "qwen-vl-4b", model_title: "Qwen VL 4B", engine_tag: "b6000", engine_variant: "metal", installed: false, download_bytes: 3.2e9, hardware };
  let answer = { provider: "bundled", state: "not_installed", message: "", bundled, install: { running: false, error: "disk full" } };
  let statusHits = 0;
  const posts = [];
  try {
    const page = await openApp(tr, {
      hash: "ai",
      clock: new Date("2026-03-11T10:00:00Z"),
      beforeGoto: async (p) => {
        await p.route("**/api/ai/status", (route) => {
          statusHits++;
          return route.fulfill({ json: answer });
        });
        await p.route("**/api/ai/install**", (route) => {
          posts.push(new URL(route.request().url()).pathname);
          return route.fulfill({ status: 202, json: answer });
        });
        // The stored provider is the built-in one; the rest of the configuration is the tracker's.
        await p.route("**/api/config", async (route) => {
          if (route.request().method() !== "GET") return route.continue();
          const res = await fetchRoute(route);
          const cfg = await res.json();
          cfg.ai.provider = "bundled";
          return route.fulfill({ response: res, json: cfg });
        });
      },
    });
    await page.getByText("Qwen VL 4B · 3.2 GB · chosen for 16.0 GB of memory · Apple M2").waitFor();
    const accel = page.getByLabel("Acceleration");
    assert.deepEqual(await accel.locator("option").evaluateAll((os) => os.map((o) => o.value)), ["auto", "metal"]);
    await page.getByText("Downloads 3.2 GB once; then everything runs on this computer.").waitFor();
    await page.getByText("disk full").waitFor();

    // Install; from the next answer on the state is installing.
    answer = { ...answer, state: "installing", install: { running: true, phase: "model", bytes_done: 8e8, bytes_total: 3.2e9 } };
    await page.getByRole("button", { name: "Install" }).click();
    const bar = page.getByRole("progressbar");
    await bar.waitFor();
    assert.equal(await bar.getAttribute("aria-valuenow"), "25");
    await page.getByText("Downloading the model: 800 MB of 3.2 GB").waitFor();
    assert.equal(await page.getByRole("button", { name: "Installing…" }).isDisabled(), true);
    await screenshot(page, "ai-installing-1280");

    await page.clock.pauseAt(new Date("2026-03-11T10:10:00Z"));
    statusHits = 0;
    answer = { ...answer, install: { ...answer.install, bytes_done: 1.6e9 } };
    await page.clock.runFor(5_000);
    await page.waitForFunction(() => document.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow") === "50");
    // The polls of those five seconds may still be on their way.
    await eventually(() => assert.ok(statusHits >= 4, `${statusHits} status loads in 5 s while installing`));
    assert.ok(statusHits <= 6, `${statusHits} status loads in 5 s while installing`);

    const cancelled = page.waitForRequest((r) => r.url().endsWith("/api/ai/install/cancel"));
    await page.getByRole("button", { name: "Cancel" }).click();
    await cancelled;

    // Done: installed, and the poll is back to 3 seconds.
    answer = { ...answer, state: "ready", bundled: { ...bundled, installed: true }, install: { running: false } };
    await page.clock.runFor(1_000);
    await page.getByText("Installed: Qwen VL 4B · b6000 · metal").waitFor();
    statusHits = 0;
    await page.clock.runFor(9_000);
    await page.locator(".card-tools .pill", { hasText: "ready" }).waitFor();
    assert.ok(statusHits >= 2 && statusHits <= 4, `${statusHits} status loads in 9 s when ready`);
    assert.deepEqual(posts, ["/api/ai/install", "/api/ai/install/cancel"]);
    assertNoConsoleErrors(page);
    await page.context().close();
  } finally {
    await tr.close();
  }
});

test("the MCP command wraps between its words only, never inside a path", async () => {
  const tr = new Tracker();
  // A data folder whose path alone is longer than the snippet's line.
  tr.dataDir = join(tr.dir, "a-data-folder-whose-name-is-long-enough-to-be-wider-than-the-snippet-box-by-itself");
  mkdirSync(tr.dataDir, { mode: 0o700 });
  await tr.start();
  try {
    for (const width of [1280, 1440]) {
      const page = await openApp(tr, { hash: "ai", viewport: { width, height: 900 } });
      const command = page.locator(".mcp-card pre").first();
      await command.getByText(tr.dataDir, { exact: false }).waitFor();
      // Each word of the command lies on one line: the box breaks between words or scrolls.
      const broken = await command.evaluate((pre) => {
        const out = [];
        const walk = document.createTreeWalker(pre, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          for (const m of node.textContent.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(node, m.index);
            range.setEnd(node, m.index + m[0].length);
            if (new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1) out.push(m[0]);
          }
        }
        return out;
      });
      assert.deepEqual(broken, [], `${width} px`);
      await command.scrollIntoViewIfNeeded();
      await screenshot(page, `ai-mcp-long-path-${width}`);
      await page.context().close();
    }
  } finally {
    await tr.close();
  }
});

test("the built-in AI of this build cannot be installed: the card says so and offers no install", async () => {
  // The real catalogue, whose checksums are placeholders: nothing to mock.
  const tr = await new Tracker().start();
  const installs = [];
  try {
    const page = await openApp(tr, { hash: "ai" });
    page.on("request", (r) => {
      if (r.url().includes("/api/ai/install")) installs.push(r.url());
    });
    const where = page.getByLabel("Where the AI runs");
    await eventually(async () => assert.equal(await where.inputValue(), "off"));
    await where.selectOption("bundled");
    await page
      .getByText("Not available in this build: its downloads have no published checksums yet, so nothing is downloaded. Choose “own server” or “off” above.")
      .waitFor();
    assert.equal(await page.getByRole("button", { name: "Install", exact: true }).count(), 0);
    await page.mouse.move(0, 0);
    await screenshot(page, "ai-unavailable-1280");
    assert.deepEqual(installs, []);
    assertNoConsoleErrors(page);
    await page.context().close();
  } finally {
    await tr.close();
  }
});

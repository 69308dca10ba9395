import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Tracker, openApp, closeBrowser, assertNoConsoleErrors, screenshot } from "./harness.mjs";

after(closeBrowser);

test("the token URL trades for a cookie and the app renders in the tracker's language", async () => {
  const tr = await new Tracker({ env: { LANG: "de_DE.UTF-8" } }).start();
  try {
    const res = await fetch(`${tr.origin}/?token=${tr.token}`, { redirect: "manual" });
    assert.equal(res.status, 303);
    assert.match(res.headers.get("set-cookie") ?? "", /HttpOnly/i);
    const page = await openApp(tr);
    await page.waitForFunction(() => document.documentElement.lang === "de");
    assert.equal(await page.getByRole("link", { name: "Heute" }).getAttribute("aria-current"), "page");
    assert.equal(await page.locator("html").getAttribute("lang"), "de");
    await screenshot(page, "shell-de");
    assertNoConsoleErrors(page);
  } finally {
    await tr.close();
  }
});

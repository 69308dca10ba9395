import { afterEach, describe, expect, test, vi } from "vitest";
import { fetchToday, prefetch } from "./tracker";

// The tracker's answers by path, counted; a path given as an Error fails.
function stubFetch(answers: Record<string, unknown>) {
  const asked: string[] = [];
  vi.stubGlobal("fetch", async (input: string) => {
    const path = String(input);
    asked.push(path);
    const a = answers[path.replace(/\?.*/, "")];
    if (a instanceof Error) return new Response(JSON.stringify({ error: a.message }), { status: 500 });
    return new Response(JSON.stringify(a ?? {}), { status: 200 });
  });
  return asked;
}
afterEach(() => vi.unstubAllGlobals());

// The test runner's process, which the page's types do not know.
type Listener = (reason: unknown) => void;
const proc = (globalThis as unknown as { process: { on(e: string, f: Listener): void; off(e: string, f: Listener): void } }).process;

describe("the first answers asked for before the first render", () => {
  test("today's day is taken once, and only for the date it was asked for", async () => {
    const asked = stubFetch({ "/api/day": { day: "2026-03-12" } });
    prefetch("2026-03-12");
    expect(asked.filter((p) => p.startsWith("/api/day"))).toEqual(["/api/day?date=2026-03-12"]);
    expect(await fetchToday("2026-03-12")).toEqual({ day: "2026-03-12" });
    expect(asked).toHaveLength(3); // status, config, day: nothing more
    await fetchToday("2026-03-12"); // the next poll asks again
    expect(asked).toHaveLength(4);

    // Midnight passed between the early request and the first load: that answer is not today's.
    prefetch("2026-03-12");
    await fetchToday("2026-03-13");
    expect(asked.slice(-1)).toEqual(["/api/day?date=2026-03-13"]);
  });

  test("an early failure waits for its taker instead of going unhandled", async () => {
    stubFetch({ "/api/day": new Error("disk I/O error") });
    const unhandled = vi.fn();
    proc.on("unhandledRejection", unhandled);
    try {
      prefetch("2026-03-12");
      await new Promise((r) => setTimeout(r, 0));
      await expect(fetchToday("2026-03-12")).rejects.toThrow("disk I/O error");
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      proc.off("unhandledRejection", unhandled);
    }
  });
});

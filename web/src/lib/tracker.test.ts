import { afterEach, describe, expect, test, vi } from "vitest";
import { ApiError, type Config, type Status } from "./api";
import { earlyAnswers, fetchToday, prefetch, STATUS_POLL_MS, takeSeed, TrackerStore } from "./tracker";
import { deferred, settle } from "./testing";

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

describe("the first render starts from the early answers that have arrived", () => {
  test("arrived answers seed it once; nothing already answered is asked for again", async () => {
    const asked = stubFetch({ "/api/status": { observations: 3 }, "/api/config": { server: {} }, "/api/day": { day: "2026-03-12" } });
    prefetch("2026-03-12");
    await earlyAnswers(60_000);
    expect(takeSeed("2026-03-12")).toEqual({ snapshot: { status: { observations: 3 }, config: { server: {} } }, day: { day: "2026-03-12" } });
    expect(asked).toHaveLength(3);
    // Handed out once: the polls that follow ask the tracker.
    expect(takeSeed("2026-03-12")).toEqual({});
    await fetchToday("2026-03-12");
    expect(asked).toHaveLength(4);
  });

  test.each([
    ["a failed configuration: no snapshot, the first poll takes the failure", { "/api/config": new Error("down") }, "2026-03-12", ["day"]],
    ["midnight passed: the day is not today's", {}, "2026-03-13", ["snapshot"]],
  ])("%s", async (_name, answers, today, seeded) => {
    stubFetch({ "/api/status": {}, "/api/config": {}, "/api/day": { day: "2026-03-12" }, ...answers });
    prefetch("2026-03-12");
    await earlyAnswers(60_000);
    expect(Object.keys(takeSeed(today))).toEqual(seeded);
  });

  test("a tracker slow to answer holds the first render only for the cap, and seeds nothing", async () => {
    vi.stubGlobal("fetch", () => new Promise(() => {}));
    prefetch("2026-03-12");
    await earlyAnswers(5);
    expect(takeSeed("2026-03-12")).toEqual({});
  });

  test("the page's own early requests are taken for their date, and only once", async () => {
    const asked = stubFetch({});
    const sent = (date: string) => ({
      date,
      status: Promise.resolve(new Response('{"observations":7}')),
      config: Promise.resolve(new Response("{}")),
      day: Promise.resolve(new Response(`{"day":"${date}"}`)),
    });
    const win: { __qorEarly?: unknown } = { __qorEarly: sent("2026-03-12") };
    vi.stubGlobal("window", win);
    prefetch("2026-03-12");
    await earlyAnswers(60_000);
    expect(asked).toEqual([]);
    expect(takeSeed("2026-03-12").snapshot?.status).toEqual({ observations: 7 });
    // Marked taken, so the warm-up script, should it run late, sends nothing.
    expect(win.__qorEarly).toBeNull();

    // Sent before midnight, taken after: the application asks itself.
    win.__qorEarly = sent("2026-03-11");
    prefetch("2026-03-12");
    expect(asked).toHaveLength(3);
  });
});

const cfg = (interval: number) => ({ connectors: { window: { interval_secs: interval } } }) as unknown as Config;
const status = (observations: number) => ({ observations }) as unknown as Status;

/** A store whose every status, configuration and save answer waits for the test. */
function storeHarness() {
  const configs: ReturnType<typeof deferred<Config>>[] = [];
  const puts: ReturnType<typeof deferred<Config>>[] = [];
  const store = new TrackerStore(
    async () => status(1),
    () => {
      const d = deferred<Config>();
      configs.push(d);
      return d.promise;
    },
    () => {
      const d = deferred<Config>();
      puts.push(d);
      return d.promise;
    },
  );
  return { store, configs, puts };
}

describe("the shared store", () => {
  test("a store seeded with the first answers shows them before any poll", () => {
    const store = new TrackerStore(() => new Promise(() => {}), () => new Promise(() => {}), undefined, { status: status(5), config: cfg(30) });
    expect(store.get()).toEqual({ status: status(5), config: cfg(30), failure: undefined });
  });

  test("a poll overtaken by a newer one never brings its older answer back", async () => {
    const h = storeHarness();
    void h.store.poll();
    void h.store.poll();
    h.configs[1].ok(cfg(30));
    await settle();
    h.configs[0].ok(cfg(60));
    await settle();
    expect(h.store.get().config).toEqual(cfg(30));
  });

  test("a save shows its answer at once, outlives a poll sent before it, and polls again", async () => {
    const h = storeHarness();
    const heard = vi.fn();
    h.store.subscribe(heard);
    void h.store.poll(); // in flight with the old configuration
    const saving = h.store.saveConfig({ connectors: { window: { interval_secs: 30 } } });
    h.puts[0].ok(cfg(30));
    await settle();
    expect(h.store.get().config).toEqual(cfg(30));
    h.configs[0].ok(cfg(60));
    await settle();
    expect(h.store.get().config).toEqual(cfg(30));
    expect(h.configs).toHaveLength(2); // the save's own poll
    h.configs[1].ok(cfg(30));
    expect(await saving).toEqual({ error: undefined, config: cfg(30) });
    expect(heard).toHaveBeenCalled();
  });

  test("a refused save gives the tracker's message and still polls, so forms show what is stored", async () => {
    const h = storeHarness();
    const saving = h.store.saveConfig({ connectors: { window: { interval_secs: 1 } } });
    h.puts[0].fail(new ApiError(400, "connectors.window.interval_secs: at least 15"));
    await settle();
    h.configs[0].ok(cfg(60));
    expect(await saving).toEqual({ error: "connectors.window.interval_secs: at least 15", config: cfg(60) });
  });

  test("the status and the configuration fail apart, each keeping its last answer and saying why", async () => {
    const statuses: ReturnType<typeof deferred<Status>>[] = [];
    const h = storeHarness();
    const store = new TrackerStore(
      () => {
        const d = deferred<Status>();
        statuses.push(d);
        return d.promise;
      },
      () => {
        const d = deferred<Config>();
        h.configs.push(d);
        return d.promise;
      },
    );
    const round = async (s: Status | Error, c: Config | Error) => {
      void store.poll();
      const [sd, cd] = [statuses.at(-1)!, h.configs.at(-1)!];
      if (s instanceof Error) sd.fail(s);
      else sd.ok(s);
      if (c instanceof Error) cd.fail(c);
      else cd.ok(c);
      await settle();
      return store.get();
    };
    expect(await round(status(1), cfg(60))).toEqual({ status: status(1), config: cfg(60), failure: undefined, configFailure: undefined });
    // Only the configuration fails: the status is new and its request did not fail.
    expect(await round(status(2), new ApiError(500, "config.toml is being written"))).toEqual({
      status: status(2),
      config: cfg(60),
      failure: undefined,
      configFailure: { kind: "answer", message: "config.toml is being written" },
    });
    expect(await round(new ApiError(401, "missing or wrong token"), cfg(30))).toMatchObject({
      status: status(2),
      config: cfg(30),
      failure: { kind: "unauthorized" },
      configFailure: undefined,
    });
    expect(await round(new TypeError("Failed to fetch"), new TypeError("Failed to fetch"))).toMatchObject({
      status: status(2),
      config: cfg(30),
      failure: { kind: "unreachable" },
      configFailure: { kind: "unreachable" },
    });
  });

  test("the poll runs as often as the most eager screen asks, never slower than 5 s", () => {
    const { store } = storeHarness();
    expect(store.interval()).toBe(STATUS_POLL_MS);
    const releaseSlow = store.want(30_000);
    expect(store.interval()).toBe(STATUS_POLL_MS);
    const releaseFast = store.want(1_000);
    const releaseMid = store.want(3_000);
    expect(store.interval()).toBe(1_000);
    releaseFast();
    releaseFast(); // a second release changes nothing
    expect(store.interval()).toBe(3_000);
    releaseMid();
    releaseSlow();
    expect(store.interval()).toBe(STATUS_POLL_MS);
  });
});

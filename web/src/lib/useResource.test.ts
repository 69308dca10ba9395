import { describe, expect, test } from "vitest";
import { ApiError } from "./api";
import { ResourceLoader, type ResourceState } from "./useResource";
import { deferred, settle } from "./testing";

function harness() {
  let state: ResourceState<string> = { data: "initial", loading: true, loaded: false };
  const loader = new ResourceLoader<string>(() => "initial", (update) => (state = update(state)));
  return { loader, state: () => state };
}

describe("ResourceLoader: a stale answer never overwrites a newer one", () => {
  test.each([
    ["an older key answers last", "a", "b", "b"],
    ["a poll of the same key overtaken by a reload", "a", "a", "a"],
  ])("%s", async (_name, firstKey, secondKey) => {
    const h = harness();
    const older = deferred<string>();
    const newer = deferred<string>();
    h.loader.load(firstKey, () => older.promise);
    h.loader.load(secondKey, () => newer.promise);
    newer.ok("new");
    await settle();
    older.ok("old");
    await settle();
    expect(h.state()).toEqual({ data: "new", loading: false, loaded: true });
  });

  test("a stale failure neither replaces the data nor shows its error", async () => {
    const h = harness();
    const older = deferred<string>();
    h.loader.load("a", () => older.promise);
    h.loader.load("a", () => Promise.resolve("new"));
    await settle();
    older.fail(new Error("late"));
    await settle();
    expect(h.state()).toEqual({ data: "new", loading: false, loaded: true });
  });

  test("a poll after a seeded first answer keeps that answer shown while it loads", async () => {
    let state: ResourceState<string> = { data: "seeded", loading: false, loaded: true };
    const loader = new ResourceLoader<string>(() => "initial", (update) => (state = update(state)));
    loader.seed("a");
    const d = deferred<string>();
    loader.load("a", () => d.promise);
    expect(state).toEqual({ data: "seeded", loading: true, loaded: true });
    d.ok("polled");
    await settle();
    expect(state).toEqual({ data: "polled", loading: false, loaded: true });
  });

  test("after stop nothing lands", async () => {
    const h = harness();
    const d = deferred<string>();
    h.loader.load("a", () => d.promise);
    h.loader.stop();
    d.ok("late");
    await settle();
    expect(h.state().loaded).toBe(false);
  });
});

describe("ResourceLoader: failures", () => {
  test("a failed reload keeps the last data and says it failed; a new key starts from the initial value", async () => {
    const h = harness();
    h.loader.load("a", () => Promise.resolve("first"));
    await settle();
    h.loader.load("a", () => Promise.reject(new Error("down")));
    await settle();
    expect(h.state()).toEqual({ data: "first", loading: false, loaded: true, error: "down", unauthorized: false, unreachable: false });

    h.loader.load("b", () => Promise.reject(new ApiError(401, "unauthorized")));
    await settle();
    // Nothing was ever loaded for "b": the screens show the failure, not an empty day.
    expect(h.state()).toMatchObject({ data: "initial", loaded: false, unauthorized: true });
  });
});

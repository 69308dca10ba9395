import { afterEach, describe, expect, test, vi } from "vitest";
import i18n from "../i18n";
import { ApiError, NetworkError, apiRequest, downloadFile, errorMessage, loadFailureText, resetHostSaveProbe } from "./api";

function answer(status: number, body: string, statusText = "") {
  return vi.fn(async () => new Response(body === "" ? null : body, { status, statusText }));
}

afterEach(() => vi.unstubAllGlobals());

describe("apiRequest", () => {
  test.each([
    [500, '{"error":"database is locked"}', "Internal Server Error", "database is locked"],
    [502, "", "Bad Gateway", "Bad Gateway"],
    [502, "", "", "HTTP 502"],
    [404, "not json", "Not Found", "Not Found"],
  ])("status %i with body %j fails with %j", async (status, body, statusText, message) => {
    vi.stubGlobal("fetch", answer(status, body, statusText));
    const err = (await apiRequest("GET", "/api/x").catch((e: unknown) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.name).toBe("ApiError");
    expect(err.status).toBe(status);
    expect(err.message).toBe(message);
  });

  test("no answer at all fails with the shared not-connected text, not the browser's own", async () => {
    await i18n.changeLanguage("en");
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    const err = await apiRequest("GET", "/api/x").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(NetworkError);
    expect(errorMessage(err)).toBe("The tracker is not responding");
  });

  test.each([
    ["an answer with an error", { error: "database is locked" }, "The tracker did not respond: database is locked"],
    ["a refused token", { error: "x", unauthorized: true }, "The access token is missing or wrong: open the page again from the link qor prints"],
    ["no answer", { error: "The tracker is not responding", unreachable: true }, "The tracker is not responding"],
    ["no failure", {}, undefined],
  ])("a failed load's text: %s", async (_name, r, want) => {
    await i18n.changeLanguage("en");
    const t = (k: string, p?: Record<string, unknown>) => String(i18n.t(k, p ?? {}));
    expect(loadFailureText(t, "reports.error.coreNotResponded", r)).toBe(want);
  });

  test("a 2xx with an empty body resolves to nothing", async () => {
    vi.stubGlobal("fetch", answer(204, ""));
    await expect(apiRequest("POST", "/api/x")).resolves.toBeUndefined();
  });

  test("a body goes as JSON with its content type; no body sends neither", async () => {
    const f = answer(200, "{}");
    vi.stubGlobal("fetch", f);
    await apiRequest("PUT", "/api/config", { a: 1 });
    await apiRequest("GET", "/api/status");
    const calls = f.mock.calls as unknown as [string, RequestInit][];
    expect(calls[0][1].body).toBe('{"a":1}');
    expect(calls[0][1].headers).toEqual({ "Content-Type": "application/json" });
    expect(calls[1][1].body).toBeUndefined();
    expect(calls[1][1].headers).toBeUndefined();
  });
});

describe("downloadFile", () => {
  // Enough of a document for the download link.
  const link = { click: vi.fn(), remove: vi.fn(), style: {} as Record<string, string>, href: "", download: "" };
  const stubPage = () => {
    vi.stubGlobal("document", { createElement: () => link, body: { appendChild: () => {} } });
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:x", revokeObjectURL: () => {} }));
  };

  test("a page without the desktop host asks it once, then downloads directly", async () => {
    resetHostSaveProbe();
    stubPage();
    const f = vi.fn(async (input: string) =>
      input === "/__app/save" ? new Response("", { status: 404 }) : new Response("a,b\n", { status: 200 }),
    );
    vi.stubGlobal("fetch", f);
    await downloadFile("/api/report/export?x=1", "a.csv");
    await downloadFile("/api/report/export?x=2", "b.csv");
    const asked = (f.mock.calls as unknown as [string][]).map((c) => c[0]);
    expect(asked).toEqual(["/__app/save", "/api/report/export?x=1", "/api/report/export?x=2"]);
  });

  test("with the desktop host every download goes through it", async () => {
    resetHostSaveProbe();
    stubPage();
    const f = vi.fn(async () => new Response("", { status: 200, headers: { "X-Qor-App-Save": "1" } }));
    vi.stubGlobal("fetch", f);
    await downloadFile("/a", "a.csv");
    await downloadFile("/b", "b.csv");
    expect((f.mock.calls as unknown as [string][]).map((c) => c[0])).toEqual(["/__app/save", "/__app/save"]);
  });
});

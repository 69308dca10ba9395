// qor mcp driven by the MCP SDK's own client over its stdio transport: the
// handshake, the tool list, every read tool with the SDK checking each
// structured result against the tool's output schema, argument refusals, and
// the start without a database. QOR_BINARY names the qor to run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const qor = process.env.QOR_BINARY;
assert.ok(qor, "QOR_BINARY must name the qor binary");

let dir;
const env = () => ({
  PATH: process.env.PATH ?? "/usr/bin:/bin",
  HOME: dir,
  QOR_KEYCHAIN: "off",
  QOR_CONFIG_DIR: join(dir, "config"),
  QOR_DATA_DIR: join(dir, "data"),
  DBUS_SESSION_BUS_ADDRESS: "unix:path=" + join(dir, "no-bus"),
  LANGUAGE: "en",
  LANG: "C.UTF-8",
});

function emit(...args) {
  const r = spawnSync(qor, ["emit", ...args], { env: env(), encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
}

before(() => {
  dir = mkdtempSync(join(tmpdir(), "qor-mcp-sdk-"));
});
after(() => rmSync(dir, { recursive: true, force: true }));

test("without a database it ends at once with nothing on stdout", () => {
  const r = spawnSync(qor, ["mcp"], {
    env: env(),
    encoding: "utf8",
    input: '{"jsonrpc":"2.0","id":1,"method":"ping"}\n',
  });
  assert.equal(r.status, 1);
  assert.equal(r.stdout, "");
  assert.match(r.stderr, /^qor: no database yet: /);
  assert.equal(existsSync(join(dir, "data", "qor.db")), false);
});

test("the SDK client sees the tools and every read tool answers to its schema", async () => {
  emit("--source", "window", "--kind", "focus", "--app", "Editor", "--title", "PROJ-12 main.cpp",
       "--ts", "2026-10-01T09:00:00Z");
  emit("--source", "git", "--kind", "commit", "--title", "PROJ-12 fix the build", "--ts", "2026-10-01T09:20:00Z");
  emit("--source", "window", "--kind", "focus", "--app", "Browser", "--title", "news", "--ts",
       "2026-10-01T09:30:00Z");

  const transport = new StdioClientTransport({ command: qor, args: ["mcp"], env: env(), stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (b) => (stderr += b));
  const client = new Client({ name: "qor-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  try {
    assert.equal(client.getServerVersion()?.name, "qor");
    assert.deepEqual(await client.ping(), {});

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    assert.equal(tools.length, 23);
    assert.deepEqual(names.slice(0, 11), [
      "ping", "list_sources", "get_recent_observations", "timeline", "summarize_day", "time_by",
      "standup", "billing", "search", "get_context_at", "query",
    ]);
    assert.equal(names[11], "get_settings");
    assert.equal(names[22], "export_to_clickhouse");
    const reading = new Set(["get_settings", "list_connectors", "get_recording_status", "get_ai_status"]);
    tools.forEach((t, i) => {
      const readOnly = i < 11 || reading.has(t.name);
      assert.equal(t.annotations?.readOnlyHint ?? false, readOnly, t.name);
      assert.equal(t.outputSchema !== undefined, i < 11, t.name);
    });

    // The SDK validates structuredContent against each tool's outputSchema
    // (known from listTools) and throws when it does not fit.
    const reads = [
      ["ping", {}],
      ["list_sources", {}],
      ["get_recent_observations", { limit: 2 }],
      ["timeline", { date: "2026-10-01" }],
      ["summarize_day", { date: "2026-10-01" }],
      ["time_by", { from: "2026-10-01", group_by: "app" }],
      ["standup", { date: "2026-10-02" }],
      ["billing", { from: "2026-10-01" }],
      ["search", { text: "PROJ-12" }],
      ["get_context_at", { at: "2026-10-01T09:20:00Z" }],
      ["query", { sql: "SELECT source, count(*) AS n FROM observations GROUP BY source" }],
    ];
    for (const [name, args] of reads) {
      const r = await client.callTool({ name, arguments: args });
      assert.notEqual(r.isError, true, `${name}: ${JSON.stringify(r.content)}`);
      assert.equal(typeof r.structuredContent, "object", name);
      assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent, name);
    }
    const ping = await client.callTool({ name: "ping", arguments: {} });
    assert.equal(ping.structuredContent.observations, 3);

    // Arguments off the schema are tool errors, refused before any database work.
    const refusals = [
      [{ limit: "5" }, 'invalid arguments: "limit": want integer, got string'],
      [{ bogus: 1 }, 'invalid arguments: unknown key "bogus"'],
    ];
    for (const [args, want] of refusals) {
      const r = await client.callTool({ name: "get_recent_observations", arguments: args });
      assert.equal(r.isError, true);
      assert.equal(r.content[0].text, want);
    }
  } finally {
    await client.close();
  }
  assert.equal(stderr, "");
});

import { expect, test } from "vitest";
import { refusalText } from "./refusal";

// The catalogue's parameters as the text, so the field each line was given shows.
const t = (key: string, p?: Record<string, unknown>) =>
  p ? `${key}(${Object.keys(p).sort().map((k) => `${k}=${p[k]}`).join(",")})` : key;
const named = (field: string, line: string) => `common.error.refusedField(error=${line},field=${field})`;

test.each([
  ['ai.external.base_url = "ftp://127.0.0.1/v1" is not a valid http(s) URL', "diagnostics.ai.baseUrlLabel"],
  ["connectors.window.interval_secs = 3: must be at least 5 when enabled (0 means the connector's default)", "settings.snapshotInterval.label"],
  ['sinks.clickhouse.url points to "10.1.2.3", which is not this machine: set sinks.clickhouse.allow_remote = true', "settings.clickhouse.card.title → sources.service.urlLabel"],
  ["sinks.clickhouse.interval_secs = 5: want 10 to 86400 (0 means 60)", "settings.clickhouse.card.title"],
  ['connectors.jira.options: json: unknown field "org"', "nav.sources → Jira"],
  ["connectors.my.tool.interval_secs = 2: must be at least 5 when enabled", "nav.sources → my.tool"],
])("%s names its field", (line, field) => expect(refusalText(t, line)).toBe(named(field, line)));

test("each line gets its own field, and what no field shows stays as it came", () => {
  const lines = [
    "ai.external.model is required when provider = \"external\"",
    "server.addr = \"0.0.0.0:1\": only loopback addresses are allowed",
    "invalid JSON body: json: unknown field \"nope\"",
    "config.toml was changed while it was read: try again",
  ];
  expect(refusalText(t, lines.join("\n"))).toBe([named("diagnostics.ai.modelLabel", lines[0]), ...lines.slice(1)].join("\n"));
  expect(refusalText(t, undefined)).toBeUndefined();
});

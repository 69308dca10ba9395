// Debian 12's own node must run every package that the UI and the MCP SDK's test install: npm only
// warns about a package whose engines leave that node out, and the build then fails deep inside
// it. Machines that carry a newer node hide this, so the lock files are read here instead.
import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";

/** Debian 12's nodejs. */
const DEBIAN_NODE = "18.20.4";
const FOLDERS = ["web", "core/cmd/qor/mcp_sdk"];
const root = new URL("../../", import.meta.url);
const readJson = (path) => JSON.parse(readFileSync(new URL(path, root), "utf8"));

// The part of npm's range syntax that engines fields use: alternatives (||), comparators with
// partial and x versions, ^, ~ and hyphen ranges. Anything else throws rather than passing.
function version(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?$/.exec(text);
  if (!m) throw new Error(`cannot read version "${text}"`);
  return m.slice(1).map((p) => (p === undefined || /[xX*]/.test(p) ? undefined : Number(p)));
}

const compare = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];

// The [low, high) versions one comparator admits; high is null where none.
function bounds(op, text) {
  const [major, minor, patch] = version(text);
  const low = [major ?? 0, minor ?? 0, patch ?? 0];
  const next = major === undefined ? null : minor === undefined ? [major + 1, 0, 0] : patch === undefined ? [major, minor + 1, 0] : null;
  const exact = next ?? [low[0], low[1], low[2] + 1];
  switch (op) {
    case ">=":
      return [low, null];
    case ">":
      return [exact, null];
    case "<":
      return [[0, 0, 0], low];
    case "<=":
      return [[0, 0, 0], exact];
    case "":
    case "=":
      return [low, major === undefined ? null : exact];
    case "~":
      return [low, major === undefined ? null : minor === undefined ? [major + 1, 0, 0] : [major, minor + 1, 0]];
    case "^": {
      if (major === undefined) return [low, null];
      if (major > 0 || minor === undefined) return [low, [major + 1, 0, 0]];
      if (minor > 0 || patch === undefined) return [low, [0, minor + 1, 0]];
      return [low, [0, 0, patch + 1]];
    }
  }
  throw new Error(`cannot read comparator "${op}${text}"`);
}

function satisfies(text, range) {
  // A version given in part (the floor ">=18.19") stands for its lowest release.
  const v = version(text).map((p) => p ?? 0);
  return range.split("||").some((alternative) => {
    const spaced = alternative.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1");
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(spaced);
    const comparators = hyphen ? [`>=${hyphen[1]}`, `<=${hyphen[2]}`] : spaced.split(/\s+/).filter(Boolean);
    return comparators.every((c) => {
      const [, op, rest] = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(c);
      const [low, high] = bounds(op ?? "", rest);
      return compare(v, low) >= 0 && (high === null || compare(v, high) < 0);
    });
  });
}

describe("engines ranges are read as npm reads them", () => {
  test.each([
    ["^20.19.0 || >=22.12.0", "18.20.4", false],
    ["^20.19.0 || >=22.12.0", "20.19.0", true],
    [">=20", "18.20.4", false],
    [">= 14.16", "18.19.0", true],
    ["^18.0.0 || ^20.0.0 || >=22.0.0", "18.19.0", true],
    ["^10 || ^12 || ^13.7 || ^14 || >=15.0.1", "13.6.9", false],
    ["^0.10", "0.11.0", false],
    ["~18.19", "18.20.0", false],
    ["<18.19", "18.19.0", false],
    [">18.19", "18.19.9", false],
    ["<=18.19", "18.19.9", true],
    ["1.2 - 2", "2.9.9", true],
    ["1.2 - 2", "3.0.0", false],
    ["18.x", "18.20.4", true],
    ["*", "0.1.0", true],
  ])("%s admits %s: %s", (range, node, want) => expect(satisfies(node, range)).toBe(want));

  test("a range it cannot read fails the check instead of passing it", () => {
    expect(() => satisfies("18.20.4", "node >= 0.4")).toThrow(/cannot read/);
    expect(() => satisfies("18.20.4", ">=20.0.0-rc.1")).toThrow(/cannot read/);
  });
});

describe.each(FOLDERS)("%s", (folder) => {
  const need = readJson(`${folder}/package.json`).engines?.node;
  const floor = String(need).replace(/^>=/, "");

  test("asks for a node that Debian 12 ships, in the form the Makefile's check reads", () => {
    expect(need).toMatch(/^>=\d+(\.\d+){0,2}$/);
    expect(satisfies(DEBIAN_NODE, need)).toBe(true);
  });

  test("installs nothing that the lowest node it asks for, or Debian's, cannot run", () => {
    const refused = Object.entries(readJson(`${folder}/package-lock.json`).packages).flatMap(([path, entry]) => {
      const range = entry.engines?.node;
      if (range === undefined) return [];
      const fits = [floor, DEBIAN_NODE].every((node) => satisfies(node, range));
      return fits ? [] : [`${path.replace(/^.*node_modules\//, "")}@${entry.version} wants node ${range}`];
    });
    expect(refused).toEqual([]);
  });
});

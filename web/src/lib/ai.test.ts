import { describe, expect, test } from "vitest";
import i18n from "../i18n";
import {
  accelerationChoices,
  aiStatePill,
  canSaveExternal,
  claudeCodeCommand,
  externalPayload,
  gpuText,
  latencySecs,
  linkCommand,
  mcpConfigFile,
  mcpSnippet,
  shellQuote,
  type ExternalForm,
  type McpInfo,
} from "./ai";

describe("shellQuote", () => {
  test.each([
    // Plain words stay as they are on every system.
    ["qor", "linux", "qor"],
    ["/usr/local/bin/qor", "darwin", "/usr/local/bin/qor"],
    ["QOR_DATA_DIR=/tmp/a-b_c.d", "linux", "QOR_DATA_DIR=/tmp/a-b_c.d"],
    ["user@host:8080,x+y%z", "darwin", "user@host:8080,x+y%z"],
    ["C:\\Program Files\\qor.exe", "windows", '"C:\\Program Files\\qor.exe"'],
    ["C:\\qor\\qor.exe", "windows", "C:\\qor\\qor.exe"],
    // A space, a quote or a shell character needs quoting.
    ["/Users/me/My Apps/qor", "darwin", "'/Users/me/My Apps/qor'"],
    ["QOR_DATA_DIR=/Users/me/my data", "darwin", "'QOR_DATA_DIR=/Users/me/my data'"],
    ["QOR_DATA_DIR=C:\\my data", "windows", '"QOR_DATA_DIR=C:\\my data"'],
    ["it's", "linux", "'it'\\''s'"],
    ['say "hi"', "windows", '"say ""hi"""'],
    ["$HOME", "linux", "'$HOME'"],
    ["a;rm -rf ~", "linux", "'a;rm -rf ~'"],
    ["`id`", "darwin", "'`id`'"],
    // A backslash is an escape to a POSIX shell, so it is quoted there.
    ["a\\b", "linux", "'a\\b'"],
    // An empty word stays a word.
    ["", "linux", "''"],
    ["", "windows", '""'],
  ])("%j on %s → %s", (value, os, want) => expect(shellQuote(value, os)).toBe(want));
});

const info = (over: Partial<McpInfo> = {}): McpInfo => ({
  command: "/usr/local/bin/qor",
  args: ["mcp"],
  found: true,
  in_path: true,
  os: "linux",
  ...over,
});

describe("claudeCodeCommand", () => {
  test.each([
    [info(), "claude mcp add qor -s user -- /usr/local/bin/qor mcp"],
    [
      info({ os: "darwin", command: "/Applications/My Tracker.app/Contents/MacOS/qor", env: { QOR_DATA_DIR: "/Users/me/my data", QOR_CONFIG_DIR: "/Users/me/cfg" } }),
      "claude mcp add qor -s user -e 'QOR_DATA_DIR=/Users/me/my data' -e QOR_CONFIG_DIR=/Users/me/cfg -- '/Applications/My Tracker.app/Contents/MacOS/qor' mcp",
    ],
    [
      info({ os: "windows", command: "C:\\qor\\qor.exe", env: { QOR_DATA_DIR: "C:\\Users\\me\\my data" } }),
      'claude mcp add qor -s user -e "QOR_DATA_DIR=C:\\Users\\me\\my data" -- C:\\qor\\qor.exe mcp',
    ],
    [info({ env: {} }), "claude mcp add qor -s user -- /usr/local/bin/qor mcp"],
  ])("%#", (i, want) => expect(claudeCodeCommand(i)).toBe(want));
});

describe("mcpSnippet", () => {
  test("has env only when the tracker gave entries, two-space indent", () => {
    expect(mcpSnippet(info({ env: {} }))).toBe(
      ["{", '  "mcpServers": {', '    "qor": {', '      "command": "/usr/local/bin/qor",', '      "args": [', '        "mcp"', "      ]", "    }", "  }", "}"].join("\n"),
    );
    expect(JSON.parse(mcpSnippet(info()))).toEqual({ mcpServers: { qor: { command: "/usr/local/bin/qor", args: ["mcp"] } } });
    // A value that needs quoting in a shell is plain JSON here, backslashes escaped by JSON alone.
    const env = { QOR_DATA_DIR: "C:\\my data", QOR_CONFIG_DIR: 'it\'s "x"' };
    expect(JSON.parse(mcpSnippet(info({ os: "windows", env })))).toEqual({
      mcpServers: { qor: { command: "/usr/local/bin/qor", args: ["mcp"], env } },
    });
  });

  test.each([
    ["claude-desktop", "darwin", "~/Library/Application Support/Claude/claude_desktop_config.json"],
    ["claude-desktop", "windows", "%APPDATA%\\Claude\\claude_desktop_config.json"],
    ["claude-desktop", "linux", undefined],
    ["cursor", "windows", "%USERPROFILE%\\.cursor\\mcp.json"],
    ["cursor", "linux", "~/.cursor/mcp.json"],
    ["cursor", "darwin", "~/.cursor/mcp.json"],
  ] as const)("%s on %s keeps its servers in %s", (client, os, want) => expect(mcpConfigFile(client, os)).toBe(want));

  test.each([
    [info({ os: "darwin", in_path: false, command: "/Applications/Q.app/qor" }), "sudo ln -s /Applications/Q.app/qor /usr/local/bin/qor"],
    [info({ os: "darwin", in_path: false, command: "/Apps/My Q/qor" }), "sudo ln -s '/Apps/My Q/qor' /usr/local/bin/qor"],
    [info({ os: "darwin", in_path: true }), undefined],
    [info({ os: "darwin", in_path: false, found: false }), undefined],
    [info({ os: "linux", in_path: false }), undefined],
  ])("link command %#", (i, want) => expect(linkCommand(i)).toBe(want));
});

describe("acceleration and hardware", () => {
  const values = (os: string, configured: string) => accelerationChoices(os, configured).map((c) => c.value);
  test.each([
    ["darwin", "auto", ["auto", "metal"]],
    ["darwin", "cuda", ["auto", "metal", "cuda"]],
    ["linux", "auto", ["auto", "cuda", "rocm", "vulkan", "cpu"]],
    ["linux", "metal", ["auto", "metal", "cuda", "rocm", "vulkan", "cpu"]],
    ["windows", "cpu", ["auto", "cuda", "rocm", "vulkan", "cpu"]],
  ])("on %s with %s configured: %j", (os, configured, want) => expect(values(os, configured)).toEqual(want));

  test("graphics cards other than Intel, with memory when known", () => {
    const bytes = (n: number) => `${n / 1e9} GB`;
    const hw = (gpus: { vendor: string; name: string; vram_bytes: number }[]) => ({ os: "linux", arch: "x86_64", ram_bytes: 0, gpus });
    expect(gpuText(hw([{ vendor: "intel", name: "UHD 630", vram_bytes: 0 }]), bytes)).toBe("");
    expect(
      gpuText(
        hw([
          { vendor: "nvidia", name: "", vram_bytes: 8e9 },
          { vendor: "intel", name: "UHD", vram_bytes: 0 },
          { vendor: "amd", name: "", vram_bytes: 0 },
          { vendor: "amd", name: "RX 7600", vram_bytes: 16e9 },
        ]),
        bytes,
      ),
    ).toBe("NVIDIA, 8 GB; AMD; RX 7600, 16 GB");
    expect(gpuText(undefined, bytes)).toBe("");
  });

  test.each([
    ["ready", "ok"],
    ["stopped", "ok"],
    ["error", "danger"],
    ["installing", "warn"],
    ["toString", undefined],
    ["weird", undefined],
  ])("state %s has pill %s", (state, kind) => expect(aiStatePill(state)?.kind).toBe(kind));
});

describe("the external server form", () => {
  const stored = (over: Record<string, unknown> = {}, provider = "external") => ({
    ai: { provider, external: { base_url: "http://127.0.0.1:8080/v1", model: "m", allow_remote: false, ...over } },
  });
  const form = (over: Partial<ExternalForm> = {}): ExternalForm => ({
    baseUrl: "http://127.0.0.1:8080/v1",
    model: "m",
    allowRemote: false,
    apiKey: "",
    ...over,
  });

  test.each([
    ["nothing changed", form(), stored(), false],
    ["configuration not loaded", form({ model: "n" }), undefined, false],
    ["address changed", form({ baseUrl: "http://10.0.0.2/v1" }), stored(), true],
    ["model changed", form({ model: "n" }), stored(), true],
    ["remote flag changed", form({ allowRemote: true }), stored(), true],
    ["a key typed", form({ apiKey: " sk-1 " }), stored(), true],
    ["only spaces typed as key", form({ apiKey: "  " }), stored(), false],
    ["stored provider is another", form(), stored({}, "off"), true],
    ["address empty", form({ baseUrl: "" }), stored({}, "off"), false],
    ["model only spaces", form({ model: "  " }), stored({}, "off"), false],
  ])("%s", (_name, f, cfg, want) => expect(canSaveExternal(f, cfg)).toBe(want));

  test("Save sends the key only when one was typed, trimmed", () => {
    expect(externalPayload(form())).toEqual({
      ai: { provider: "external", external: { base_url: "http://127.0.0.1:8080/v1", model: "m", allow_remote: false } },
    });
    expect(externalPayload(form({ apiKey: "  sk-1\n", allowRemote: true })).ai?.external).toEqual({
      base_url: "http://127.0.0.1:8080/v1",
      model: "m",
      allow_remote: true,
      api_key: "sk-1",
    });
  });
});

describe("latencySecs", () => {
  // One decimal, and a fast answer never reads "0.0"; in the language's number format.
  test.each([
    [1500, "en", "1.5"],
    [100, "en", "0.1"],
    [30, "en", "0.03"],
    [4, "en", "0.004"],
    [0, "en", "0.001"],
    [30, "de", "0,03"],
    [12345, "ru", "12,3"],
  ])("%i ms in %s: %s s", async (ms, lang, want) => {
    try {
      await i18n.changeLanguage(lang);
      expect(latencySecs(ms)).toBe(want);
    } finally {
      await i18n.changeLanguage("en");
    }
  });
});

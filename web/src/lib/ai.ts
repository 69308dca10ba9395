// Pure helpers of the AI screen: the state pill, install phases, acceleration choices, the
// external server form, and the MCP setup snippets with their shell quoting.
import type { Hardware, PartialConfig } from "./api";
import { formatFixed } from "./format";

// ---- AI state

export type AIPill = { kind: "ok" | "warn" | "danger"; key: string };

const PILLS: Record<string, AIPill> = {
  off: { kind: "warn", key: "ai.status.off" },
  not_installed: { kind: "warn", key: "ai.status.notInstalled" },
  installing: { kind: "warn", key: "ai.status.installing" },
  starting: { kind: "warn", key: "ai.status.starting" },
  stopped: { kind: "ok", key: "app.recState.ready" },
  ready: { kind: "ok", key: "app.recState.ready" },
  error: { kind: "danger", key: "common.error" },
};

/** The pill of an AI state; none for a state the UI does not know. */
export function aiStatePill(state: string | undefined): AIPill | undefined {
  return state !== undefined && Object.hasOwn(PILLS, state) ? PILLS[state] : undefined;
}

export function installPhaseKey(phase: string | undefined): string {
  switch (phase) {
    case "engine":
      return "ai.install.phaseEngine";
    case "model":
    case "mmproj":
      return "ai.install.phaseModel";
    case "extract":
      return "ai.install.phaseExtract";
    case "verify":
      return "ai.install.phaseVerify";
    default:
      return "ai.install.phaseDefault";
  }
}

/** The status poll: every second while installing, else every 3 seconds. */
export function aiPollMs(state: string | undefined): number {
  return state === "installing" ? 1_000 : 3_000;
}

// ---- Acceleration

export type Choice = { value: string; key?: string; label?: string };

const ENGINES: (Choice & { systems: string[] })[] = [
  { value: "auto", key: "ai.engine.auto", systems: ["darwin", "linux", "windows"] },
  { value: "metal", label: "Metal (Apple)", systems: ["darwin"] },
  { value: "cuda", key: "ai.engine.cuda", systems: ["linux", "windows"] },
  { value: "rocm", label: "ROCm (AMD)", systems: ["linux", "windows"] },
  { value: "vulkan", key: "ai.engine.vulkan", systems: ["linux", "windows"] },
  { value: "cpu", key: "ai.engine.cpu", systems: ["linux", "windows"] },
];

/** The engines offered on this machine's system, plus the configured one wherever it is. */
export function accelerationChoices(os: string | undefined, configured: string): Choice[] {
  return ENGINES.filter((e) => e.systems.includes(os ?? "") || e.value === configured).map(({ value, key, label }) =>
    key ? { value, key } : { value, label },
  );
}

/** The graphics cards other than Intel ones: "name, memory" joined by "; "; empty when none. */
export function gpuText(hw: Hardware | undefined, bytes: (n: number) => string): string {
  return (hw?.gpus ?? [])
    .filter((g) => g.vendor !== "intel")
    .map((g) => {
      const name = g.name || (g.vendor === "nvidia" ? "NVIDIA" : "AMD");
      return g.vram_bytes > 0 ? `${name}, ${bytes(g.vram_bytes)}` : name;
    })
    .join("; ");
}

/** The OCR engine's display name: a catalogue key, or the text itself. */
export function ocrEngineName(engine: string): { key?: string; text?: string } {
  switch (engine) {
    case "tesseract":
      return { text: "Tesseract" };
    case "windows":
      return { key: "ai.ocr.engineWindows" };
    case "vision":
      return { key: "ai.ocr.engineVision" };
    case "system":
      return { key: "ai.ocr.engine.systemName" };
    default:
      return { text: engine };
  }
}

/**
 * Test latency in seconds in the language's number format: one decimal, and below a tenth of a
 * second as many as its first digit needs (0.03, 0.004), so a fast answer never reads "0.0".
 */
export function latencySecs(ms: number): string {
  const secs = Math.max(ms, 1) / 1000;
  const digits = secs >= 0.1 ? 1 : Math.min(3, -Math.floor(Math.log10(secs)));
  return formatFixed(secs, digits);
}

// ---- The external server form

export interface ExternalForm {
  baseUrl: string;
  model: string;
  allowRemote: boolean;
  apiKey: string; // typed, not stored; empty keeps the stored key
}

export function externalFormOf(config: PartialConfig | undefined): ExternalForm {
  const ext = config?.ai?.external ?? {};
  return {
    baseUrl: typeof ext.base_url === "string" ? ext.base_url : "",
    model: typeof ext.model === "string" ? ext.model : "",
    allowRemote: ext.allow_remote === true,
    apiKey: "",
  };
}

/** Save is offered once the configuration is loaded, both fields are filled and something differs. */
export function canSaveExternal(form: ExternalForm, config: PartialConfig | undefined): boolean {
  if (!config) return false;
  if (form.baseUrl.trim() === "" || form.model.trim() === "") return false;
  const stored = externalFormOf(config);
  return (
    form.baseUrl !== stored.baseUrl ||
    form.model !== stored.model ||
    form.allowRemote !== stored.allowRemote ||
    form.apiKey.trim() !== "" ||
    config.ai?.provider !== "external"
  );
}

/** The partial configuration Save sends; the key only when one was typed, so a stored one stays. */
export function externalPayload(form: ExternalForm): PartialConfig {
  const external: NonNullable<NonNullable<PartialConfig["ai"]>["external"]> = { base_url: form.baseUrl.trim(), model: form.model.trim(), allow_remote: form.allowRemote };
  const key = form.apiKey.trim();
  if (key !== "") external.api_key = key;
  return { ai: { provider: "external", external } };
}

// ---- MCP setup

export interface McpInfo {
  command: string;
  args: string[];
  found: boolean;
  in_path: boolean;
  os: string;
  env?: Record<string, string> | null;
}

export type McpClient = "claude-code" | "claude-desktop" | "cursor" | "other";

/**
 * Quotes one word for the user's shell. A backslash is plain only on Windows: a POSIX shell
 * would take it as an escape and change the word. An empty word is quoted so it stays a word.
 */
export function shellQuote(value: string, os: string): string {
  const windows = os === "windows";
  const plain = windows ? /^[A-Za-z0-9_@%+=:,./\\-]+$/ : /^[A-Za-z0-9_@%+=:,./-]+$/;
  if (plain.test(value)) return value;
  if (windows) return `"${value.replaceAll('"', '""')}"`;
  return `'${value.replaceAll("'", "'\\''")}'`;
}

function envEntries(info: McpInfo): [string, string][] {
  return Object.entries(info.env ?? {});
}

/** `claude mcp add` for the user's scope, with the environment and the command line. */
export function claudeCodeCommand(info: McpInfo): string {
  const words = ["claude", "mcp", "add", "qor", "-s", "user"];
  for (const [name, value] of envEntries(info)) words.push("-e", shellQuote(`${name}=${value}`, info.os));
  words.push("--", shellQuote(info.command, info.os), ...info.args.map((a) => shellQuote(a, info.os)));
  return words.join(" ");
}

/** The `mcpServers` entry most clients read, indented by two spaces. */
export function mcpSnippet(info: McpInfo): string {
  const qor: Record<string, unknown> = { command: info.command, args: info.args };
  const env = envEntries(info);
  if (env.length > 0) qor.env = Object.fromEntries(env);
  return JSON.stringify({ mcpServers: { qor } }, null, 2);
}

/** Where the client keeps its MCP servers on this system; none when unknown. */
export function mcpConfigFile(client: McpClient, os: string): string | undefined {
  if (client === "claude-desktop") {
    if (os === "darwin") return "~/Library/Application Support/Claude/claude_desktop_config.json";
    if (os === "windows") return "%APPDATA%\\Claude\\claude_desktop_config.json";
    return undefined;
  }
  if (client === "cursor") return os === "windows" ? "%USERPROFILE%\\.cursor\\mcp.json" : "~/.cursor/mcp.json";
  return undefined;
}

/** On a Mac, a link that puts a found qor outside the PATH onto it. */
export function linkCommand(info: McpInfo): string | undefined {
  if (!info.found || info.in_path || info.os !== "darwin") return undefined;
  return `sudo ln -s ${shellQuote(info.command, info.os)} /usr/local/bin/qor`;
}

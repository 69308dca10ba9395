// What the UI says when the tracker, or the AI on its behalf, reached no server in time: the kind
// and the host come typed from the tracker (its raw text stays for Diagnostics), the words and
// where to look are the UI's, in the current language.
import type { AIStatus, Unreached } from "./api";
import { capitalize } from "./format";

type T = (key: string, p?: Record<string, unknown>) => string;

const KEYS: Record<string, string> = {
  cannot_resolve: "common.unreached.cannotResolve",
  cannot_connect: "common.unreached.cannotConnect",
  no_connection: "common.unreached.noConnection",
  timeout: "common.unreached.timeout",
};

/**
 * What failed and where to look (`where`: the screen and the setting that holds the address); none
 * without a reason this UI knows, where the tracker's own text stands.
 */
export function unreachedText(t: T, reason: Unreached | undefined, where: string): string | undefined {
  const key = reason ? KEYS[reason.kind] : undefined;
  return key && reason?.host ? t(key, { host: reason.host, where }) : undefined;
}

/** Where a connector's address is set: its card on the Sources screen. */
export const sourcesPlace = (t: T, name: string) => `${t("nav.sources")} \u2192 ${name}`;

/** The own AI server that was not reached, as a sentence of its own; none for other failures. */
export function aiUnreachedText(t: T, reason: Unreached | undefined): string | undefined {
  const text = unreachedText(t, reason, `${t("nav.ai")} \u2192 ${t("diagnostics.ai.baseUrlLabel")}`);
  return text && capitalize(text);
}

/** The AI status's message as a user reads it: what failed and where to look, else the tracker's text. */
export function aiMessage(t: T, ai: Pick<AIStatus, "message" | "reason"> | undefined): string | undefined {
  return aiUnreachedText(t, ai?.reason) ?? ai?.message;
}

// Display names and descriptions of the sources, as the diagnostics list shows them.
import type { SourceInfo } from "./api";

type T = (key: string, params?: Record<string, unknown>) => string;

const NAME_KEYS: Record<string, string> = {
  window: "sourceInfo.window.name",
  git: "sourceInfo.git.name",
  browser: "sources.browser.sectionTitle",
};
const BRAND_NAMES: Record<string, string> = {
  activitywatch: "ActivityWatch",
  mattermost: "Mattermost",
  github: "GitHub",
  gitlab: "GitLab",
  jira: "Jira",
  youtrack: "YouTrack",
  claudecode: "Claude Code",
};
// Written out so the catalogue checker sees every key.
const DESCRIPTION_KEYS: Record<string, string> = {
  window: "sourceInfo.window.description",
  activitywatch: "sourceInfo.activitywatch.description",
  git: "sourceInfo.git.description",
  browser: "sourceInfo.browser.description",
  mattermost: "sourceInfo.mattermost.description",
  github: "sourceInfo.github.description",
  gitlab: "sourceInfo.gitlab.description",
  jira: "sourceInfo.jira.description",
  youtrack: "sourceInfo.youtrack.description",
  claudecode: "sourceInfo.claudecode.description",
};

export function sourceName(t: T, s: Pick<SourceInfo, "id" | "title">): string {
  if (NAME_KEYS[s.id]) return t(NAME_KEYS[s.id]);
  return BRAND_NAMES[s.id] ?? (s.title || s.id);
}

export function sourceDescription(t: T, s: Pick<SourceInfo, "id" | "description">): string {
  if (DESCRIPTION_KEYS[s.id]) return t(DESCRIPTION_KEYS[s.id]);
  return s.description ?? "";
}

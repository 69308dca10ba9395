// The eleven classifier categories grouped into the eight families the UI draws.

export const CATEGORIES = [
  "coding",
  "debugging",
  "terminal",
  "code_review",
  "reading_requirements",
  "browsing_work",
  "writing_docs",
  "messaging",
  "meeting",
  "private",
  "other",
] as const;
export type Category = (typeof CATEGORIES)[number];

export const FAMILIES = ["code", "review", "research", "docs", "chat", "meeting", "private", "other"] as const;
export type Family = (typeof FAMILIES)[number];

export const FAMILY_CATEGORIES: Record<Family, Category[]> = {
  code: ["coding", "debugging", "terminal"],
  review: ["code_review"],
  research: ["reading_requirements", "browsing_work"],
  docs: ["writing_docs"],
  chat: ["messaging"],
  meeting: ["meeting"],
  private: ["private"],
  other: ["other"],
};

export const FAMILY_COLOURS: Record<Family, string> = {
  code: "#4a91f8",
  review: "#a34caf",
  research: "#01aaa0",
  docs: "#8b9e07",
  chat: "#c23f6a",
  meeting: "#c07005",
  private: "#595a62",
  other: "#787a82",
};

const familyOf = new Map<string, Family>();
for (const f of FAMILIES) for (const c of FAMILY_CATEGORIES[f]) familyOf.set(c, f);

/** Any value outside the eleven categories (also "unknown" or "") counts as "other". */
export function normalizeCategory(category: string | null | undefined): Category {
  return category && familyOf.has(category) ? (category as Category) : "other";
}

export function categoryFamily(category: string | null | undefined): Family {
  return familyOf.get(normalizeCategory(category)) ?? "other";
}

/** The families in display order, each with its categories and colour. */
export const families = FAMILIES.map((id) => ({
  id,
  categories: FAMILY_CATEGORIES[id],
  colour: FAMILY_COLOURS[id],
  cssVar: `--fam-${id}`,
}));

export const familyVar = (f: Family) => `var(--fam-${f})`;
export const categoryVar = (c: string) => `var(--cat-${normalizeCategory(c)})`;

/** Heat level of a day's recorded minutes, for calendar cells and the legend. */
export function heatLevel(minutes: number): 0 | 1 | 2 | 3 | 4 | 5 {
  if (minutes <= 0) return 0;
  if (minutes < 180) return 1;
  if (minutes < 360) return 2;
  if (minutes < 540) return 3;
  if (minutes < 720) return 4;
  return 5;
}

export const HEAT_KEYS = ["heat.none", "heat.upTo3", "heat.3to6", "heat.6to9", "heat.9to12", "heat.12plus"] as const;

export type AppIcon = "code" | "terminal" | "globe" | "video" | "bubble" | "pen" | "git" | "window";

const APP_ICONS: [RegExp, AppIcon][] = [
  [/code|goland|idea|pycharm|webstorm|clion|rider|xcode|sublime|vim|emacs|zed|cursor|android studio/i, "code"],
  [/terminal|xterm|ghostty|kitty|alacritty|iterm|wezterm|konsole|powershell|cmd\.exe|warp|tilix/i, "terminal"],
  [/firefox|chrome|chromium|safari|edge|opera|brave|vivaldi|yandex/i, "globe"],
  [/zoom|meet|teams|skype|webex|jitsi|discord.*call|контур\.толк/i, "video"],
  [/mattermost|slack|telegram|discord|whatsapp|signal|element|thunderbird|outlook|mail|почта/i, "bubble"],
  [/obsidian|notion|word|writer|docs|typora|logseq|notes|заметки/i, "pen"],
  [/git|fork|sourcetree|gitkraken/i, "git"],
];

export function appIcon(app: string | null | undefined): AppIcon {
  const name = app ?? "";
  for (const [re, icon] of APP_ICONS) if (re.test(name)) return icon;
  return "window";
}

/** Stored secrets arrive as this mask and are never put into an input's value. */
export const SECRET_MASK = "\u2022".repeat(8);

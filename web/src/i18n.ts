// Translations: en and ru are part of the main module, the other seven load on first use.
import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import en from "@locales/en.json";
import ru from "@locales/ru.json";

export interface Language {
  code: string;
  name: string;
  dir: "ltr" | "rtl";
  /** Language and script as `Intl.Locale#maximize` gives them, written out: maximizing nine
   * tags on every start cost the first screen about ten milliseconds. */
  language: string;
  script: string;
}

export const LANGUAGES: Language[] = [
  { code: "ru", name: "Русский", dir: "ltr", language: "ru", script: "Cyrl" },
  { code: "en", name: "English", dir: "ltr", language: "en", script: "Latn" },
  { code: "zh-Hans", name: "简体中文", dir: "ltr", language: "zh", script: "Hans" },
  { code: "ja", name: "日本語", dir: "ltr", language: "ja", script: "Jpan" },
  { code: "de", name: "Deutsch", dir: "ltr", language: "de", script: "Latn" },
  { code: "fr", name: "Français", dir: "ltr", language: "fr", script: "Latn" },
  { code: "es", name: "Español", dir: "ltr", language: "es", script: "Latn" },
  { code: "pt-BR", name: "Português (Brasil)", dir: "ltr", language: "pt", script: "Latn" },
  { code: "ko", name: "한국어", dir: "ltr", language: "ko", script: "Kore" },
];
export const CODES = LANGUAGES.map((l) => l.code);
export const isSupported = (code: unknown): code is string => typeof code === "string" && CODES.includes(code);

const chunks = import.meta.glob<{ default: Record<string, string> }>([
  "../../core/internal/i18n/locales/*.json",
  "!../../core/internal/i18n/locales/en.json",
  "!../../core/internal/i18n/locales/ru.json",
]);
const chunkOf = (code: string) => chunks[`../../core/internal/i18n/locales/${code}.json`];

const STORAGE_KEY = "qor.language";

/** The stored choice: "system" or a language code; anything else reads as "system". */
export function storedChoice(): string {
  try {
    const v = localStorage.getItem(STORAGE_KEY);
    return isSupported(v) ? v : "system";
  } catch {
    return "system";
  }
}

export function storeChoice(choice: string): void {
  try {
    if (choice === "system" || !isSupported(choice)) localStorage.removeItem(STORAGE_KEY);
    else localStorage.setItem(STORAGE_KEY, choice);
  } catch {
    // storage may be unavailable; the choice then lives only in the tracker
  }
}

/** The supported codes with their language and script subtags. */
export const SUBTAGS: { code: string; language: string; script: string }[] = LANGUAGES.map(({ code, language, script }) => ({ code, language, script }));

/** Resolves browser language tags to a supported language by language and script, else language; else "en". */
export function resolveTags(tags: readonly string[]): string {
  for (const tag of tags) {
    let loc: Intl.Locale;
    try {
      loc = new Intl.Locale(tag);
    } catch {
      continue;
    }
    // Only a tag without a language, or one whose language has several supported scripts, needs
    // its likely subtags; maximizing costs a look-up in data the page would not load otherwise.
    if (!loc.language || loc.language === "und" || SUBTAGS.filter((s) => s.language === loc.language).length > 1) loc = loc.maximize();
    const exact = SUBTAGS.find((s) => s.language === loc.language && s.script === (loc.script ?? s.script));
    if (exact) return exact.code;
    const byLanguage = SUBTAGS.find((s) => s.language === loc.language);
    if (byLanguage) return byLanguage.code;
    return "en";
  }
  return "en";
}

export function browserLanguage(): string {
  const tags = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
  return resolveTags(tags.filter(Boolean));
}

export function resolveChoice(choice: string): string {
  return isSupported(choice) ? choice : browserLanguage();
}

/**
 * The language the page starts in: the one it will show when its catalogue is part of this
 * module, so that the start does not switch languages once before the first render; else
 * Russian until the chosen language's chunk has loaded. Unit tests, without a page, start in
 * Russian.
 */
function firstLanguage(): string {
  if (typeof window === "undefined") return "ru";
  const lang = resolveChoice(storedChoice());
  return lang === "en" ? "en" : "ru";
}

i18n.use(initReactI18next).init({
  resources: { ru: { translation: ru }, en: { translation: en } },
  lng: firstLanguage(),
  fallbackLng: ["en", "ru"],
  supportedLngs: CODES,
  nonExplicitSupportedLngs: false,
  load: "currentOnly",
  keySeparator: false,
  nsSeparator: false,
  interpolation: { escapeValue: false },
  returnNull: false,
  react: { useSuspense: false, transKeepBasicHtmlNodesFor: ["b", "code"] },
});

const loaded = new Set(["en", "ru"]);

/** Loads a language's chunk once; a chunk that fails to load throws. */
export async function loadLanguage(code: string): Promise<void> {
  if (loaded.has(code)) return;
  const load = chunkOf(code);
  if (!load) throw new Error(`no catalogue for ${code}`);
  const mod = await load();
  i18n.addResourceBundle(code, "translation", mod.default, true, true);
  loaded.add(code);
}

function applyDocument(code: string) {
  if (typeof document === "undefined") return; // unit tests run without a page
  const lang = LANGUAGES.find((l) => l.code === code);
  document.documentElement.lang = code;
  document.documentElement.dir = lang?.dir ?? "ltr";
  document.title = i18n.t("app.name");
}

i18n.on("languageChanged", applyDocument);

/** Loads and switches to a language; on a failed chunk the current language stays. */
export async function switchLanguage(code: string): Promise<boolean> {
  try {
    await loadLanguage(code);
  } catch {
    return false;
  }
  if (i18n.language !== code) await i18n.changeLanguage(code);
  else applyDocument(code);
  return true;
}

export default i18n;

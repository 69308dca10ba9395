import { describe, expect, test } from "vitest";
import { CODES, resolveTags, SUBTAGS } from "./i18n";

// Resolution by maximizing every tag and every supported code: what the short cuts must agree with.
function byMaximize(tags: readonly string[]): string {
  const supported = CODES.map((code) => {
    const l = new Intl.Locale(code).maximize();
    return { code, language: l.language, script: l.script };
  });
  for (const tag of tags) {
    let loc: Intl.Locale;
    try {
      loc = new Intl.Locale(tag).maximize();
    } catch {
      continue;
    }
    const exact = supported.find((s) => s.language === loc.language && s.script === loc.script);
    if (exact) return exact.code;
    return supported.find((s) => s.language === loc.language)?.code ?? "en";
  }
  return "en";
}

describe("language subtags", () => {
  test("the written-out table is every supported code, maximized", () => {
    expect(SUBTAGS.map((s) => s.code)).toEqual(CODES);
    for (const s of SUBTAGS) {
      const l = new Intl.Locale(s.code).maximize();
      expect({ code: s.code, language: l.language, script: l.script }).toEqual(s);
    }
  });

  const TAGS = [
    "en-US", "en-Cyrl", "ru", "ru-UA", "uk", "zh", "zh-CN", "zh-TW", "zh-Hant-HK", "zh-Hans-SG", "ja-JP",
    "ko-KR", "pt", "pt-PT", "pt-BR", "de-CH", "fr-CA", "es-419", "sr-Latn", "iw", "und-Cyrl", "und-Hans",
    "und-Jpan", "xx-invalid-tag-!!", "", "EN-gb",
  ];
  test.each(TAGS)("%j resolves as by maximizing", (tag) => expect(resolveTags([tag])).toBe(byMaximize([tag])));
  test("the first tag that parses decides", () => {
    for (const tags of [["!!", "und-Cyrl", "de"], ["sv", "ru"], ["", "zh-TW"]]) expect(resolveTags(tags)).toBe(byMaximize(tags));
  });
});

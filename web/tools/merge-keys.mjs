// Merges a draft of new catalogue texts ({"<lang>": {"<key>": "<text>"}}) into the nine
// catalogues, keeping each file's keys sorted. Existing keys are overwritten by the draft.
import { readFileSync, writeFileSync } from "node:fs";

const dir = new URL("../../core/internal/i18n/locales/", import.meta.url);
const LANGS = ["ru", "en", "zh-Hans", "ja", "de", "fr", "es", "pt-BR", "ko"];

for (const file of process.argv.slice(2)) {
  const draft = JSON.parse(readFileSync(file, "utf8"));
  for (const lang of LANGS) {
    if (!draft[lang]) throw new Error(`${file}: no texts for ${lang}`);
  }
  for (const lang of LANGS) {
    const path = new URL(`${lang}.json`, dir);
    const cat = JSON.parse(readFileSync(path, "utf8"));
    Object.assign(cat, draft[lang]);
    const sorted = Object.fromEntries(Object.keys(cat).sort().map((k) => [k, cat[k]]));
    writeFileSync(path, JSON.stringify(sorted, null, 2) + "\n");
  }
  console.log(`${file}: merged`);
}

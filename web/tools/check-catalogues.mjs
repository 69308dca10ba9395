// Checks the nine catalogues: the same base keys everywhere, exactly ICU's plural categories
// of each language, the same {{parameters}} per key, and every key the UI uses present.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const root = new URL("..", import.meta.url).pathname;
const dir = join(root, "../core/internal/i18n/locales");
const LANGS = ["ru", "en", "zh-Hans", "ja", "de", "fr", "es", "pt-BR", "ko"];
const PLURAL = /^(.*)_(zero|one|two|few|many|other)$/;
const problems = [];

const cats = Object.fromEntries(LANGS.map((l) => [l, JSON.parse(readFileSync(join(dir, `${l}.json`), "utf8"))]));

function baseKeys(cat) {
  const plain = new Set();
  const plural = new Map();
  for (const key of Object.keys(cat)) {
    const m = PLURAL.exec(key);
    if (m) {
      if (!plural.has(m[1])) plural.set(m[1], new Set());
      plural.get(m[1]).add(m[2]);
    } else plain.add(key);
  }
  return { plain, plural };
}

const params = (text) => new Set([...String(text).matchAll(/\{\{\s*([^}\s]+)\s*\}\}/g)].map((m) => m[1]));
const sameSet = (a, b) => a.size === b.size && [...a].every((x) => b.has(x));

const en = baseKeys(cats.en);
const allBase = new Set([...en.plain, ...en.plural.keys()]);
for (const lang of LANGS) {
  const { plain, plural } = baseKeys(cats[lang]);
  const want = new Set(new Intl.PluralRules(lang).resolvedOptions().pluralCategories);
  for (const k of en.plain) if (!plain.has(k)) problems.push(`${lang}: missing ${k}`);
  for (const k of plain) if (!en.plain.has(k)) problems.push(`${lang}: ${k} is not in en`);
  for (const k of en.plural.keys()) if (!plural.has(k)) problems.push(`${lang}: missing plural ${k}`);
  for (const [k, got] of plural) {
    if (!en.plural.has(k)) problems.push(`${lang}: plural ${k} is not in en`);
    if (!sameSet(got, want)) problems.push(`${lang}: ${k} has ${[...got].sort()} but the language needs ${[...want].sort()}`);
    if (plain.has(k)) problems.push(`${lang}: ${k} is both plain and plural`);
  }
  for (const [key, text] of Object.entries(cats[lang])) {
    if (typeof text !== "string" || text.trim() === "") problems.push(`${lang}: ${key} is empty`);
  }
  // Parameters: a plain key has en's; a plural key's variants together have en's.
  for (const k of en.plain) {
    if (plain.has(k) && !sameSet(params(cats[lang][k]), params(cats.en[k])))
      problems.push(`${lang}: ${k} has parameters ${[...params(cats[lang][k])]} but en has ${[...params(cats.en[k])]}`);
  }
  for (const [k, forms] of en.plural) {
    if (!plural.has(k)) continue;
    const mine = new Set([...plural.get(k)].flatMap((f) => [...params(cats[lang][`${k}_${f}`])]));
    const theirs = new Set([...forms].flatMap((f) => [...params(cats.en[`${k}_${f}`])]));
    if (!sameSet(mine, theirs)) problems.push(`${lang}: ${k} has parameters ${[...mine]} but en has ${[...theirs]}`);
  }
}

// Keys the UI names: literals that look like catalogue keys in a namespace the catalogue has.
const namespaces = new Set([...allBase].map((k) => k.split(".")[0]));
// Dotted literals that are configuration paths, not texts.
const notKeys = new Set(["ui.language", "index.html", "ai.provider", "ai.external.base_url", "ai.external.model"]);
function* files(d) {
  for (const name of readdirSync(d)) {
    const p = join(d, name);
    if (statSync(p).isDirectory()) yield* files(p);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) yield p;
  }
}
const used = new Set();
for (const file of files(join(root, "src"))) {
  const src = readFileSync(file, "utf8");
  for (const m of src.matchAll(/["'`]([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+)["'`]/g)) {
    const key = m[1];
    if (notKeys.has(key) || !namespaces.has(key.split(".")[0])) continue;
    used.add(key);
    if (!allBase.has(key)) problems.push(`${file.slice(root.length)}: uses ${key}, which no catalogue has`);
  }
}
// Keys built from data.
const FAMILIES = ["code", "review", "research", "docs", "chat", "meeting", "private", "other"];
const CATEGORIES = ["coding", "debugging", "terminal", "code_review", "reading_requirements", "browsing_work", "writing_docs", "messaging", "meeting", "private", "other"];
for (const k of [...FAMILIES.map((f) => `family.${f}`), ...CATEGORIES.map((c) => `category.${c}`)])
  if (!allBase.has(k)) problems.push(`catalogue lacks ${k}`);

if (problems.length) {
  console.error(problems.join("\n"));
  console.error(`${problems.length} problem(s)`);
  process.exit(1);
}
console.log(`catalogues agree: ${allBase.size} base keys in ${LANGS.length} languages, ${used.size} used by the UI`);

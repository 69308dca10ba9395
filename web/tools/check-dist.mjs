// Checks the built tree's layout: index.html with absolute hashed asset URLs, one application
// module and stylesheet, one chunk per further language and per screen but the first (with the
// chunks those screens share) that the page preloads, fonts as files and the two latin ones
// preloaded, nothing else; the first screen's scripts marked for eager compiling.
import { readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";

const dist = resolve(process.argv[2] ?? new URL("../dist", import.meta.url).pathname);
const problems = [];
const html = readFileSync(join(dist, "index.html"), "utf8");
const assets = readdirSync(join(dist, "assets"));
const HASH = "[A-Za-z0-9_-]{6,}";

const js = assets.filter((f) => f.endsWith(".js"));
const css = assets.filter((f) => f.endsWith(".css"));
const fonts = assets.filter((f) => f.endsWith(".woff2"));
const entry = js.filter((f) => new RegExp(`^index-${HASH}\\.js$`).test(f));
if (entry.length !== 1) problems.push(`want one assets/index-<hash>.js, have ${entry}`);
if (css.length !== 1 || !new RegExp(`^index-${HASH}\\.css$`).test(css[0])) problems.push(`want one assets/index-<hash>.css, have ${css}`);
const LANGS = ["de", "es", "fr", "ja", "ko", "pt-BR", "zh-Hans"];
for (const l of LANGS)
  if (!js.some((f) => new RegExp(`^${l}-${HASH}\\.js$`).test(f))) problems.push(`no chunk for ${l}`);
const SCREENS = ["Calendar", "Reports", "Sources", "AI", "Settings", "Diagnostics", "Welcome"];
for (const s of SCREENS) {
  const file = js.find((f) => new RegExp(`^${s}-${HASH}\\.js$`).test(f));
  if (!file) problems.push(`no chunk for the ${s} screen`);
  else if (!html.includes(`<link rel="modulepreload" crossorigin href="/assets/${file}">`)) problems.push(`index.html does not preload the ${s} screen`);
}
const named = (f) => [...LANGS, ...SCREENS].some((n) => new RegExp(`^${n}-${HASH}\\.js$`).test(f));
// A chunk the screens share is imported by one of them; any other script is a stray.
const shared = (f) => js.some((g) => g !== f && named(g) && readFileSync(join(dist, "assets", g), "utf8").includes(`./${f}`));
const extra = js.filter((f) => !entry.includes(f) && !named(f) && !shared(f));
if (extra.length) problems.push(`unexpected scripts: ${extra}`);
for (const face of ["rubik-latin-wght-normal", "jetbrains-mono-latin-wght-normal"]) {
  const file = fonts.find((f) => new RegExp(`^${face}-${HASH}\\.woff2$`).test(f));
  if (!file || !html.includes(`<link rel="preload" as="font" type="font/woff2" crossorigin href="/assets/${file}" />`))
    problems.push(`index.html does not preload ${face}`);
}
if (!fonts.some((f) => /^rubik-/.test(f)) || !fonts.some((f) => /^jetbrains-mono-/.test(f))) problems.push(`fonts missing: ${fonts}`);
const other = assets.filter((f) => !js.includes(f) && !css.includes(f) && !fonts.includes(f));
if (other.length) problems.push(`unexpected assets: ${other}`);
if (css.length && /url\(["']?data:/.test(readFileSync(join(dist, "assets", css[0]), "utf8")))
  problems.push("the stylesheet inlines a data: URL (the content policy refuses those fonts)");
if (entry.length && !html.includes(`<script type="module" crossorigin src="/assets/${entry[0]}"></script>`))
  problems.push("index.html does not load the module from /assets/ with crossorigin");
if (css.length && !html.includes(`href="/assets/${css[0]}"`)) problems.push("index.html does not link the stylesheet");
if (!html.includes('<div id="root"></div>')) problems.push("index.html has no empty root");
// The first screen's scripts (the module and what it imports at once) are compiled as they
// stream in; the other screens' only when opened.
const HINT = "//# allFunctionsCalledOnLoad\n";
const code = (f) => readFileSync(join(dist, "assets", f), "utf8");
if (entry.length === 1) {
  const staticImports = (f) => [...code(f).matchAll(/(?:^|[;}\n])\s*import\s*(?:[^"'()]*?from\s*)?["']\.\/([^"']+)["']/g)].map((m) => m[1]);
  const first = new Set();
  const walk = (f) => {
    if (first.has(f) || !js.includes(f)) return;
    first.add(f);
    staticImports(f).forEach(walk);
  };
  walk(entry[0]);
  for (const f of first) if (!code(f).startsWith(HINT)) problems.push(`${f} is loaded by the first screen but not marked for eager compiling`);
  for (const f of js) if (!first.has(f) && code(f).startsWith(HINT)) problems.push(`${f} is not loaded by the first screen but marked for eager compiling`);
}
if (problems.length) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(`built tree ok: ${assets.length} assets`);

import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const locales = fileURLToPath(new URL("../core/internal/i18n/locales", import.meta.url));

/**
 * The screens after the first are their own chunks, evaluated only when shown; the page still
 * fetches them at once (modulepreload), so they open even after the tracker went away.
 */
function preloadScreens(): Plugin {
  return {
    name: "qor-preload-screens",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const chunks = Object.values(ctx.bundle ?? {}).flatMap((c) => (c.type === "chunk" ? [c] : []));
        const byFile = new Map(chunks.map((c) => [c.fileName, c]));
        const entry = chunks.find((c) => c.isEntry);
        // What the module imports itself the page already preloads in its head.
        const first = new Set<string>();
        const mark = (file: string) => {
          if (first.has(file)) return;
          first.add(file);
          byFile.get(file)?.imports.forEach(mark);
        };
        if (entry) mark(entry.fileName);
        const files = new Set<string>();
        const add = (file: string) => {
          if (first.has(file) || files.has(file)) return;
          files.add(file);
          byFile.get(file)?.imports.forEach(add);
        };
        for (const file of entry?.dynamicImports ?? []) if (byFile.get(file)?.facadeModuleId?.includes("/src/screens/")) add(file);
        return [...files].sort().map((file) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` }, injectTo: "body" as const }));
      },
    },
  };
}

/**
 * The scripts of the first screen ask the browser to compile every function as the file streams
 * in, on its own thread: compiled lazily instead, each function the first render calls is compiled
 * on the main thread the moment it is first called (React's first render alone spent some 15 ms
 * of a fresh page there).
 */
function compileFirstScreenEagerly(): Plugin {
  return {
    name: "qor-compile-first-screen",
    apply: "build",
    // On the written files: the build's own last rewriting of the entry puts a line before it.
    writeBundle(options, bundle) {
      const chunks = new Map(Object.values(bundle).flatMap((c) => (c.type === "chunk" ? [[c.fileName, c] as const] : [])));
      const first = new Set<string>();
      const mark = (file: string) => {
        if (first.has(file)) return;
        first.add(file);
        chunks.get(file)?.imports.forEach(mark);
      };
      for (const c of chunks.values()) if (c.isEntry) mark(c.fileName);
      // The hint is read only as the file's very first line.
      for (const file of first) {
        const path = join(options.dir ?? "dist", file);
        writeFileSync(path, `//# allFunctionsCalledOnLoad\n${readFileSync(path, "utf8")}`);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), preloadScreens(), compileFirstScreenEagerly()],
  resolve: { alias: { "@locales": locales } },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The browsers of Baseline Widely Available in May 2025, which newer Vite takes by default:
    // Vite 6's older default lowers newer syntax into longer code.
    target: ["chrome111", "edge111", "firefox114", "safari16.4", "ios16.4"],
    // Smaller than esbuild's output, the first screen's scripts most: they are what a fresh page
    // waits for. Two passes take a few seconds more and shave another kilobyte.
    minify: "terser",
    terserOptions: { module: true, compress: { passes: 2 } },
    cssMinify: "lightningcss",
    // Fonts must stay files: the page's content policy does not allow data: fonts.
    assetsInlineLimit: 0,
    // One stylesheet for the whole application.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        // React and i18next as chunks of their own: a fresh page parses the three at once, on
        // separate threads, where one module of them all was parsed on one.
        manualChunks: (id) =>
          /\/node_modules\/(react|react-dom|scheduler)\//.test(id) ? "react" : /\/node_modules\/(i18next|react-i18next)\//.test(id) ? "i18next" : undefined,
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) =>
          (info.names?.[0] ?? "").endsWith(".css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  // The licence headers were left out before, as the minifier of newer Vite does.
  esbuild: { legalComments: "none" },
  server: { fs: { allow: [".", locales] } },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tools/**/*.test.mjs"],
    environment: "node",
    // A loaded machine can take seconds to import the shell with every screen.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});

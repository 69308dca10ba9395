import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

const locales = fileURLToPath(new URL("../core/internal/i18n/locales", import.meta.url));

export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@locales": locales } },
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts must stay files: the page's content policy does not allow data: fonts.
    assetsInlineLimit: 0,
    // One stylesheet for the whole application.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) =>
          (info.names?.[0] ?? "").endsWith(".css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  server: { fs: { allow: [".", locales] } },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tools/**/*.test.mjs"],
    environment: "node",
    // A loaded machine can take seconds to import the shell with every screen.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});

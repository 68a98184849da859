import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const page = (file: string) => fileURLToPath(new URL(file, import.meta.url));

// The build's output folder is given on the command line (`--outDir`); the native build
// passes a folder of its own build tree and embeds what lands there.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    // The web view supports module preloading; the polyfill would only add code.
    modulePreload: { polyfill: false },
    // Every asset becomes its own embedded file; nothing is inlined as a data: URL.
    assetsInlineLimit: 0,
    // One page per window: the small windows' pages load their own view and what it
    // shares with the main page (React, the bridge), never the main page's code.
    rollupOptions: {
      input: { index: page("index.html"), pill: page("pill.html"), detect: page("detect.html") },
    },
  },
  // For working on the pages in a browser; the desktop program serves the embedded build.
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The tests wait on events, never on the clock; the limits only catch a test that
    // hangs. The default 5 s is reached by a whole React render when the suite runs
    // beside the native tests on a loaded machine, and 30 s by the layering test's read of
    // every source file beside CPU-bound work.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    // Workers that start at once beside the native tests on a loaded machine compete with
    // each other: with one per core a jsdom worker took more than the pool's fixed minute
    // to start.
    maxWorkers: 4,
  },
});

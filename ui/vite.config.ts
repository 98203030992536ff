/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { lingui } from "@lingui/vite-plugin";

export default defineConfig({
  plugins: [react(), lingui()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    chunkSizeWarningLimit: 1024,
  },
  css: {
    modules: { localsConvention: "camelCaseOnly" },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // Whole-page tests render the real layout; leave room for a busy machine.
    // Vitest's bounds count the clock: a machine that stands still (seen for
    // minutes under memory pressure) spends them all at once. A test or hook
    // rides out as long a stop as a worker's start does (Vitest's fixed minute).
    testTimeout: 60000,
    hookTimeout: 60000,
    // Each worker is a process of its own with a page environment (about 250 MB):
    // half the cores leave the rest to the suites that run beside these.
    maxWorkers: "50%",
  },
});

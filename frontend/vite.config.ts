/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The server embeds the built files and expects fixed names: one script bundle at
// static/js/main.js with its source map beside it and one stylesheet at static/css/main.css.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "build",
    emptyOutDir: true,
    sourcemap: true,
    assetsDir: "static",
    assetsInlineLimit: 8192,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "static/js/main.js",
        chunkFileNames: "static/js/[name].js",
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.endsWith(".css")) ? "static/css/main.css" : "static/media/[name][extname]",
      },
    },
  },
  // The console admits the development server's origin (http://localhost:3000) in development
  // mode; VITE_CONSOLE_URL names the console that /v1 is forwarded to.
  server: {
    port: 3000,
    strictPort: true,
    proxy: {
      "/v1": { target: process.env.VITE_CONSOLE_URL ?? "http://127.0.0.1:8000", ws: true },
    },
  },
  // Rendering a page in jsdom can take seconds on a machine busy with other work; the limits
  // are wide so that only a page that never gets there fails.
  test: {
    environment: "node",
    globals: true,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/testSetup.ts"],
    testTimeout: 60_000,
  },
});

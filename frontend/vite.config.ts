import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

export default defineConfig({
  plugins: [solid()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // One script bundle and one style sheet, as the shell embeds them.
    cssCodeSplit: false,
    // The chat screen carries the highlighter with its whole language set.
    chunkSizeWarningLimit: 1600,
    rollupOptions: { output: { entryFileNames: "assets/index.js", assetFileNames: "assets/[name][extname]" } },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});

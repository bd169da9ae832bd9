import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, copyFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Plugin } from "vite";

// The page's variable font travels as one TrueType file at
// /fonts/Nunito-VariableFont_wght.ttf. The npm package carries it only as
// WOFF2, so the build unpacks the Latin face with Debian's woff2 tools.
const fontFile = "fonts/Nunito-VariableFont_wght.ttf";
const fontSource = "node_modules/@fontsource-variable/nunito/files/nunito-latin-wght-normal.woff2";

function variableFont(): Plugin {
  return {
    name: "qiro-variable-font",
    apply: "build",
    generateBundle() {
      const dir = mkdtempSync(join(tmpdir(), "qiro-font-"));
      try {
        const woff2 = join(dir, "face.woff2");
        copyFileSync(fontSource, woff2);
        try {
          execFileSync("woff2_decompress", [woff2], { stdio: "pipe" });
        } catch (e) {
          this.error(`unpacking ${fontSource} failed (is Debian's woff2 package installed?): ${String(e)}`);
        }
        this.emitFile({ type: "asset", fileName: fontFile, source: readFileSync(join(dir, "face.ttf")) });
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

export default defineConfig({
  plugins: [solid(), variableFont()],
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

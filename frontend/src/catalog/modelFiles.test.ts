// The table of the files each catalogue model loads (app/tests/data/
// catalogue_model_files.json, checked against the pipelines by the native
// test catalogue_model_files_test) must hold exactly the built-in
// catalogue's models, in its order: a model added, removed or renamed here
// without its row there fails.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { BUILTIN_MODEL_CATALOG, DEFAULT_MODEL_REPO } from "./builtin";

interface Row {
  pipeline: string;
  reponame: string;
  modelfiles: string[];
  bitdepth: number | null;
  script?: string;
  variant?: string;
  shared?: string;
  loads?: string[];
}
interface Table {
  shared: Record<string, string[]>;
  rows: Row[];
}

const table = JSON.parse(
  readFileSync(new URL("../../../app/tests/data/catalogue_model_files.json", import.meta.url), "utf8"),
) as Table;
const isPython = (pipeline: string) => pipeline.startsWith("DIFFUSERS");

describe("the table of the files each catalogue model loads", () => {
  it("has one row per catalogue model, in catalogue order", () => {
    const keys = (rows: { pipeline: string; reponame: string; modelfiles: string[]; bitdepth?: number | null }[]) =>
      rows.map((r) => ({ pipeline: r.pipeline, reponame: r.reponame, modelfiles: r.modelfiles, bitdepth: r.bitdepth ?? null }));
    expect(keys(table.rows)).toEqual(keys(BUILTIN_MODEL_CATALOG.models));
  });

  it("gives a script for each Python model and the files for each native one", () => {
    for (const row of table.rows) {
      const what = `${row.pipeline} ${row.reponame}`;
      if (isPython(row.pipeline)) {
        expect(row.script, what).toMatch(/^[a-z0-9.-]+\.py$/);
        continue;
      }
      expect(row.pipeline.startsWith("COMFYUI"), what).toBe(false);
      expect(row.variant, what).toBeTruthy();
      expect(table.shared[row.shared ?? ""], what).toBeDefined();
      expect(row.loads?.length, what).toBeGreaterThan(0);
      // The model's own files come from the repository the catalogue names.
      for (const f of row.loads ?? []) expect(f.startsWith(`${row.reponame}:`), `${what}: ${f}`).toBe(true);
    }
  });

  it("has the default model rendered by its own script and its native twin by its own transformer", () => {
    const python = table.rows.find((r) => r.pipeline === "DIFFUSERS_Z-IMAGE" && r.reponame === DEFAULT_MODEL_REPO);
    expect(python?.script).toBe("z-image-turbo-bf16.py");
    const native = table.rows.find((r) => r.pipeline === "Z-IMAGE" && r.reponame === DEFAULT_MODEL_REPO);
    expect(native?.variant).toBe("TurboBf16");
    expect(native?.loads?.every((f) => f.startsWith(`${DEFAULT_MODEL_REPO}:transformer/`))).toBe(true);
  });
});

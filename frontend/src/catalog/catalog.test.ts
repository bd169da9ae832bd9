import { createRoot } from "solid-js";
import { describe, expect, it, vi } from "vitest";
import { BUILTIN_MODEL_CATALOG, DEFAULT_MODEL_REPO } from "./builtin";
import {
  catalogDuplicateMessage, catalogInvalidMessage, catalogModelDefaults, catalogVersionMessage, differsFromModelDefaults,
  findCatalogModel, loraSuggestions, modelCatalogKey, validateModelCatalog,
} from "./catalog";
import { catalogStorageKey, createModelCatalogSource } from "./source";
import type { AvailableModel, AvailableModels } from "./types";

const clone = () => structuredClone(BUILTIN_MODEL_CATALOG) as AvailableModels & Record<string, unknown>;
const model = (over: Partial<AvailableModel> & Record<string, unknown>): AvailableModel =>
  ({ pipeline: "SDXL", reponame: "a/b", modelfiles: [], supports_reference_images: false, max_reference_images: 0, architecture: { input_modalities: ["text"], output_modalities: ["image"] }, ...over }) as AvailableModel;
const withModels = (...models: AvailableModel[]) => ({ ...clone(), models });

describe("the built-in catalogue", () => {
  it("has its shape and passes its own checks", () => {
    const c = BUILTIN_MODEL_CATALOG;
    expect(validateModelCatalog(c)).toBe(c);
    expect(c.pipelines).toHaveLength(16);
    expect(c.models).toHaveLength(94);
    expect(Object.values(c.lora_groups).flat()).toHaveLength(19);
    expect(loraSuggestions(c, "DIFFUSERS_QWEN_IMAGE")).toHaveLength(17);
    expect(loraSuggestions(c, "DIFFUSERS_HIDREAM")).toHaveLength(2);
    expect(loraSuggestions(c, "SDXL")).toHaveLength(0);
    const count = (p: string) => c.models.filter((m) => m.pipeline === p).length;
    expect([count("Z-IMAGE"), count("FLUX_DEV_Q"), count("SDXL"), count("DIFFUSERS_QWEN_IMAGE"), count("DIFFUSERS_Z-IMAGE")]).toEqual([3, 18, 30, 11, 3]);
    expect(c.models[85]).toMatchObject({ pipeline: "DIFFUSERS_Z-IMAGE", reponame: DEFAULT_MODEL_REPO });
    expect(c.models[5].modelfiles).toEqual(["flux1-dev-Q8_0.gguf"]);
    expect(modelCatalogKey(c.models[44])).toBe('["SDXL","stabilityai/stable-diffusion-xl-base-1.0",16,[]]');
  });
});

describe("validateModelCatalog", () => {
  const fails = (value: unknown, message: string) => expect(() => validateModelCatalog(value)).toThrow(message);
  it.each([
    [{ ...clone(), schema_version: "1" }],
    [[]],
    [null],
    [{ ...clone(), schema_version: 2 }],
  ])("version message for %#", (v) => fails(v, catalogVersionMessage));

  it.each<[string, unknown]>([
    ["bitdepth 0", withModels(model({ bitdepth: 0 }))],
    ["bitdepth -16", withModels(model({ bitdepth: -16 }))],
    ["bitdepth 16.5", withModels(model({ bitdepth: 16.5 }))],
    ["bitdepth text", withModels(model({ bitdepth: "16" as never }))],
    ["blank reponame", withModels(model({ reponame: "   " }))],
    ["unknown pipeline", withModels(model({ pipeline: "NOPE" }))],
    ["mode Unsampling", withModels(model({ default_parameters: { img2img_mode: "Unsampling" } }))],
    ["huge steps", withModels(model({ default_parameters: { steps: 1e20 } }))],
    ["pipelines not texts", { ...clone(), pipelines: [1] }],
    ["lora group not a list", { ...clone(), lora_groups: { a: {} } }],
    ["lora without files", { ...clone(), lora_groups: { a: [{ reponame: "x" }] } }],
    ["groups by pipeline", { ...clone(), lora_groups_by_pipeline: { SDXL: "default" } }],
  ])("invalid: %s", (_, v) => fails(v, catalogInvalidMessage));

  it("accepts null members as absent and finds duplicates by key", () => {
    expect(() => validateModelCatalog(withModels(model({ bitdepth: null, default_parameters: { steps: null } })))).not.toThrow();
    fails(withModels(model({ modelfiles: [""] }), model({ modelfiles: [] })), catalogDuplicateMessage);
    expect(() => validateModelCatalog(withModels(model({ bitdepth: 16 }), model({ bitdepth: 32 })))).not.toThrow();
  });
});

describe("matching and defaults", () => {
  const c = withModels(
    model({ reponame: "x/sdxl", bitdepth: 16 }),
    model({ reponame: "x/any" }),
    model({ pipeline: "FLUX_DEV_Q", reponame: "x/gguf", modelfiles: ["a.gguf"] }),
    model({ pipeline: "FLUX_DEV_Q", reponame: "x/two", modelfiles: ["a.gguf", "b.gguf"] }),
  );
  it.each([
    [{ pipeline: "SDXL", reponame: "x/sdxl", bitdepth: 32 }, undefined],
    [{ pipeline: "SDXL", reponame: "x/sdxl", bitdepth: 16 }, "x/sdxl"],
    [{ pipeline: "SDXL", reponame: "x/any", bitdepth: 32 }, "x/any"],
    [{ pipeline: "SDXL", reponame: "X/ANY", bitdepth: 32 }, undefined],
    [{ pipeline: "FLUX_DEV_Q", reponame: "x/gguf", repofiles: ["", "a.gguf"] }, "x/gguf"],
    [{ pipeline: "FLUX_DEV_Q", reponame: "x/two", repofiles: ["b.gguf", "a.gguf"] }, undefined],
    [{ pipeline: "FLUX_DEV_Q", reponame: "x/gguf" }, undefined],
  ])("findCatalogModel(%j)", (record, repo) => expect(findCatalogModel(c, record)?.reponame).toBe(repo));

  it("gives only supported defaults, never the size", () => {
    const z = BUILTIN_MODEL_CATALOG.models[0];
    expect(catalogModelDefaults(z)).toEqual({ steps: 9, guidance: 1, time_shift: 3, img2imgstrength: 0.5 });
    const noScheduler = model({ supported_parameters: ["steps"], default_parameters: { steps: 4, scheduler: "EULER", width: 512 } });
    expect(catalogModelDefaults(noScheduler)).toEqual({ steps: 4 });
    expect(catalogModelDefaults(undefined)).toEqual({});
  });

  it.each([
    [{ steps: 9.0000001, guidance: 7.5, scheduler: "EULER" }, false],
    [{ steps: 9, guidance: 7.500009, scheduler: "EULER" }, true],
    [{ steps: 9, guidance: 7.5 }, true],
    [{ steps: Number.NaN, guidance: 7.5, scheduler: "EULER" }, true],
  ])("differsFromModelDefaults(%j) is %s", (record, expected) => {
    const m = model({ default_parameters: { steps: 9, guidance: 7.5, scheduler: "EULER" } });
    expect(differsFromModelDefaults(record, m)).toBe(expected);
  });
});

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}
const session = (fn: (s: { generation: number; environment: string; status: "signed-out"; userId: null }) => void) => {
  fn({ generation: 0, environment: "desktop", status: "signed-out", userId: null });
  return () => {};
};

describe("ModelCatalogSource", () => {
  const fetched = () => {
    const c = clone();
    c.pipelines = ["SDXL"];
    c.models = [model({ reponame: "server/model" })];
    return c;
  };

  it("uses a fresh cache without fetching, ignores one from the future, and caches what it fetches", async () => {
    const now = 1_000_000_000;
    const fetchCatalog = vi.fn(async () => fetched());
    await createRoot(async (dispose) => {
      const storage = memoryStorage({ [catalogStorageKey]: JSON.stringify({ updatedAt: now - 240_000, catalog: fetched() }) });
      const src = createModelCatalogSource({ fetchCatalog, storage, now: () => now, subscribe: session, documentRef: null });
      expect(src.source()).toBe("cached");
      expect(fetchCatalog).not.toHaveBeenCalled();
      src.dispose();
      dispose();
    });
    await createRoot(async (dispose) => {
      const storage = memoryStorage({ [catalogStorageKey]: JSON.stringify({ updatedAt: now + 1, catalog: fetched() }) });
      const src = createModelCatalogSource({ fetchCatalog, storage, now: () => now, subscribe: session, documentRef: null });
      expect(src.loading()).toBe(true);
      await src.refresh(false);
      expect(src.source()).toBe("server");
      expect(src.value().models[0].reponame).toBe("server/model");
      expect(JSON.parse(storage.data.get(catalogStorageKey)!).updatedAt).toBe(now);
      src.dispose();
      dispose();
    });
  });

  it("shares a running fetch, keeps the catalogue on failure and reports the message", async () => {
    let release!: (v: unknown) => void;
    const fetchCatalog = vi.fn(() => new Promise((r) => (release = r)));
    await createRoot(async (dispose) => {
      const src = createModelCatalogSource({ fetchCatalog, storage: memoryStorage(), subscribe: session, documentRef: null });
      const a = src.refresh(true);
      const b = src.refresh(true);
      expect(fetchCatalog).toHaveBeenCalledTimes(1);
      release({ ...fetched(), schema_version: 9 });
      await Promise.all([a, b]);
      expect(src.error()).toBe(catalogVersionMessage);
      expect(src.source()).toBe("bundled");
      expect(src.loading()).toBe(false);
      src.dispose();
      dispose();
    });
  });

  it("drops the answer of a fetch that outlived the source", async () => {
    let release!: (v: unknown) => void;
    await createRoot(async (dispose) => {
      const src = createModelCatalogSource({ fetchCatalog: () => new Promise((r) => (release = r)), storage: memoryStorage(), subscribe: session, documentRef: null });
      const running = src.refresh(true);
      src.dispose();
      release(fetched());
      await running;
      expect(src.source()).toBe("bundled");
      dispose();
    });
  });
});

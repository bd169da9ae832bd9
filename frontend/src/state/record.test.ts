import { describe, expect, it } from "vitest";
import { BUILTIN_MODEL_CATALOG, DEFAULT_MODEL_REPO, LEGACY_FLUX_REPO } from "../catalog/builtin";
import {
  buildSubmitRecord, commitWidth, defaultGenerateRecord, estimateTokens, imageSettingsRecord, normalizeRenderRecord,
  percentToStrength, sizeFromMegapixels, startSeed, strengthToPercent, tokenLimit, visibleControls, type RenderRecord,
} from "./record";

describe("generate defaults", () => {
  it("a fresh record with the built-in catalogue", () => {
    const d = defaultGenerateRecord();
    expect(d).toMatchObject({
      status: "DRAFT", pipeline: "DIFFUSERS_Z-IMAGE", reponame: DEFAULT_MODEL_REPO, steps: 9, guidance: 1, scheduler: "EULER",
      img2imgstrength: 0.5, width: 1024, height: 1024, start_noise: "Gaussian", step_noise: "Gaussian", time_shift: 3,
      bitdepth: 16, eta: 0, mean: 0, stdev: 1, img2img: "", img2img_mode: "Classic", seed: startSeed,
    });
    expect(d.repofiles).toBeUndefined();
    expect(d.frames).toBeUndefined();
    expect(startSeed).toBeGreaterThanOrEqual(0);
    expect(startSeed).toBeLessThan(100000);
  });

  it("takes the catalogue in use over the built-in one", () => {
    const catalog = structuredClone(BUILTIN_MODEL_CATALOG);
    const entry = catalog.models.find((m) => m.pipeline === "DIFFUSERS_Z-IMAGE" && m.reponame === DEFAULT_MODEL_REPO)!;
    entry.default_parameters = { ...entry.default_parameters, steps: 12, guidance: 2 };
    expect(defaultGenerateRecord(catalog)).toMatchObject({ steps: 12, guidance: 2, scheduler: "EULER" });
  });
});

describe("normalizeRenderRecord", () => {
  const base: RenderRecord = { img2imgstrength: 0.5 };
  it.each<[RenderRecord, RenderRecord]>([
    [{ pipeline: "DDIM" }, { pipeline: "SDXL", scheduler: "DDIM" }],
    [{ pipeline: "EULER_ANCESTRAL", scheduler: "x" }, { pipeline: "SDXL", scheduler: "EULER_ANCESTRAL" }],
    [{ pipeline: "SD3", reponame: "3.5-medium" }, { pipeline: "SD35_MEDIUM", reponame: "stabilityai/stable-diffusion-3.5-medium", scheduler: "LINEAR" }],
    [{ pipeline: "SD3", reponame: "3.5-large" }, { pipeline: "SD35_LARGE", reponame: "stabilityai/stable-diffusion-3.5-large", scheduler: "LINEAR" }],
    [{ pipeline: "SD3", reponame: "other/x" }, { pipeline: "SD3", reponame: "other/x", scheduler: "LINEAR" }],
    [{ pipeline: "FLUX", scheduler: "linear" }, { pipeline: "FLUX_DEV_Q", reponame: LEGACY_FLUX_REPO, scheduler: "EXPONENTIAL" }],
    [{ pipeline: "DIFFUSERS", reponame: "Qwen/Qwen-Image" }, { pipeline: "DIFFUSERS_QWEN_IMAGE" }],
    [{ pipeline: "DIFFUSERS", reponame: "x/HiDream-I1" }, { pipeline: "DIFFUSERS_HIDREAM" }],
    [{ pipeline: "DIFFUSERS", reponame: "bfl/FLUX.2-dev" }, { pipeline: "DIFFUSERS_FLUX.2" }],
    [{ pipeline: "DIFFUSERS", reponame: "t/Z-Image" }, { pipeline: "DIFFUSERS_Z-IMAGE" }],
    [{ pipeline: "DIFFUSERS", reponame: "a/b" }, { pipeline: "DIFFUSERS" }],
    [{ scheduler: "exponential" }, { scheduler: "EXPONENTIAL" }],
    [{ step_noise: "Student", start_noise: "Student" }, { step_noise: "StudentT", start_noise: "StudentT" }],
    [{ step_blend_factor: 0.4 }, { step_blend_count: 1 }],
    [{ step_blend_factor: 0.4, step_blend_count: 3 }, { step_blend_count: 3 }],
    [{ status: "RENDERED" }, { status: "FINISHED" }],
    [{ status: "DONE" }, { status: "DRAFT" }],
    [{}, { img2img: "", img2img2: "", loras: [], status: "DRAFT" }],
  ])("%j", (input, expected) => {
    expect(normalizeRenderRecord({ ...base, ...input })).toMatchObject(expected);
  });
});

describe("applying an image's record", () => {
  it("drops the id, takes the file path, fills what is missing from the defaults", () => {
    const r = imageSettingsRecord(
      { id: "42", pos: "a cat", width: 640, filename: "/old.png", eta: null, img2imgstrength: 0.3, pipeline: "SDXL", scheduler: "ddim" },
      { filename: "/renders/cat.png" },
    );
    expect(r.id).toBeUndefined();
    expect(r).toMatchObject({ pos: "a cat", width: 640, filename: "/renders/cat.png", eta: 0, img2imgstrength: 0.3, scheduler: "DDIM", pipeline: "SDXL" });
  });
});

describe("the submitted record", () => {
  it.each<[RenderRecord, Record<string, unknown>]>([
    [{ steps: 400 }, { steps: 250 }],
    [{ steps: 0 }, { steps: 0 }],
    [{ steps: Number.NaN }, { steps: null }],
    [{ guidance: Number.NaN }, { guidance: null }],
    [{ pos: "a\nb\nc" }, { pos: "a b\nc" }],
    [{ neg: "x\r\ny" }, { neg: "x y" }],
    [{ img2img: "", img2img2: "" }, {}],
    [{ img2img: "/s1.png", img2img2: "/s2.png" }, { img2img: "/s1.png", img2img2: "/s2.png" }],
  ])("%j", (g, expected) => {
    const sent = buildSubmitRecord({ img2imgstrength: 0.5, ...g });
    expect(sent).toMatchObject({ status: "QUEUED", ...expected });
  });

  it("never sends the record's bookkeeping fields and leaves out what is absent", () => {
    const sent = buildSubmitRecord({ ...defaultGenerateRecord(), id: "7", notes: "n", step: 3, filename: "/f.png", json_data: "{}", created: "t" });
    for (const key of ["id", "notes", "step", "filename", "json_data", "created", "started", "finished", "img2img", "img2img2", "frames"]) {
      expect(sent).not.toHaveProperty(key);
    }
    expect(JSON.parse(JSON.stringify(sent))).toMatchObject({ pipeline: "DIFFUSERS_Z-IMAGE", neg: "", pos: "" });
  });
});

describe("form rules", () => {
  it.each([
    [1025, 1024, 1040],
    [1023, 1024, 1008],
    [1000, 1024, 992],
    [1100, 1024, 1104],
    [1280, 1024, 1280],
    [1024, undefined, 1024],
  ])("width %d from %s commits as %d", (v, cur, e) => expect(commitWidth(v, cur)).toBe(e));

  it("megapixels to size", () => {
    expect(sizeFromMegapixels(1, 1)).toEqual({ width: 1008, height: 992 });
    const s = sizeFromMegapixels(2, 16 / 9);
    expect(s.height % 16).toBe(0);
    expect(s.width % 16).toBe(0);
  });

  it("tokens and their limit", () => {
    expect(estimateTokens("x".repeat(308))).toBe(77);
    expect(estimateTokens("x".repeat(312))).toBe(78);
    expect(estimateTokens(undefined)).toBe(0);
    expect(tokenLimit("FLUX_DEV")).toBe(77);
    expect(tokenLimit("SDXL")).toBe(512);
  });

  it("strength and percentage", () => {
    expect(strengthToPercent(0.5)).toBe(50);
    expect(percentToStrength(70)).toBe(0.3);
    expect(percentToStrength(100)).toBe(0);
  });

  it.each<[RenderRecord, Partial<ReturnType<typeof visibleControls>>]>([
    [{ pipeline: "DIFFUSERS_Z-IMAGE", reponame: "x/Z-Image-Turbo-BF16" }, { negative: false, guidance: false, loras: true, bitdepth: false }],
    [{ pipeline: "DIFFUSERS_FLUX.2", reponame: "black-forest-labs/FLUX.2-dev" }, { negative: false, guidance: true }],
    [{ pipeline: "SDXL", reponame: "a/b" }, { bitdepth: true, noise: true, negative: true, loras: false }],
    [{ pipeline: "DIFFUSERS_LTX2", reponame: "a/b" }, { frames: true, loras: true }],
    [{ pipeline: "SDXL", img2img: "/a.png", img2img_mode: "Classic" }, { resolutionPresets: false }],
    [{ pipeline: "SDXL", img2img: "/a.png", img2img_mode: "Guide" }, { resolutionPresets: true }],
  ])("controls for %j", (g, expected) => expect(visibleControls(g)).toMatchObject(expected));
});

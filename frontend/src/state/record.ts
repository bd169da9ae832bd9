// The render record as the Generate screen edits it (the JSON form of the
// stored record), its defaults, the normalisation of records read from files,
// and the record a submission sends.
import { BUILTIN_MODEL_CATALOG, DEFAULT_MODEL_REPO, LEGACY_FLUX_REPO } from "../catalog/builtin";
import { catalogModelDefaults, findCatalogModel } from "../catalog/catalog";
import type { AvailableModels } from "../catalog/types";
import { randomSeed } from "../foundation/helpers";
import { readRenderStatus } from "../foundation/status";

export interface LoraRef {
  repo: string;
  files: string[];
  strength: number;
}

export interface RenderRecord {
  id?: string | null;
  status?: string | null;
  notes?: string | null;
  created?: string | null;
  started?: string | null;
  finished?: string | null;
  pos?: string | null;
  neg?: string | null;
  seed?: number | null;
  width?: number | null;
  height?: number | null;
  steps?: number | null;
  guidance?: number | null;
  img2img?: string | null;
  img2imgstrength?: number | null;
  img2img_mode?: string | null;
  img2img2?: string | null;
  img2img2strength?: number | null;
  img2img2_mode?: string | null;
  filename?: string | null;
  step?: number | null;
  reponame?: string | null;
  repofiles?: string[] | null;
  pipeline_repo?: string | null;
  pipeline_name?: string | null;
  loras?: LoraRef[] | null;
  bitdepth?: number | null;
  eta?: number | null;
  pipeline?: string | null;
  mean?: number | null;
  stdev?: number | null;
  step_blend_factor?: number | null;
  step_blend_count?: number | null;
  time_shift?: number | null;
  implicit_steps?: number | null;
  scheduler?: string | null;
  step_noise?: string | null;
  start_noise?: string | null;
  noise_divergence?: number | null;
  json_data?: string | null;
  frames?: number | null;
}

export const DEFAULT_PIPELINE = "DIFFUSERS_Z-IMAGE";

// Drawn once when the page loads; a reset returns to it.
export const startSeed = randomSeed();

export function fixedDefaults(): RenderRecord {
  return {
    status: "DRAFT",
    pos: "",
    neg: "",
    seed: startSeed,
    width: 1024,
    height: 1024,
    steps: 9,
    guidance: 5,
    img2img: "",
    img2imgstrength: 0.5,
    img2img_mode: "Classic",
    reponame: DEFAULT_MODEL_REPO,
    pipeline: DEFAULT_PIPELINE,
    bitdepth: 16,
    eta: 0,
    scheduler: "QIRO_V1",
    mean: 0,
    stdev: 1,
    step_blend_factor: 0,
    step_blend_count: 0,
    time_shift: 3,
    start_noise: "Gaussian",
    step_noise: "Gaussian",
    noise_divergence: 0,
  };
}

function withModelDefaults(record: RenderRecord, catalog: AvailableModels): RenderRecord {
  return { ...record, ...catalogModelDefaults(findCatalogModel(catalog, record)) };
}

// The fixed defaults overlaid with the default model's defaults of the
// built-in catalogue, then of the catalogue in use.
export function defaultGenerateRecord(catalog: AvailableModels = BUILTIN_MODEL_CATALOG): RenderRecord {
  const base = withModelDefaults(fixedDefaults(), BUILTIN_MODEL_CATALOG);
  return { ...withModelDefaults(base, catalog), width: 1024, height: 1024 };
}

const builtinDefaults = () => withModelDefaults(fixedDefaults(), BUILTIN_MODEL_CATALOG);

export function normalizeRenderRecord(input: RenderRecord): RenderRecord {
  const r: RenderRecord = { ...input };
  r.status = readRenderStatus(input.status);
  if (!r.img2img) r.img2img = "";
  if (!r.img2img2) r.img2img2 = "";
  if (r.loras === undefined || r.loras === null) r.loras = [];
  if (typeof r.scheduler === "string" && r.scheduler !== "") r.scheduler = r.scheduler.toUpperCase();
  if (r.step_noise === "Student") r.step_noise = "StudentT";
  if (r.start_noise === "Student") r.start_noise = "StudentT";
  if (r.step_blend_factor && !r.step_blend_count) r.step_blend_count = 1;
  switch (r.pipeline) {
    case "FLUX":
      r.scheduler = "EXPONENTIAL";
      r.pipeline = "FLUX_DEV_Q";
      r.reponame = LEGACY_FLUX_REPO;
      break;
    case "SD3":
      r.scheduler = "LINEAR";
      if (r.reponame === "3.5-large") {
        r.pipeline = "SD35_LARGE";
        r.reponame = "stabilityai/stable-diffusion-3.5-large";
      } else if (r.reponame === "3.5-medium") {
        r.pipeline = "SD35_MEDIUM";
        r.reponame = "stabilityai/stable-diffusion-3.5-medium";
      }
      break;
    case "DDIM":
    case "EULER_ANCESTRAL":
    case "DDPM":
      r.scheduler = r.pipeline;
      r.pipeline = "SDXL";
      break;
    case "DIFFUSERS": {
      const repo = (r.reponame ?? "").toLowerCase();
      if (repo.includes("qwen")) r.pipeline = "DIFFUSERS_QWEN_IMAGE";
      else if (repo.includes("hidream")) r.pipeline = "DIFFUSERS_HIDREAM";
      else if (repo.includes("flux.2")) r.pipeline = "DIFFUSERS_FLUX.2";
      else if (repo.includes("z-image")) r.pipeline = "DIFFUSERS_Z-IMAGE";
      break;
    }
  }
  return r;
}

// The record that replaces the generate record when an image or job is loaded.
export function imageSettingsRecord(record: RenderRecord, overrides: RenderRecord = {}): RenderRecord {
  const normalized = normalizeRenderRecord(record);
  const kept: RenderRecord = {};
  for (const [k, v] of Object.entries(normalized)) {
    if (v !== null && v !== undefined) (kept as Record<string, unknown>)[k] = v;
  }
  const out: RenderRecord = { ...builtinDefaults(), ...kept, filename: "", ...overrides };
  delete out.id;
  if ("id" in overrides) out.id = overrides.id;
  return out;
}

const submittedFields = [
  "seed", "width", "height", "guidance", "img2imgstrength", "img2img_mode", "img2img2strength", "img2img2_mode",
  "reponame", "repofiles", "pipeline_repo", "pipeline_name", "loras", "bitdepth", "eta", "pipeline", "mean", "stdev",
  "step_blend_factor", "step_blend_count", "time_shift", "implicit_steps", "scheduler", "start_noise", "step_noise",
  "noise_divergence", "frames",
] as const;

const firstBreakToSpace = (text: string | null | undefined) => (text ?? "").replace(/\r?\n/, " ");
const numberOrNull = (v: unknown) => (typeof v === "number" && !Number.isFinite(v) ? null : v);

// The most steps a render is sent with; more are lowered to it.
export const MAX_STEPS = 250;

// What a submission sends, built from the generate record at that moment.
export function buildSubmitRecord(g: RenderRecord): RenderRecord {
  const out: Record<string, unknown> = { status: "QUEUED", pos: firstBreakToSpace(g.pos), neg: firstBreakToSpace(g.neg) };
  for (const key of submittedFields) {
    if (key in g && g[key] !== undefined) out[key] = numberOrNull(g[key]);
  }
  if ("steps" in g && g.steps !== undefined) {
    const steps = numberOrNull(g.steps);
    out.steps = typeof steps === "number" && steps > MAX_STEPS ? MAX_STEPS : steps;
  }
  if (g.img2img) out.img2img = g.img2img;
  if (g.img2img2) out.img2img2 = g.img2img2;
  const ordered: Record<string, unknown> = {};
  for (const key of recordKeys) if (key in out) ordered[key] = out[key];
  return ordered as RenderRecord;
}

export const recordKeys = [
  "id", "status", "notes", "created", "started", "finished", "pos", "neg", "seed", "width", "height", "steps",
  "guidance", "img2img", "img2imgstrength", "img2img_mode", "img2img2", "img2img2strength", "img2img2_mode",
  "filename", "step", "reponame", "repofiles", "pipeline_repo", "pipeline_name", "loras", "bitdepth", "eta",
  "pipeline", "mean", "stdev", "step_blend_factor", "step_blend_count", "time_shift", "implicit_steps", "scheduler",
  "step_noise", "start_noise", "noise_divergence", "json_data", "frames",
] as const;

// Pipeline families that decide which controls the form shows.
export const isFlowPipeline = (p: string | null | undefined) =>
  !!p && (p.startsWith("FLUX") || p.startsWith("SD3") || p.startsWith("Z-IMAGE"));
export const isSamplerPipeline = (p: string | null | undefined) => isFlowPipeline(p) || p === "SDXL";
export const isPythonPipeline = (p: string | null | undefined) => !!p && p.startsWith("DIFFUSERS");
export const isVideoPipeline = (p: string | null | undefined) => {
  const l = (p ?? "").toLowerCase();
  return l.includes("wan_2.2") || l.includes("ltx2");
};

export function visibleControls(g: RenderRecord) {
  const repo = (g.reponame ?? "").toLowerCase();
  const p = g.pipeline ?? "";
  const turbo = repo.includes("z-image-turbo");
  return {
    negative: !(repo.includes("flux") && isPythonPipeline(p)) && !turbo,
    resolutionPresets: !(!!g.img2img && g.img2img_mode === "Classic"),
    bitdepth: !["FLUX", "SD3", "DIFFUSERS", "Z-IMAGE"].some((pre) => p.startsWith(pre)),
    loras: isPythonPipeline(p),
    guidance: !turbo,
    noise: isSamplerPipeline(p),
    frames: isVideoPipeline(p),
  };
}

// Tokens: a quarter of the prompt's length; Flux's text encoder stops at 77.
export function estimateTokens(pos: string | null | undefined): number {
  return Math.floor((pos ?? "").length / 4);
}

export const tokenLimit = (pipeline: string | null | undefined) => ((pipeline ?? "").startsWith("FLUX") ? 77 : 512);

// Width commits round away from the old value to a multiple of 16.
export function commitWidth(value: number, current: number | null | undefined): number {
  const old = current ?? 1024;
  if (value > old) return Math.ceil(value / 16) * 16;
  return Math.trunc(value / 16) * 16;
}

export function sizeFromMegapixels(mp: number, aspect: number): { width: number; height: number } {
  let height = Math.floor(Math.sqrt((mp * 1_000_000) / aspect));
  const r = height % 16;
  if (r !== 0) height = 16 - r < r ? height + (16 - r) : height - r;
  const width = Math.trunc(Math.floor((mp * 1_000_000) / height) / 16) * 16;
  return { width, height };
}

// Strength as the percentage the form shows, and back.
export const strengthToPercent = (s: number | null | undefined) => Math.round(100 * (1 - (s ?? 0.5)) * 1e5) / 1e5;
export const percentToStrength = (p: number) => Math.round((1 - p / 100) * 100) / 100;

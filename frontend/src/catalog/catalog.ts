// Reading the model catalogue: validation, entry keys, matching a render
// record to its entry, and the defaults an entry may apply.
import { ApiError } from "../foundation/apiError";
import type { AvailableLora, AvailableModel, AvailableModels } from "./types";

const maxSafe = 9007199254740991;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const present = (v: unknown) => v !== undefined && v !== null;
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === "string");
const numericDefaults = ["width", "height", "steps", "guidance", "time_shift", "img2imgstrength", "bitdepth", "frames"];

export const catalogVersionMessage = "This model catalog version is not supported. Refresh models in Settings or update the app.";
export const catalogInvalidMessage = "Invalid model catalog response.";
export const catalogDuplicateMessage = "Duplicate model catalog entries.";

function modelValid(m: unknown, pipelines: string[]): boolean {
  if (!isObject(m)) return false;
  if (typeof m.pipeline !== "string" || !pipelines.includes(m.pipeline)) return false;
  if (typeof m.reponame !== "string" || m.reponame.trim() === "") return false;
  if (!isTextList(m.modelfiles)) return false;
  if (present(m.bitdepth)) {
    const b = m.bitdepth;
    if (typeof b !== "number" || !Number.isInteger(b) || b <= 0 || b > maxSafe) return false;
  }
  if (present(m.supported_parameters) && !isTextList(m.supported_parameters)) return false;
  if (present(m.default_parameters)) {
    const d = m.default_parameters;
    if (!isObject(d)) return false;
    for (const name of numericDefaults) {
      const v = d[name];
      if (present(v) && (typeof v !== "number" || !Number.isFinite(v) || Math.abs(v) > maxSafe)) return false;
    }
    if (present(d.scheduler) && typeof d.scheduler !== "string") return false;
    if (present(d.img2img_mode) && String(d.img2img_mode) !== "Classic" && String(d.img2img_mode) !== "Guide") return false;
  }
  return true;
}

// Returns the value itself when it is a usable catalogue; nothing is copied
// or normalised.
export function validateModelCatalog(value: unknown): AvailableModels {
  if (!isObject(value) || value.schema_version !== 1) throw new ApiError("boundary", catalogVersionMessage);
  const invalid = () => new ApiError("boundary", catalogInvalidMessage);
  if (!isTextList(value.pipelines) || !Array.isArray(value.models)) throw invalid();
  if (!isObject(value.lora_groups) || !isObject(value.lora_groups_by_pipeline)) throw invalid();
  for (const groups of Object.values(value.lora_groups_by_pipeline)) if (!isTextList(groups)) throw invalid();
  for (const group of Object.values(value.lora_groups)) {
    if (!Array.isArray(group)) throw invalid();
    for (const l of group) if (!isObject(l) || typeof l.reponame !== "string" || !isTextList(l.modelfiles)) throw invalid();
  }
  const pipelines = value.pipelines;
  for (const m of value.models) if (!modelValid(m, pipelines)) throw invalid();
  const keys = new Set<string>();
  for (const m of value.models as AvailableModel[]) {
    const key = modelCatalogKey(m);
    if (keys.has(key)) throw new ApiError("boundary", catalogDuplicateMessage);
    keys.add(key);
  }
  return value as unknown as AvailableModels;
}

const files = (list: readonly string[] | null | undefined) => (list ?? []).filter((f) => f !== "");

export function modelCatalogKey(m: AvailableModel): string {
  return JSON.stringify([m.pipeline, m.reponame, m.bitdepth ?? null, files(m.modelfiles)]);
}

export interface CatalogRecord {
  pipeline?: string | null;
  reponame?: string | null;
  repofiles?: string[] | null;
  bitdepth?: number | null;
}

export function findCatalogModel(catalog: AvailableModels, record: CatalogRecord): AvailableModel | undefined {
  const wanted = files(record.repofiles);
  return catalog.models.find((m) => {
    if (m.pipeline !== record.pipeline || m.reponame !== record.reponame) return false;
    if (present(m.bitdepth) && m.bitdepth !== record.bitdepth) return false;
    const have = files(m.modelfiles);
    return have.length === wanted.length && have.every((f, i) => f === wanted[i]);
  });
}

const defaultNames = ["steps", "guidance", "scheduler", "time_shift", "img2imgstrength", "img2img_mode", "frames", "bitdepth"] as const;

export function catalogModelDefaults(m: AvailableModel | undefined): Record<string, number | string> {
  const out: Record<string, number | string> = {};
  if (!m || !m.default_parameters) return out;
  const supported = m.supported_parameters;
  for (const name of defaultNames) {
    const v = (m.default_parameters as Record<string, unknown>)[name];
    if (!present(v)) continue;
    if (supported && !supported.includes(name)) continue;
    out[name] = v as number | string;
  }
  return out;
}

export function differsFromModelDefaults(record: Record<string, unknown>, m: AvailableModel | undefined): boolean {
  for (const [name, def] of Object.entries(catalogModelDefaults(m))) {
    const v = record[name];
    if (typeof v === "number" && typeof def === "number") {
      if (!Number.isFinite(v) || Math.abs(v - def) > 0.000001 * Math.max(1, Math.abs(def))) return true;
    } else if (v !== def) {
      return true;
    }
  }
  return false;
}

export function catalogModelsFor(catalog: AvailableModels, pipeline: string | undefined): AvailableModel[] {
  return catalog.models.filter((m) => m.pipeline === pipeline);
}

// The LoRAs the catalogue suggests for a pipeline, group after group.
export function loraSuggestions(catalog: AvailableModels, pipeline: string | undefined): AvailableLora[] {
  const groups = (pipeline && catalog.lora_groups_by_pipeline[pipeline]) || [];
  return groups.flatMap((g) => catalog.lora_groups[g] ?? []);
}

export function modelLabel(m: AvailableModel): string {
  const f = files(m.modelfiles);
  return f.length > 0 ? `${m.reponame} / ${f.join(", ")}` : m.reponame;
}

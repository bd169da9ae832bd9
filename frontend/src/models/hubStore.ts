// What the Model Manager knows about the model hub: the open repository,
// its model information and detected pipeline, the selected file and the
// last search. One store for the page; it keeps its values while the
// screen is closed.
import { createRoot, createSignal } from "solid-js";
import { findCatalogModel } from "../catalog/catalog";
import type { AvailableModel, AvailableModels } from "../catalog/types";
import { fuzzyIncludes } from "../foundation/helpers";
import { NativeClient } from "../native/client";

export interface RepoSummary {
  organization: string;
  model: string;
  size: number;
}

export interface ModelInfo {
  id?: string;
  tags?: unknown;
  siblings?: unknown;
  gguf?: { architecture?: unknown } | null;
  config?: { diffusers?: { _class_name?: unknown } | null } | null;
  gated?: string | boolean | null;
  pipeline_tag?: unknown;
  downloads?: unknown;
  likes?: unknown;
  last_modified?: unknown;
  card_data?: unknown;
  safetensors?: unknown;
}

export interface ModelListInfo {
  id: string;
}

export interface FileMetadata {
  commit_hash?: string;
  etag?: string;
  size: number;
}

// The model hub is asked for the repositories matching the text, most
// downloaded first, in its own page size.
export function hubSearchParams(search: string): Record<string, unknown> {
  return { search, author: null, filter: null, sort: "downloads", direction: "-1", limit: null, full: null, config: null };
}

// Owner and name of "owner/name[/…]": the text before the first "/" and
// the text between the first and the second.
export function repoParts(id: string): { owner: string; name: string } {
  const parts = id.split("/");
  return { owner: parts[0] ?? "", name: parts[1] ?? "" };
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

// The pipeline a repository's model information points to; empty when
// nothing decides. The diffusers class name, when there is one, alone
// decides; then a flux GGUF; then a flux tag; then "schnell" in the id or
// a file name.
export function pipelineOf(model: ModelInfo): string {
  const gguf = model.gguf !== null && model.gguf !== undefined;
  const className = text(model.config?.diffusers?._class_name);
  if (className !== "") {
    if (className === "StableDiffusionXLPipeline") return "SDXL";
    if (className === "FluxPipeline") return gguf ? "FLUX_DEV_Q" : "FLUX_DEV";
    if (className === "StableDiffusion3Pipeline") return "SD35_LARGE";
    return "";
  }
  if (gguf && text(model.gguf?.architecture) === "flux") return "FLUX_DEV_Q";
  const tags = Array.isArray(model.tags) ? model.tags : [];
  if (text(tags[0]) !== "" && tags.some((t) => text(t).toLowerCase().includes("flux"))) return gguf ? "FLUX_DEV_Q" : "FLUX_DEV";
  const siblings = Array.isArray(model.siblings) ? model.siblings : [];
  const schnell =
    text(model.id).toLowerCase().includes("schnell") ||
    siblings.some((s) => text((s as { rfilename?: unknown } | null)?.rfilename).toLowerCase().includes("schnell"));
  if (schnell) return gguf ? "FLUX_SCHNELL_Q" : "FLUX_SCHNELL";
  return "";
}

// Where the model hub could not be reached and why, read from a model-hub
// command's failure text; undefined for every other failure (the hub's own
// refusals: no such repository, a gated one, an unreadable answer). The
// hub client says "request error: " and the request with its cause; the
// search says "HTTP error: error sending request for url (…)".
export function hubUnreachable(failure: unknown): { address: string; cause: string } | undefined {
  if (typeof failure !== "string") return undefined;
  const client = /^request error: [A-Z]+ (https?:\/\/[^/\s]+)\S*: ([\s\S]+)$/.exec(failure);
  if (client) return { address: client[1], cause: client[2] };
  const search = /^HTTP error: error sending request for url \((https?:\/\/[^/\s)]+)[^)]*\)$/.exec(failure);
  if (search) return { address: search[1], cause: "error sending request" };
  return undefined;
}

export function hubUnreachableText(where: { address: string; cause: string }): string {
  return `Could not reach the Hugging Face HUB at ${where.address}: ${where.cause}`;
}

// A byte count in decimal units: 1234 → "1.23 kB", 999999 → "1 MB".
const units = ["B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];
export function formatBytes(count: number): string {
  if (!Number.isFinite(count) || count <= 0) return "0 B";
  let e = Math.min(8, Math.max(0, Math.floor(Math.log10(count) / 3)));
  // log10 may land just under a whole number for exact powers of 1000.
  if (e < 8 && count >= 1000 ** (e + 1)) e += 1;
  let value = Math.round(count / 10 ** (3 * e - 2)) / 100;
  if (value >= 1000 && e < 8) {
    e += 1;
    value = 1;
  }
  return `${Number(value.toFixed(2))} ${units[e]}`;
}

// Percent of `local` of `remote`, at most 100; 0 while either is unknown.
export function progressPercent(local: number | undefined, remote: number | undefined): number {
  if (local === undefined || remote === undefined || !(remote > 0)) return 0;
  return Math.min(1, local / remote) * 100;
}

// True while some LoRA entry names this repository and file, without
// regard to case.
export function isActiveLora(loras: readonly { repo: string; files: string[] }[] | null | undefined, repo: string, file: string): boolean {
  const r = repo.toLowerCase();
  const f = file.toLowerCase();
  return (loras ?? []).some((l) => typeof l.repo === "string" && l.repo.toLowerCase() === r && (l.files ?? []).some((x) => typeof x === "string" && x.toLowerCase() === f));
}

// The catalogue entries whose repository matches the search text, in
// catalogue order, one per entry.
export function curatedModels(models: readonly AvailableModel[], search: string): AvailableModel[] {
  return search === "" ? [...models] : models.filter((m) => fuzzyIncludes(search, m.reponame));
}

// The cache folders matching the search text (the whole path is matched).
export function localFolders(paths: readonly string[], search: string): string[] {
  return search === "" ? [...paths] : paths.filter((p) => fuzzyIncludes(search, p));
}

// The stored token is shown only as dots, as many as it has characters up
// to twelve.
export function maskedToken(token: string): string {
  return "•".repeat(Math.min(token.length, 12));
}

// The model "Load Finetune" hands to Generate: the catalogue's entry for
// this pipeline, repository, selected file and bit depth, or else just the
// three, so the generate record keeps its bit depth.
export function finetuneModel(
  catalog: AvailableModels, pipeline: string, reponame: string, selected: string | undefined, bitdepth: number | null | undefined,
): Pick<AvailableModel, "pipeline" | "reponame" | "modelfiles" | "bitdepth"> {
  const modelfiles = selected ? [selected] : [];
  return findCatalogModel(catalog, { pipeline, reponame, repofiles: modelfiles, bitdepth: bitdepth ?? null }) ?? { pipeline, reponame, modelfiles };
}

function createModelHubStore() {
  const [repo, setRepo] = createSignal<RepoSummary | undefined>();
  const [model, setModel] = createSignal<ModelInfo | undefined>();
  const [pipeline, setPipeline] = createSignal("");
  const [modelfiles, setModelfiles] = createSignal<string | undefined>();
  const [search, setSearch] = createSignal("");
  const [hfReposList, setHfReposList] = createSignal<ModelListInfo[]>([]);

  const handleGetRepoInfo = async (id: string) => {
    setRepo(undefined);
    if (id === "") return;
    try {
      const answer = (await NativeClient.HuggingFace.getRepoInfo(id)) as RepoSummary | null;
      if (answer) setRepo(answer);
    } catch {
      // The total size stays hidden.
    }
  };
  const handleGetModelInfo = async (id: string) => {
    setModel(undefined);
    setPipeline("");
    if (id === "") return;
    try {
      const answer = (await NativeClient.HuggingFace.getModelInfo(id)) as ModelInfo | null;
      if (answer) setModel(answer);
    } catch {
      // The model lines stay hidden.
    }
  };
  const detectPipeline = () => {
    const m = model();
    if (!m) return;
    setPipeline("");
    setPipeline(pipelineOf(m));
  };
  // Why the last search found nothing: the hub could not be reached. Empty
  // after a search that got an answer, or failed for another reason.
  const [searchProblem, setSearchProblem] = createSignal("");
  // Answers that text too, for the caller's banner; otherwise "".
  const handleGetHfModelList = async (params: Record<string, unknown>): Promise<string> => {
    try {
      const answer = await NativeClient.HuggingFace.listModels(params);
      setHfReposList(Array.isArray(answer) ? (answer as ModelListInfo[]) : []);
      setSearchProblem("");
      return "";
    } catch (e) {
      console.error("hf_list_models", e);
      const where = hubUnreachable(e);
      setSearchProblem(where ? hubUnreachableText(where) : "");
      return searchProblem();
    }
  };
  return {
    repo, setRepo, model, setModel, pipeline, setPipeline, modelfiles, setModelfiles, search, setSearch,
    hfReposList, setHfReposList, handleGetRepoInfo, handleGetModelInfo, detectPipeline, handleGetHfModelList, searchProblem,
  };
}

export type ModelHubStore = ReturnType<typeof createModelHubStore>;

export const ModelHubStore: ModelHubStore = createRoot(() => createModelHubStore());

// What the Model Manager knows about the model hub: the open repository,
// its model information and detected pipeline, the selected file and the
// last search. One store for the page; it keeps its values while the
// screen is closed.
import { createRoot, createSignal } from "solid-js";
import { findCatalogModel } from "../catalog/catalog";
import { errorText } from "../foundation/apiError";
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

// How the downloads of a repository's files stand (`hf_download_progress`):
// those the native side runs now, and the partial files that interrupted
// ones left in the hub cache, which the next download resumes.
export interface RunningDownload {
  filename: string;
  etag: string;
  done: number;
  total: number;
  rate: number; // bytes per second over the last few seconds
  idle_ms: number; // since bytes last arrived
}
export interface PartialDownload {
  etag: string;
  size: number;
}
export interface DownloadProgress {
  running: RunningDownload[];
  partial: PartialDownload[];
}
// A repository folder of the hub cache with partial files
// (`hf_incomplete_downloads`).
export interface IncompleteRepo {
  folder: string;
  files: number;
  bytes: number;
  running: number;
}

const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const entries = (v: unknown): Record<string, unknown>[] =>
  Array.isArray(v) ? v.filter((e): e is Record<string, unknown> => typeof e === "object" && e !== null) : [];

// The answer of `hf_download_progress`, with anything malformed left out.
export function readDownloadProgress(answer: unknown): DownloadProgress {
  const o = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  return {
    running: entries(o.running).map((d) => ({
      filename: text(d.filename), etag: text(d.etag), done: count(d.done), total: count(d.total), rate: count(d.rate), idle_ms: count(d.idle_ms),
    })),
    partial: entries(o.partial).map((p) => ({ etag: text(p.etag), size: count(p.size) })),
  };
}

// The answer of `hf_incomplete_downloads`.
export function readIncompleteRepos(answer: unknown): IncompleteRepo[] {
  return entries(answer).map((i) => ({ folder: text(i.folder), files: count(i.files), bytes: count(i.bytes), running: count(i.running) }));
}

// After this long without bytes a running download reads as stalled.
export const stallMs = 5000;

// "34% · 1.7 MB/s", and while nothing arrives "… · nothing received for
// 12 s", so that a stall is told from a slow link. The percent is rounded
// down: 100% only once every byte is there.
export function runningDownloadText(d: RunningDownload): string {
  const percent = d.total > 0 ? Math.floor((Math.min(d.done, d.total) / d.total) * 100) : 0;
  const text = `${percent}% · ${formatBytes(d.rate)}/s`;
  return d.idle_ms >= stallMs ? `${text} · nothing received for ${Math.floor(d.idle_ms / 1000)} s` : text;
}

// What a partial file of an interrupted download says in its file's row.
export function partialDownloadText(size: number, total: number | undefined): string {
  const of = total !== undefined && total > 0 ? ` of ${formatBytes(total)}` : "";
  return `Incomplete: ${formatBytes(size)}${of} downloaded. Downloading again resumes it.`;
}

// The mark of a repository of the LOCAL list that holds partial files.
export function incompleteRepoText(i: IncompleteRepo): string {
  const files = i.files === 1 ? "1 file" : `${i.files} files`;
  const what = i.running >= i.files ? "Downloading" : "Incomplete";
  return `${what}: ${files}, ${formatBytes(i.bytes)} so far`;
}

// The banner's text for a failed download: the native side's own account
// of a transfer that stopped part-way (how far it got, the hub, how to go
// on) as it is; a hub that cannot be reached in the words used elsewhere.
export function downloadFailureText(file: string, failure: unknown): string {
  if (typeof failure === "string" && failure.startsWith("The download of ")) return failure;
  const where = hubUnreachable(failure);
  return `Could not download ${file}: ${where ? hubUnreachableText(where) : errorText(failure)}`;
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

import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge/transport";
import { BUILTIN_MODEL_CATALOG } from "../catalog/builtin";
import type { AvailableModel } from "../catalog/types";
import {
  curatedModels, downloadFailureText, finetuneModel, formatBytes, hubSearchParams, hubUnreachable, incompleteRepoText, isActiveLora, localFolders, maskedToken, type ModelInfo, ModelHubStore,
  partialDownloadText, pipelineOf, progressPercent, readDownloadProgress, readIncompleteRepos, repoParts, runningDownloadText,
} from "./hubStore";

describe("pipeline detection", () => {
  const flux = { _class_name: "FluxPipeline" };
  const cases: [string, ModelInfo, string][] = [
    ["SDXL class", { config: { diffusers: { _class_name: "StableDiffusionXLPipeline" } } }, "SDXL"],
    ["SD 3.5 class", { config: { diffusers: { _class_name: "StableDiffusion3Pipeline" } } }, "SD35_LARGE"],
    ["Flux class", { config: { diffusers: flux } }, "FLUX_DEV"],
    ["Flux class with gguf", { config: { diffusers: flux }, gguf: { architecture: "flux" } }, "FLUX_DEV_Q"],
    ["other class decides alone, whatever the tags", { id: "a/schnell", tags: ["flux"], config: { diffusers: { _class_name: "StableDiffusionPipeline" } } }, ""],
    ["flux gguf without class", { gguf: { architecture: "flux" } }, "FLUX_DEV_Q"],
    ["gguf of another architecture", { gguf: { architecture: "llama" } }, ""],
    ["Flux-LoRA tag", { id: "o/style", tags: ["lora", "Flux-LoRA"] }, "FLUX_DEV"],
    ["flux tag with gguf", { id: "o/x", tags: ["gguf", "flux"], gguf: {} }, "FLUX_DEV_Q"],
    ["first tag empty: the tags do not count", { id: "o/x", tags: ["", "flux"] }, ""],
    ["schnell in the id", { id: "black-forest-labs/FLUX.1-Schnell", tags: ["text-to-image"] }, "FLUX_SCHNELL"],
    ["flux tag before schnell", { id: "o/flux-schnell", tags: ["flux"] }, "FLUX_DEV"],
    ["schnell in a file name, gguf", { id: "o/x", siblings: [{ rfilename: "a.txt" }, { rfilename: "Schnell-Q4.gguf" }], gguf: { architecture: "x" } }, "FLUX_SCHNELL_Q"],
    ["gguf null counts as absent", { id: "o/schnell", gguf: null }, "FLUX_SCHNELL"],
    ["nothing decides", { id: "o/plain", tags: ["diffusers"], siblings: [] }, ""],
    ["empty class name falls through", { id: "o/schnell", config: { diffusers: { _class_name: "" } } }, "FLUX_SCHNELL"],
  ];
  it.each(cases)("%s", (_name, model, want) => expect(pipelineOf(model)).toBe(want));

  it("the store empties the pipeline first and keeps it empty without a model", () => {
    ModelHubStore.setModel(undefined);
    ModelHubStore.setPipeline("SDXL");
    ModelHubStore.detectPipeline();
    expect(ModelHubStore.pipeline()).toBe("SDXL");
    ModelHubStore.setModel({ id: "o/plain" });
    ModelHubStore.detectPipeline();
    expect(ModelHubStore.pipeline()).toBe("");
  });
});

describe("sizes and progress", () => {
  it.each([
    [0, "0 B"], [1, "1 B"], [999, "999 B"], [1000, "1 kB"], [1234, "1.23 kB"], [1235, "1.24 kB"], [1005, "1.01 kB"],
    [999_999, "1 MB"], [999_499, "999.5 kB"], [5_000_000_000, "5 GB"], [4_000_000_000, "4 GB"], [1e24, "1 YB"], [2.5e27, "2500 YB"],
  ])("%d bytes read %s", (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [4e9, 8e9, 50], [9e9, 8e9, 100], [0, 10, 0], [undefined, 10, 0], [5, undefined, 0], [5, 0, 0],
  ])("local %s of remote %s is %d%%", (l, r, want) => expect(progressPercent(l, r)).toBe(want));
});

describe("lists", () => {
  it("hub search parameters always carry every key", () => {
    expect(hubSearchParams("")).toEqual({ search: "", author: null, filter: null, sort: "downloads", direction: "-1", limit: null, full: null, config: null });
  });

  it.each([
    ["owner/name", "owner", "name"], ["owner/name/extra", "owner", "name"], ["noslash", "noslash", ""], ["", "", ""],
  ])("%s splits into %s and %s", (id, owner, name) => expect(repoParts(id)).toEqual({ owner, name }));

  it("curated search is a forgiving substring match on the repository", () => {
    const ids = (s: string) => curatedModels(BUILTIN_MODEL_CATALOG.models, s).map((m) => m.reponame);
    for (const s of ["turbo", "turbp"]) {
      expect(ids(s)).toContain("stabilityai/sdxl-turbo");
      expect(ids(s)).toContain("Tongyi-MAI/Z-Image-Turbo");
    }
    expect(ids("")).toHaveLength(BUILTIN_MODEL_CATALOG.models.length);
    expect(ids("zzzzqqqq")).toEqual([]);
  });

  it("one curated row per catalogue entry, also for one repository", () => {
    const m = (bitdepth: number): AvailableModel => ({
      pipeline: "SDXL", reponame: "o/r", modelfiles: [`f${bitdepth}`], bitdepth, supports_reference_images: false, max_reference_images: 0,
      architecture: { input_modalities: [], output_modalities: [] },
    });
    expect(curatedModels([m(16), m(32)], "o/r")).toHaveLength(2);
  });

  it("the local filter matches the whole cache path", () => {
    const paths = ["/h/hub/models--alpha--one", "/h/hub/models--qiro--tiny-sdxl"];
    expect(localFolders(paths, "models")).toEqual(paths);
    expect(localFolders(paths, "tiny-sdxl")).toEqual(["/h/hub/models--qiro--tiny-sdxl"]);
  });

  it("the token is never shown", () => {
    expect(maskedToken("")).toBe("");
    expect(maskedToken("hf_secret")).not.toContain("secret");
    expect(maskedToken("hf_" + "x".repeat(40))).toHaveLength(12);
  });
});

describe("Load Finetune", () => {
  const entry = (bitdepth: number | null, modelfiles: string[]): AvailableModel => ({
    pipeline: "SDXL", reponame: "o/sdxl", modelfiles, bitdepth, supports_reference_images: false, max_reference_images: 0,
    architecture: { input_modalities: [], output_modalities: [] },
  });
  const catalog = { ...BUILTIN_MODEL_CATALOG, models: [entry(32, []), entry(null, ["unet/a.safetensors"])] };
  it.each([
    ["no file, catalogue only at 32 bits, record at 16", undefined, 16, { pipeline: "SDXL", reponame: "o/sdxl", modelfiles: [] }],
    ["no file, record at 32", undefined, 32, catalog.models[0]],
    ["the selected file's entry, any bit depth", "unet/a.safetensors", 16, catalog.models[1]],
    ["a file the catalogue does not list", "b.safetensors", 16, { pipeline: "SDXL", reponame: "o/sdxl", modelfiles: ["b.safetensors"] }],
  ] as const)("%s", (_n, file, bits, want) => {
    const got = finetuneModel(catalog, "SDXL", "o/sdxl", file, bits);
    expect(got).toEqual(want);
    // Without an entry no bit depth is handed on, so the record keeps its own.
    if (!catalog.models.includes(got as AvailableModel)) expect("bitdepth" in got).toBe(false);
  });
});

describe("active LoRA", () => {
  const loras = [{ repo: "Owner/Style", files: ["Style.safetensors"], strength: 1 }];
  it.each([
    ["owner/style", "style.SAFETENSORS", true], ["owner/style", "other.safetensors", false], ["owner/other", "Style.safetensors", false],
  ])("%s %s → %s", (repo, file, want) => expect(isActiveLora(loras, repo, file)).toBe(want));
  it("no LoRAs, none active", () => expect(isActiveLora(null, "a/b", "c")).toBe(false));
});

describe("hub loaders", () => {
  afterEach(() => setTransport({ invoke: async (n) => { throw `${n} is not available in this build`; }, fileUrl: (p) => p }));

  function hubHost(answers: Record<string, unknown>) {
    const calls: [string, Record<string, unknown>][] = [];
    setTransport({
      async invoke(name, args) {
        calls.push([name, args]);
        if (!(name in answers)) throw `${name} failed`;
        return answers[name];
      },
      fileUrl: (p) => p,
    });
    return calls;
  }

  it("store a present answer, clear first, leave a failure cleared", async () => {
    const info = { id: "o/r", gated: "false" };
    const summary = { organization: "o", model: "r", size: 12 };
    let calls = hubHost({ hf_model_info: info, hf_repo_info: summary });
    ModelHubStore.setPipeline("SDXL");
    await Promise.all([ModelHubStore.handleGetModelInfo("o/r"), ModelHubStore.handleGetRepoInfo("o/r")]);
    expect(ModelHubStore.model()).toEqual(info);
    expect(ModelHubStore.pipeline()).toBe("");
    expect(ModelHubStore.repo()).toEqual(summary);
    expect(calls).toContainEqual(["hf_model_info", { reponame: "o/r" }]);

    calls = hubHost({});
    await Promise.all([ModelHubStore.handleGetModelInfo("o/gone"), ModelHubStore.handleGetRepoInfo("o/gone")]);
    expect(ModelHubStore.model()).toBeUndefined();
    expect(ModelHubStore.repo()).toBeUndefined();

    ModelHubStore.setRepo(summary);
    calls = hubHost({ hf_repo_info: summary });
    await ModelHubStore.handleGetRepoInfo("");
    expect(ModelHubStore.repo()).toBeUndefined();
    expect(calls).toEqual([]);
  });

  it("a search that cannot reach the hub says where, and a later answer clears it", async () => {
    hubHost({ hf_list_models: [{ id: "a/b" }] });
    await ModelHubStore.handleGetHfModelList(hubSearchParams("b"));
    setTransport({
      invoke: async () => { throw "HTTP error: error sending request for url (http://127.0.0.1:9/api/models?search=c)"; },
      fileUrl: (p) => p,
    });
    const said = await ModelHubStore.handleGetHfModelList(hubSearchParams("c"));
    expect(said).toBe("Could not reach the Hugging Face HUB at http://127.0.0.1:9: error sending request");
    expect(ModelHubStore.searchProblem()).toBe(said);
    expect(ModelHubStore.hfReposList()).toEqual([{ id: "a/b" }]);
    hubHost({ hf_list_models: [] });
    expect(await ModelHubStore.handleGetHfModelList(hubSearchParams("d"))).toBe("");
    expect(ModelHubStore.searchProblem()).toBe("");
  });

  it("a failed search keeps the last results", async () => {
    hubHost({ hf_list_models: [{ id: "a/b" }] });
    await ModelHubStore.handleGetHfModelList(hubSearchParams("b"));
    expect(ModelHubStore.hfReposList()).toEqual([{ id: "a/b" }]);
    const calls = hubHost({});
    await ModelHubStore.handleGetHfModelList(hubSearchParams("c"));
    expect(ModelHubStore.hfReposList()).toEqual([{ id: "a/b" }]);
    expect(calls[0]).toEqual(["hf_list_models", { params: hubSearchParams("c") }]);
  });
});

// The failure texts of the model-hub commands, as the native side words
// them: only those of a hub that could not be reached name an address.
describe("a hub that cannot be reached", () => {
  const cases: [string, unknown, { address: string; cause: string } | undefined][] = [
    ["connection refused", "request error: GET http://127.0.0.1:9/api/models/o/r/revision/main: Connection refused",
      { address: "http://127.0.0.1:9", cause: "Connection refused" }],
    ["no such host", "request error: GET https://hub.invalid/api/models/o/r/revision/main: Host not found (authoritative)",
      { address: "https://hub.invalid", cause: "Host not found (authoritative)" }],
    ["a time-out on a download", "request error: GET https://huggingface.co/o/r/resolve/main/a.bin: timed out",
      { address: "https://huggingface.co", cause: "timed out" }],
    ["the search's form", "HTTP error: error sending request for url (https://huggingface.co/api/models?search=x&sort=downloads)",
      { address: "https://huggingface.co", cause: "error sending request" }],
    ["an error answer of the hub", "request error: Request error: HTTP status 500 Internal Server Error for url (http://127.0.0.1:9/api/models/o/r)\nResponse body:\n\n", undefined],
    ["an unreadable answer", "request error: error decoding response body", undefined],
    ["no such repository", "Repository Not Found for url: https://huggingface.co/api/models/o/r/revision/main", undefined],
    ["a gated repository", "Cannot access gated repo for url: https://huggingface.co/o/r/resolve/main/a.bin", undefined],
    ["the search's status", "API error: API request failed with status: 503 Service Unavailable", undefined],
    ["not a text", { message: "request error: GET http://h/x: refused" }, undefined],
  ];
  it.each(cases)("%s", (_name, failure, want) => expect(hubUnreachable(failure)).toEqual(want));
});

describe("download progress", () => {
  const d = { filename: "w.bin", etag: "e", done: 17_825_792, total: 52_428_800, rate: 1_700_000, idle_ms: 400 };
  it.each([
    ["a slow link", d, "34% · 1.7 MB/s"],
    ["a stall says for how long nothing came", { ...d, rate: 120_000, idle_ms: 12_400 }, "34% · 120 kB/s · nothing received for 12 s"],
    ["just under the stall mark", { ...d, idle_ms: 4999 }, "34% · 1.7 MB/s"],
    ["100% only with every byte", { ...d, done: 52_428_799 }, "99% · 1.7 MB/s"],
    ["done", { ...d, done: 52_428_800, rate: 0 }, "100% · 0 B/s"],
    ["no size known", { ...d, total: 0, done: 10 }, "0% · 1.7 MB/s"],
  ])("%s", (_name, running, want) => expect(runningDownloadText(running)).toBe(want));

  it.each([
    [25_000_000, 52_428_800, "Incomplete: 25 MB of 52.43 MB downloaded. Downloading again resumes it."],
    [1234, undefined, "Incomplete: 1.23 kB downloaded. Downloading again resumes it."],
  ])("%d bytes kept of %s", (size, total, want) => expect(partialDownloadText(size, total)).toBe(want));

  it.each([
    [{ folder: "f", files: 1, bytes: 25_000_000, running: 0 }, "Incomplete: 1 file, 25 MB so far"],
    [{ folder: "f", files: 2, bytes: 3_000, running: 1 }, "Incomplete: 2 files, 3 kB so far"],
    [{ folder: "f", files: 1, bytes: 3_000, running: 1 }, "Downloading: 1 file, 3 kB so far"],
  ])("%o reads %s", (repo, want) => expect(incompleteRepoText(repo)).toBe(want));

  it("reads the native answers and leaves out what is malformed", () => {
    expect(readDownloadProgress({ running: [{ filename: "a", etag: "e", done: 5, total: 9, rate: 2, idle_ms: 1 }, null, "x"], partial: [{ etag: "p", size: -1 }] }))
      .toEqual({ running: [{ filename: "a", etag: "e", done: 5, total: 9, rate: 2, idle_ms: 1 }], partial: [{ etag: "p", size: 0 }] });
    expect(readDownloadProgress(null)).toEqual({ running: [], partial: [] });
    expect(readIncompleteRepos([{ folder: "/c/models--a--b", files: 1, bytes: 7, running: 0 }, 3])).toEqual([{ folder: "/c/models--a--b", files: 1, bytes: 7, running: 0 }]);
    expect(readIncompleteRepos({})).toEqual([]);
  });

  it.each([
    ["a stopped transfer says it all itself",
      "The download of w.bin from the Hugging Face HUB at http://127.0.0.1:5 stopped after 25 MB of 52.43 MB: the connection closed before the end of the body. Downloading it again resumes from there.",
      "The download of w.bin from the Hugging Face HUB at http://127.0.0.1:5 stopped after 25 MB of 52.43 MB: the connection closed before the end of the body. Downloading it again resumes from there."],
    ["a hub that cannot be reached", "request error: GET http://127.0.0.1:9/o/r/resolve/main/w.bin: Connection refused",
      "Could not download w.bin: Could not reach the Hugging Face HUB at http://127.0.0.1:9: Connection refused"],
    ["anything else as it is", "Entry Not Found for url: http://h/o/r/resolve/main/w.bin", "Could not download w.bin: Entry Not Found for url: http://h/o/r/resolve/main/w.bin"],
  ])("%s", (_name, failure, want) => expect(downloadFailureText("w.bin", failure)).toBe(want));
});

// The open repository of the Model Manager: what the hub says about it,
// its files with download, progress, delete and "Use Lora", the pipeline
// it is for with "Load Finetune"; and beside it a preview of the newest
// render with the generate record's model.
import { batch, createEffect, createMemo, createSignal, For, on, onCleanup, Show } from "solid-js";
import { catalogModelDefaults, differsFromModelDefaults, findCatalogModel } from "../catalog/catalog";
import { Button } from "../foundation/Button";
import { OptionSelect, useInterval } from "../foundation/controls";
import { formatNumber } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { ModelDefaultsButton } from "../generate/GenerateForm";
import { LocalImagePreview } from "../media/LocalImagePreview";
import { NativeClient } from "../native/client";
import { WorkPanel } from "../state/panels";
import { useUi } from "../state/ui";
import {
  type DownloadProgress, downloadFailureText, type FileMetadata, finetuneModel, formatBytes, hubUnreachable, hubUnreachableText, isActiveLora, ModelHubStore,
  partialDownloadText, progressPercent, readDownloadProgress, repoParts, runningDownloadText,
} from "./hubStore";
import { QuickGenerate } from "./QuickGenerate";

const json = (v: unknown) => JSON.stringify(v ?? null, null, 2);
const shown = (v: unknown) => (v === undefined || v === null ? "" : String(v));

export function RepositoryView(props: { reponame: string }) {
  const ui = useUi();
  const hub = ModelHubStore;
  const [files, setFiles] = createSignal<string[]>([]);
  const [loading, setLoading] = createSignal(true);
  const [showConfig, setShowConfig] = createSignal(false);
  // Set while the hub cannot be reached: why, and the files then shown are
  // those the hub cache holds.
  const [hubProblem, setHubProblem] = createSignal("");
  const id = () => props.reponame;

  // When the hub cannot be reached the view says so (here and on the
  // banner) and lists what the cache already holds. Other refusals (a
  // gated repository, no such repository) keep the loading line.
  const showCached = async (reponame: string, failure: unknown) => {
    const where = hubUnreachable(failure);
    if (!where) return;
    let cached: string[] = [];
    try {
      const answer = await NativeClient.HuggingFace.getCachedRepoFiles(reponame);
      if (Array.isArray(answer)) cached = answer;
    } catch (e) {
      console.error("hf_cached_repo_files", e);
    }
    if (id() !== reponame) return;
    const text = hubUnreachableText(where);
    batch(() => {
      setHubProblem(text);
      setFiles(cached);
      setLoading(false);
    });
    ui.setError(text);
  };
  const load = (reponame: string) => {
    setLoading(true);
    setFiles([]);
    setHubProblem("");
    void NativeClient.HuggingFace.getRepoFiles(reponame).then(
      (answer) => {
        if (!Array.isArray(answer) || id() !== reponame) return;
        setFiles(answer);
        setLoading(false);
      },
      (failure) => {
        if (id() === reponame) void showCached(reponame, failure);
      },
    );
    void hub.handleGetModelInfo(reponame);
    void hub.handleGetRepoInfo(reponame);
  };
  createEffect(on(id, load));

  // How the downloads of this repository's files stand, read every second
  // from the native side (no network): the rows show bytes, percent and
  // rate while a file downloads, and what an interrupted one left.
  const [downloads, setDownloads] = createSignal<DownloadProgress>({ running: [], partial: [] });
  const readDownloads = async () => {
    const reponame = id();
    try {
      const answer = readDownloadProgress(await NativeClient.HuggingFace.getDownloadProgress(reponame));
      if (id() === reponame) setDownloads(answer);
    } catch {
      // The rows keep what they showed.
    }
  };
  createEffect(on(id, () => setDownloads({ running: [], partial: [] })));
  useInterval(() => void readDownloads(), 1000);
  createEffect(
    on(hub.model, (model) => {
      if (model && id() !== "") hub.detectPipeline();
    }),
  );

  const loadFinetune = () => {
    const model = finetuneModel(ui.modelCatalog.value(), hub.pipeline(), id(), hub.modelfiles(), ui.generate.bitdepth);
    ui.selectCatalogModel(model as Parameters<typeof ui.selectCatalogModel>[0]);
    ui.setWorkPanel(WorkPanel.Txt2Img);
    ui.setShowQueue(true);
    ui.setShowRenders(true);
  };

  const parts = () => repoParts(id());
  const gated = () => {
    const m = hub.model();
    return m !== undefined && m.gated !== "false" && m.gated !== false;
  };
  return (
    <div class="repository-view" style={{ display: "flex", "flex-direction": "column", background: "rgba(0,0,0,0.8)", padding: "0.6em", "border-radius": ".4em", "margin-top": "0.5em" }}>
      <h2 style={{ margin: 0 }}>{parts().name}</h2>
      <h4 style={{ margin: 0 }}>{parts().owner}</h4>
      <h3 style={mergeStyles(styles.unit_small_bg, { margin: "0.3em 0", padding: "0.2em 0.4em" })}>{id()}</h3>
      <Show when={gated()}>
        <div class="gated-notice" style={mergeStyles(styles.border, { background: "rgba(0,0,0,0.9)", "font-size": "0.72em", padding: "0.3em 0.6em" })}>
          Gated Model requires HF Token
        </div>
      </Show>
      <Show when={hub.pipeline() !== ""}>
        <div style={{ display: "flex", gap: "0.5em", "align-items": "center", margin: "0.4em 0" }}>
          <div class="detected-pipeline" style={mergeStyles(styles.card, styles.border, { padding: "0.3em 0.6em" })}>{hub.pipeline()}</div>
          <Button onClick={loadFinetune}>Load Finetune</Button>
        </div>
      </Show>
      <Show when={hub.model()}>
        {(m) => (
          <div class="model-information" style={{ display: "flex", "flex-direction": "column", gap: "0.2em", margin: "0.4em 0" }}>
            <div>Pipeline: {shown(m().pipeline_tag)}</div>
            <div>Downloads: {shown(m().downloads)}</div>
            <div>Likes: {shown(m().likes)}</div>
            <div>Last Modified: {shown(m().last_modified)}</div>
            <div>Tags:</div>
            <div style={{ display: "flex", "flex-wrap": "wrap", gap: "0.3em", "max-width": "30em" }}>
              <For each={Array.isArray(m().tags) ? (m().tags as unknown[]) : []}>
                {(tag) => <span class="tag-chip" style={mergeStyles(styles.unit_small_bg, { "font-size": "0.75em", padding: "0.1em 0.4em", "border-radius": ".3em" })}>{shown(tag)}</span>}
              </For>
            </div>
            <div>
              <Button minimal active={showConfig()} aria-pressed={showConfig()} onClick={() => setShowConfig((s) => !s)}>
                View Config Info
              </Button>
            </div>
            <Show when={showConfig()}>
              <pre class="model-config" style={{ "font-size": "0.75em", "white-space": "pre-wrap", "overflow-wrap": "anywhere" }}>
                {`Card Data: ${json(m().card_data)}\nGGUG: ${json(m().gguf)}\nSafe Tensors: ${json(m().safetensors)}\nConfig:\n${json(m().config)}`}
              </pre>
            </Show>
          </div>
        )}
      </Show>
      <div class="repository-files" style={{ display: "flex", "flex-direction": "column", "align-items": "flex-start", "text-align": "left" }}>
        <h3 style={{ margin: "0.4em 0" }}>Repo Files</h3>
        <Show when={hub.repo()}>
          {(r) => <h4 style={{ margin: "0 0 0.4em 0" }}>Total Repository Size: {formatNumber(r().size / 1_000_000_000, 2)} GB</h4>}
        </Show>
        <div style={{ display: "flex", "flex-direction": "column", gap: "0.5em", "max-width": "42em", width: "100%" }}>
          <Show when={hubProblem()}>
            <div class="hub-unreachable" role="status" style={mergeStyles(styles.hubProblem, { display: "flex", "flex-direction": "column", "align-items": "flex-start", gap: "0.3em" })}>
              <span>{hubProblem()}</span>
              <span>{files().length > 0 ? "Showing the files already in the local cache." : "Nothing of this repository is in the local cache yet."}</span>
              <Button minimal onClick={() => load(id())}>Try again</Button>
            </div>
          </Show>
          <Show when={!loading()} fallback={<div>Loading files from the Hugging Face HUB</div>}>
            {/* Each new list makes its rows afresh: marks and sizes start over. */}
            <Show when={files()} keyed>
              {(list) => <For each={list}>{(file) => <RepositoryFileRow repo={id()} file={file} downloads={downloads()} onDownloadEnded={() => void readDownloads()} />}</For>}
            </Show>
          </Show>
        </div>
      </div>
    </div>
  );
}

// One file of the open repository. Its progress is the size of the file in
// the hub cache against the size the hub announces; a download runs in the
// native side, so the row only polls. While the native side downloads the
// file, `downloads` gives its bytes and rate; a partial file that an
// interrupted download left (matched by the file's etag) is marked.
export function RepositoryFileRow(props: { repo: string; file: string; downloads?: DownloadProgress; onDownloadEnded?: () => void }) {
  const ui = useUi();
  const hub = ModelHubStore;
  const [remote, setRemote] = createSignal<FileMetadata>();
  const [local, setLocal] = createSignal<{ size: number }>();
  const [downloading, setDownloading] = createSignal(false);
  const [percent, setPercent] = createSignal(0);

  void NativeClient.HuggingFace.getFileInfo(props.repo, props.file).then(
    (answer) => {
      if (answer && typeof (answer as FileMetadata).size === "number") setRemote(answer as FileMetadata);
    },
    () => {},
  );
  const localPath = async () => `${await NativeClient.HuggingFace.repoToLocalFolder(props.repo)}/${props.file}`;
  const readLocal = async () => {
    try {
      const meta = await NativeClient.Files.fileMetadata(await localPath());
      setLocal({ size: meta.size });
      if (percent() >= 100) setDownloading(false);
    } catch {
      setLocal(undefined);
      setPercent(0);
    }
  };
  createEffect(() => {
    const l = local();
    const r = remote();
    if (l && r) setPercent(progressPercent(l.size, r.size));
  });
  const running = () => props.downloads?.running.find((d) => d.filename === props.file);
  const partial = () => {
    const r = remote();
    if (local() || running() || !r?.etag) return undefined;
    return props.downloads?.partial.find((p) => p.etag === r.etag);
  };
  // The bar follows the running download, else the file on disk, else
  // what an interrupted download left.
  const barPercent = () => {
    const d = running();
    if (d) return progressPercent(d.done, d.total);
    const p = partial();
    if (p) return progressPercent(p.size, remote()?.size);
    return percent();
  };
  // While it downloads, the bytes received; after an interruption, the
  // bytes kept; each of the whole.
  const transferSizes = () => {
    const d = running();
    return d ? `${formatBytes(d.done)} / ${formatBytes(d.total)}` : `${formatBytes(partial()?.size ?? 0)} / ${formatBytes(remote()?.size ?? 0)}`;
  };
  const transferStatus = () => {
    const d = running();
    return d ? runningDownloadText(d) : partialDownloadText(partial()?.size ?? 0, remote()?.size);
  };
  useInterval(() => void readLocal(), 3000);

  const download = async () => {
    setDownloading(true);
    try {
      console.log("hf_download_file", await NativeClient.HuggingFace.downloadFile(props.repo, props.file));
    } catch (e) {
      console.error("hf_download_file", e);
      setDownloading(false);
      ui.setError(downloadFailureText(props.file, e));
    }
    props.onDownloadEnded?.();
  };
  const remove = async () => {
    try {
      await NativeClient.Files.deleteFile(await localPath());
    } catch {
      // The next read shows what is left.
    }
  };
  const activeLora = () => isActiveLora(ui.generate.loras, props.repo, props.file);
  const useLora = () => ui.setGenerate("loras", [...(ui.generate.loras ?? []), { repo: props.repo, files: [props.file], strength: 1 }]);
  const select = () => hub.setModelfiles(props.file);

  return (
    <div class={hub.modelfiles() === props.file ? "activefileitme" : "fileitem"} data-file={props.file} style={{ position: "relative", display: "flex", "flex-wrap": "wrap", "align-items": "center", gap: "0.5em", "border-radius": "6px", overflow: "hidden", padding: "0.3em 0.5em" }}>
      {/* An interrupted download's bar is amber: those bytes wait for the next download. */}
      <div class="file-progress" data-incomplete={partial() ? "true" : undefined} style={{ position: "absolute", left: 0, top: 0, bottom: 0, width: `${barPercent()}%`, background: partial() ? "rgba(175, 119, 8, 0.35)" : "rgba(8, 119, 175, 0.3)", "pointer-events": "none" }} />
      {/* Chosen with the keyboard too (Enter or Space), not only by a click. */}
      <div class="repo-file-name" role="button" tabindex={0} aria-pressed={hub.modelfiles() === props.file}
        style={{ position: "relative", "max-width": "20em", "overflow-wrap": "anywhere", flex: 1, cursor: "pointer" }} onClick={select}
        onKeyDown={(e) => {
          if (e.key !== "Enter" && e.key !== " ") return;
          e.preventDefault();
          select();
        }}>
        {props.file}
      </div>
      {/* The sizes take the width they need, so the file name is not
          broken over three lines beside a half-empty box. */}
      <div class="repo-file-sizes" style={{ position: "relative", flex: "0 0 auto", "white-space": "nowrap", "font-size": "0.8em", "text-align": "right", cursor: "pointer" }} onClick={select}>
        {/* On disk / on the hub; offline only the size on disk. */}
        <Show when={running() ?? partial()} fallback={
          <>
            <Show when={local()}>{(l) => formatBytes(l().size)}</Show>
            <Show when={local() && remote()}>{" / "}</Show>
            <Show when={remote()}>{(r) => formatBytes(r().size)}</Show>
          </>
        }>
          {transferSizes()}
        </Show>
      </div>
      <div style={{ position: "relative", display: "flex", gap: "0.3em", "align-items": "center" }}>
        <Show when={downloading() || running()}>
          <Icon name="spinner" title="Downloading" />
        </Show>
        <Show
          when={local()}
          fallback={
            <button type="button" class="button-panel" aria-label={`Download ${props.file}`} onClick={() => void download()}>
              <Icon name="download" />
            </button>
          }
        >
          <button type="button" class="button-panel" aria-label={`Delete ${props.file}`} onClick={() => void remove()}>
            <Icon name="bin" />
          </button>
        </Show>
        <Show when={props.file.endsWith("safetensors")}>
          <Button active={activeLora()} aria-pressed={activeLora()} style={{ width: "8em" }} onClick={useLora}>
            {activeLora() ? "Lora Active" : "Use Lora"}
          </Button>
        </Show>
      </div>
      <Show when={running() ?? partial()}>
        <div class="download-status" role="status" style={{ position: "relative", width: "100%", "font-size": "0.75em", opacity: 0.85 }}>
          {transferStatus()}
        </div>
      </Show>
    </div>
  );
}

// The generate record's model with a pipeline selector, and the newest
// render of the renders folder.
export function ModelPreviewPanel() {
  const ui = useUi();
  const [newest, setNewest] = createSignal<string>();
  const catalog = () => ui.modelCatalog.value();
  const pipelines = createMemo(() => {
    const listed = catalog().pipelines;
    const current = ui.generate.pipeline ?? "";
    return current !== "" && !listed.includes(current) ? [...listed, current] : listed;
  });
  const matched = createMemo(() => findCatalogModel(catalog(), ui.generate));
  const defaults = createMemo(() => catalogModelDefaults(matched()));

  const readNewest = async () => {
    try {
      const paths = await NativeClient.Files.listRenderDir();
      if (Array.isArray(paths) && paths.length > 0) setNewest(paths[0]);
    } catch {
      // The last render stays.
    }
  };
  useInterval(() => void readNewest(), 1000);
  onCleanup(() => setNewest(undefined));

  return (
    <div class="model-preview" style={mergeStyles(styles.unit_bg, { display: "flex", "flex-direction": "column", flex: 1, height: "100%", "min-width": 0 })}>
      <div style={{ display: "flex", "align-items": "center", gap: "0.5em", "min-height": "2.5em", "flex-wrap": "wrap", padding: "0 0.5em" }}>
        <h5 style={{ margin: 0 }}>Model</h5>
        <h5 style={{ margin: 0, "overflow-wrap": "anywhere" }}>{ui.generate.reponame ?? ""}</h5>
        <h5 style={{ margin: 0 }}>Pipeline</h5>
        <div style={{ display: "flex", gap: "0.4em", "align-items": "center" }}>
          {/* As wide as the longest pipeline name (never narrower than 9em):
              a fixed 9em cut "DIFFUSERS_Z-IMAGE" short. */}
          <span style={{ "min-width": "9em", "max-width": "100%", display: "inline-flex" }}>
            <OptionSelect
              label="Model preview pipeline"
              class="select-project"
              options={pipelines()}
              value={ui.generate.pipeline ?? ""}
              format={(p) => (catalog().pipelines.includes(p) ? p : `${p} (unavailable)`)}
              onChange={(pipeline) =>
                ui.selectCatalogModel({ pipeline, reponame: ui.generate.reponame ?? "", modelfiles: ui.generate.repofiles ?? [] } as Parameters<typeof ui.selectCatalogModel>[0])
              }
            />
          </span>
          <ModelDefaultsButton
            hasDefaults={Object.keys(defaults()).length > 0}
            differs={differsFromModelDefaults(ui.generate as Record<string, unknown>, matched())}
            disabled={false}
            onReset={() => ui.setGenerate(defaults() as never)}
          />
        </div>
      </div>
      <div style={mergeStyles(styles.unit, { flex: 1, "min-height": 0 })}>
        <div style={{ display: "flex", background: "rgba(0,0,0,.5)", width: "100%", height: "100%", "align-items": "center", "justify-content": "center", overflow: "hidden" }}>
          <Show when={newest()} fallback={<p style={{ "max-width": "1024px", "text-align": "center", padding: "1em" }}>Enter a prompt to generate with this model on your local GPU</p>}>
            {(path) => (
              <div style={{ display: "contents" }} onClick={() => ui.setFullScreenImage(ui.generate.filename ?? "")}>
              <LocalImagePreview
                path={path()}
                reloadMs={2000}
                noFullscreen
                alt="Newest render"
                style={{ "max-width": "min(100%, 1024px)", "max-height": "min(100%, 1024px)", "object-fit": "contain", cursor: "pointer" }}
                class="model-preview-image"
              />
              </div>
            )}
          </Show>
        </div>
      </div>
      <QuickGenerate />
    </div>
  );
}

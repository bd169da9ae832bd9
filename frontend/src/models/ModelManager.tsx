// The Model Manager: finds model-hub repositories (in the local hub cache,
// in the model catalogue, on the hub), opens one, and keeps the hub token.
import { createEffect, createMemo, createSignal, For, on, onMount, Show } from "solid-js";
import type { AvailableModel } from "../catalog/types";
import { Button } from "../foundation/Button";
import { useInterval } from "../foundation/controls";
import { hubFolderToRepo } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { NativeClient } from "../native/client";
import { useUi } from "../state/ui";
import {
  curatedModels, hubSearchParams, incompleteRepoText, type IncompleteRepo, localFolders, maskedToken, ModelHubStore, readIncompleteRepos, repoParts,
} from "./hubStore";
import { ModelPreviewPanel, RepositoryView } from "./RepositoryView";

export type ModelListMode = "LOCAL" | "CURATED" | "SEARCH";
const modes: ModelListMode[] = ["LOCAL", "CURATED", "SEARCH"];

export function ModelManagerScreen() {
  const ui = useUi();
  const hub = ModelHubStore;
  const [mode, setMode] = createSignal<ModelListMode>("LOCAL");
  const [local, setLocal] = createSignal<string[]>([]);
  const [token, setToken] = createSignal("");
  const [settingsOpen, setSettingsOpen] = createSignal(false);

  const readToken = async () => {
    try {
      setToken(String((await NativeClient.HuggingFace.getHuggingfaceToken()) ?? ""));
    } catch (e) {
      ui.setError(typeof e === "string" ? e : String((e as { message?: unknown })?.message ?? e));
    }
  };
  // The cache folders that hold partial files of interrupted (or running)
  // downloads, by folder: their rows are marked.
  const [incomplete, setIncomplete] = createSignal<Map<string, IncompleteRepo>>(new Map());
  const readLocal = async () => {
    const search = hub.search();
    try {
      const paths = await NativeClient.HuggingFace.listHuggingfaceCache();
      setLocal(localFolders(Array.isArray(paths) ? paths : [], search));
    } catch (e) {
      console.error("list_huggingface_cache", e);
    }
    try {
      const partial = readIncompleteRepos(await NativeClient.HuggingFace.listIncompleteDownloads());
      setIncomplete(new Map(partial.map((i) => [i.folder, i])));
    } catch (e) {
      console.error("hf_incomplete_downloads", e);
    }
  };
  onMount(() => void readToken());
  useInterval(() => void readLocal(), 5000);
  // Every opening searches once, and every new search text searches again.
  // A hub that cannot be reached is said on the banner as well.
  createEffect(
    on(hub.search, (search) =>
      void hub.handleGetHfModelList(hubSearchParams(search)).then((problem) => {
        if (problem) ui.setError(problem);
      }),
    ),
  );

  const curated = createMemo(() => curatedModels(ui.modelCatalog.value().models, hub.search()));

  let searchField: HTMLInputElement | undefined;
  return (
    <div class="model-manager" style={mergeStyles(styles.viewContainer, styles.unit_bg, { border: "none", "box-sizing": "border-box", width: "100%", height: "100%", overflow: "hidden" })}>
      <h2 style={{ margin: "0.5em 0" }}>Model &amp; Finetune Manager</h2>
      <div>
        <Button minimal active={settingsOpen()} aria-expanded={settingsOpen()} onClick={() => setSettingsOpen((o) => !o)}>
          Hugging Face Settings <Icon name="gear" />
        </Button>
      </div>
      <Show when={settingsOpen()}>
        <HubTokenPanel token={token()} onSaved={() => { void readToken(); setSettingsOpen(false); }} />
      </Show>
      <div style={{ display: "flex", gap: "0.5em", width: "100%", height: "calc(100% - 5.5em)", "min-height": 0 }}>
        <div class="model-lists" style={{ display: "flex", "flex-direction": "column", "max-width": "18em", width: "18em", "flex-shrink": 0, "min-height": 0 }}>
          <div role="group" aria-label="Model lists" style={{ display: "flex", gap: "0.3em" }}>
            <For each={modes}>
              {(m) => (
                <Button minimal active={mode() === m} aria-pressed={mode() === m} onClick={() => setMode(m)}>
                  {m}
                </Button>
              )}
            </For>
          </div>
          <div style={{ display: "flex", "align-items": "center", gap: "0.3em", margin: "0.4em 0" }}>
            <span style={{ display: "flex", flex: 1, "min-width": 0, position: "relative", "align-items": "center" }}>
            <input
              ref={searchField}
              type="text"
              placeholder="search"
              aria-label="Search models"
              autofocus
              autocorrect="off"
              autocomplete="off"
              value={hub.search()}
              onChange={(e) => hub.setSearch(e.currentTarget.value)}
              style={{ flex: 1, "min-width": 0, "padding-right": "1.8em" }}
            />
            <Show when={hub.search() !== ""}>
              <button type="button" class="button-minimal" aria-label="Clear search" style={{ position: "absolute", right: "0.2em" }} onClick={() => hub.setSearch("")}>
                <Icon name="circleX" />
              </button>
            </Show>
            </span>
            <Button minimal aria-label="Search" onClick={() => searchField && hub.setSearch(searchField.value)}>
              <Icon name="search" />
            </Button>
          </div>
          <div class="model-list" role="list" aria-label={`${mode()} models`} style={{ display: "flex", "flex-direction": "column", "overflow-y": "auto", height: "calc(100% - 5.6em)", "padding-right": "0.3em" }}>
            <Show when={mode() === "LOCAL"}>
              <For each={local()}>{(folder) => <RepositoryRow foldername={folder} incomplete={incomplete().get(folder)} />}</For>
            </Show>
            <Show when={mode() === "CURATED"}>
              <For each={curated()}>{(m) => <RepositoryRow checkpoint={m} reponame={m.reponame} />}</For>
            </Show>
            <Show when={mode() === "SEARCH"}>
              <Show when={hub.searchProblem()}>
                <div class="hub-unreachable" role="status" style={styles.hubProblem}>{hub.searchProblem()}</div>
              </Show>
              <For each={hub.hfReposList()}>{(item) => <RepositoryRow reponame={item.id} />}</For>
            </Show>
          </div>
        </div>
        <div class="repository-area" style={{ display: "flex", "flex-wrap": "wrap", "align-content": "flex-start", flex: 1, gap: "0.5em", "min-width": 0, "min-height": 0, "overflow-y": "auto" }}>
          <div class="repository-column" style={{ display: "flex", "flex-direction": "column", flex: "1 1 20em", "min-width": 0 }}>
            <div style={{ display: "flex", "align-items": "center", gap: "0.3em" }}>
              <span style={{ display: "flex", flex: 1, "min-width": 0, position: "relative", "align-items": "center" }}>
              <input
                type="text"
                placeholder="repo url"
                aria-label="Repository"
                autofocus
                minLength={20}
                value={ui.modelrepo()}
                onChange={(e) => ui.setModelrepo(e.currentTarget.value)}
                style={{ flex: 1, "min-width": 0, "padding-right": "1.8em" }}
              />
              <Show when={ui.modelrepo() !== ""}>
                <button type="button" class="button-minimal" aria-label="Clear repository" style={{ position: "absolute", right: "0.2em" }} onClick={() => ui.setModelrepo("")}>
                  <Icon name="circleX" />
                </button>
              </Show>
              </span>
              <Button style={{ "flex-shrink": 0 }}
                onClick={(e) => {
                  const field = (e.currentTarget as HTMLElement).parentElement?.querySelector("input");
                  if (field) ui.setModelrepo(field.value);
                }}
              >
                Get Model Repo
              </Button>
            </div>
            <Show when={ui.modelrepo() !== ""}>
              <RepositoryView reponame={ui.modelrepo()} />
            </Show>
          </div>
          <Show when={ui.modelrepo() !== ""}>
            <div style={{ display: "flex", flex: "1 1 16em", "min-width": 0, "min-height": "24em" }}>
              <ModelPreviewPanel />
            </div>
          </Show>
        </div>
      </div>
    </div>
  );
}

// One repository of a list: a cache folder (LOCAL), a catalogue entry
// (CURATED) or a hub id (SEARCH).
export function RepositoryRow(props: { reponame?: string; foldername?: string; checkpoint?: AvailableModel; incomplete?: IncompleteRepo }) {
  const ui = useUi();
  const hub = ModelHubStore;
  const [deleting, setDeleting] = createSignal(false);
  const id = () => props.reponame ?? (props.foldername !== undefined ? hubFolderToRepo(props.foldername) : undefined) ?? "";
  const parts = () => repoParts(id());
  const open = () => {
    hub.setPipeline("");
    ui.setModelrepo(id());
    if (props.checkpoint) hub.setModelfiles(props.checkpoint.modelfiles?.[0]);
  };
  const remove = async (e: MouseEvent) => {
    e.stopPropagation();
    if (props.foldername === undefined) return;
    setDeleting(true);
    try {
      await NativeClient.Files.deleteDirectory(props.foldername);
    } catch (err) {
      console.error("delete_directory", err);
    } finally {
      setDeleting(false);
    }
  };
  return (
    <div
      role="listitem"
      class="repository-row"
      data-repo={id()}
      style={mergeStyles(styles.listitem, { flex: "none", cursor: "pointer", background: id() === ui.modelrepo() ? "rgba(255,255,255,0.06)" : "auto" })}
      tabindex={0}
      onClick={open}
      onKeyDown={(e) => {
        // Opened with the keyboard too; a key on its delete button stays there.
        if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        open();
      }}
    >
      <div style={{ display: "flex", width: "100%", "justify-content": "space-between", "flex-wrap": "wrap", gap: "0.4em" }}>
        <h3 style={{ margin: 0, "overflow-wrap": "anywhere" }}>{parts().name}</h3>
        <h4 style={{ margin: 0, "overflow-wrap": "anywhere" }}>{parts().owner}</h4>
      </div>
      <div style={{ display: "flex", width: "100%", "justify-content": "space-between", "align-items": "center" }}>
        <h4 style={{ margin: 0, "overflow-wrap": "anywhere", opacity: 0.6 }}>{id()}</h4>
        <Show when={props.foldername !== undefined}>
          <Show when={!deleting()} fallback={<Icon name="spinner" size="0.8em" />}>
            <button type="button" class="button-minimal" aria-label={`Delete ${id() || props.foldername}`} onClick={(e) => void remove(e)}>
              <Icon name="bin" size="0.8em" />
            </button>
          </Show>
        </Show>
      </div>
      {/* Partial files that the next download of each file resumes. */}
      <Show when={props.incomplete}>
        {(i) => <div class="incomplete-mark" style={{ "font-size": "0.75em", color: "rgb(240, 180, 80)" }}>{incompleteRepoText(i())}</div>}
      </Show>
    </div>
  );
}

const tokenDocs = "https://huggingface.co/docs/hub/security-tokens";
const licenceExample = "https://huggingface.co/stabilityai/stable-diffusion-3.5-large";

function HubTokenPanel(props: { token: string; onSaved: () => void }) {
  const [editing, setEditing] = createSignal(false);
  const [typed, setTyped] = createSignal("");
  const save = async () => {
    try {
      await NativeClient.HuggingFace.setHuggingfaceToken(typed());
      setEditing(false);
      props.onSaved();
    } catch (e) {
      console.error("set_huggingface_token", e);
    }
  };
  return (
    <div class="hub-token-panel" style={mergeStyles(styles.unit_small, { display: "flex", "flex-direction": "column", "align-items": "flex-start", gap: "0.4em" })}>
      <div>
        Your Token: <span class="masked-token">{maskedToken(props.token)}</span>
      </div>
      <Show
        when={editing()}
        fallback={<Button onClick={() => setEditing(true)}>Update your HF Token</Button>}
      >
        <div style={{ display: "flex", gap: "0.4em" }}>
          <input type="password" aria-label="HF Token" autofocus autocomplete="off" onChange={(e) => setTyped(e.currentTarget.value)} />
          <Button onClick={() => void save()}>Save</Button>
        </div>
      </Show>
      <div>
        You need a HF Token to get some Model and Finetunes from the HF HUB.{" "}
        <a href={tokenDocs} target="_blank" rel="noreferrer">Documentation on HF Tokens</a>
      </div>
      <div>
        After you create an account on Hugging Face you need to accept the License Agreement for each model. Like{" "}
        <a href={licenceExample} target="_blank" rel="noreferrer">Stable Diffusion 3.5 Large</a>
      </div>
    </div>
  );
}

import { createEffect, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
import { Button } from "../foundation/Button";
import { errorText } from "../foundation/apiError";
import { useDismissWhile } from "../foundation/dismiss";
import { baseName } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { styles } from "../foundation/styles";
import { openPath } from "../generate/GenerateScreen";
import { LocalImagePreview } from "../media/LocalImagePreview";
import { NativeClient } from "../native/client";
import { GalleryTab, galleryTabTitles } from "../state/panels";
import { projectLabel, projectNameProblem } from "../state/projects";
import { useUi } from "../state/ui";
import { CloudGalleryView, GalleryTile } from "./CloudGalleryView";
import { cancelledRenders, renderFileStore } from "./renderFiles";

export function GalleryPanel() {
  const ui = useUi();
  return (
    <div class="gallery-panel" style={{ display: "flex", "flex-direction": "column", height: "100%", "min-height": 0, overflow: "hidden" }}>
      <GalleryHeader />
      <Show when={ui.browserView() !== GalleryTab.Cloud} fallback={<CloudGalleryView />}>
        <div id="local-panel" style={{ "min-height": 0, height: "100%", display: "flex", "flex-direction": "column" }}>
          <LocalGallery />
        </div>
      </Show>
    </div>
  );
}

function GalleryHeader() {
  const ui = useUi();
  const tab = (t: GalleryTab) => (
    <Button panel aria-label={galleryTabTitles[t]} title={galleryTabTitles[t]} active={ui.browserView() === t} aria-pressed={ui.browserView() === t} onClick={() => ui.setBrowserView(t)}>
      {galleryTabTitles[t]}
    </Button>
  );
  return (
    <div class="gallery-header" style={{ padding: "0.3em 0.5em" }}>
      <div style={{ display: "flex", "align-items": "center", "justify-content": "space-between", gap: "0.5em", "flex-wrap": "wrap" }}>
        <span style={styles.toolbarTitle}>{galleryTabTitles[ui.browserView()]}</span>
        <div role="group" aria-label="Gallery location" class="gallery-tabs" style={{ display: "flex", gap: "4px", "flex-wrap": "wrap", "justify-content": "flex-end" }}>
          {tab(GalleryTab.Renders)}
          {tab(GalleryTab.Cloud)}
          {tab(GalleryTab.Files)}
        </div>
      </div>
      <Show when={ui.browserView() === GalleryTab.Renders}>
        <ProjectBar />
      </Show>
      <Show when={ui.browserView() === GalleryTab.Files}>
        <span> File browser soon..</span>
      </Show>
    </div>
  );
}

function ProjectBar() {
  const ui = useUi();
  const [creating, setCreating] = createSignal(false);
  const [name, setName] = createSignal("");
  onMount(() => {
    const t = setInterval(() => void ui.getProjects(), 2000);
    // The first listing comes at once, so the selector is usable right away.
    void ui.getProjects();
    onCleanup(() => clearInterval(t));
  });
  const create = () => {
    const problem = projectNameProblem(name());
    if (problem) {
      ui.setError(problem);
      return;
    }
    const project = name().trim();
    NativeClient.Files.createRenderProject(project).then(
      () => void ui.getProjects(),
      (e) => {
        console.error("create_render_project", e);
        ui.setError(errorText(e));
      },
    );
    setCreating(false);
    setName("");
  };
  return (
    <div class="project-bar" style={{ display: "flex", "flex-wrap": "wrap", "align-items": "center", gap: "0.3em", "margin-top": "0.3em" }}>
      {/* The chooser gives way before the new-project button wraps under it. */}
      <div style={{ display: "flex", "align-items": "center", "min-width": 0, "max-width": "100%" }}>
        <select class="select-project" aria-label="Project" style={{ width: "8em", "min-width": 0 }} value={ui.currentProject()} onChange={(e) => {
          ui.setCurrentProject(e.currentTarget.value);
          // ".." at the top stays at the top: show what is current.
          e.currentTarget.value = ui.currentProject();
        }}>
          <For each={ui.projectOptions()}>{(p) => <option value={p} selected={p === ui.currentProject()}>{projectLabel(p)}</option>}</For>
          <Show when={!ui.projectOptions().includes(ui.currentProject())}>
            <option value={ui.currentProject()} selected>{projectLabel(ui.currentProject())}</option>
          </Show>
        </select>
        <Button minimal style={{ "margin-left": "1.5em" }} aria-label="New project" title="New project" aria-expanded={creating()} onClick={() => setCreating((c) => !c)}>
          <Icon name="plus" size={12} />
        </Button>
      </div>
      <Show when={creating()}>
        <div class="create-row" style={{ display: "flex", gap: "0.3em", width: "100%" }}>
          <input type="text" aria-label="Project name" style={{ width: "10em", flex: 1, "min-width": 0, background: "rgba(128,128,128,0.1)" }} value={name()} onChange={(e) => setName(e.currentTarget.value)}
            onKeyDown={(e) => { if (e.key === "Enter") { setName(e.currentTarget.value); create(); } }} />
          <Button power onClick={create}>CREATE</Button>
        </div>
      </Show>
    </div>
  );
}

function LocalGallery() {
  const ui = useUi();
  const read = () => void renderFileStore.handleGetRenderFiles(ui.currentProject(), ui.reportUnavailable);
  createEffect(on(ui.currentProject, read));
  // The queue names the files of cancelled renders before their own
  // records say so.
  const readQueue = () => void NativeClient.Queue.getQueue().then(cancelledRenders.takeQueue, () => undefined);
  onMount(() => {
    const t = setInterval(read, 1024);
    readQueue();
    const q = setInterval(readQueue, 2000);
    onCleanup(() => {
      clearInterval(t);
      clearInterval(q);
    });
  });
  return (
    <section aria-label="Local gallery" style={{ display: "flex", "flex-direction": "column", height: "100%", "min-height": 0 }}>
      <div class="scrollbar gallery-grid" style={{ display: "flex", "flex-wrap": "wrap", gap: "6px", "justify-content": "center", "align-content": "flex-start", "overflow-y": "auto", "overflow-x": "hidden", flex: 1, padding: "0.3em" }}>
        <For each={renderFileStore.renderFiles()}>{(p) => <LocalGalleryItem path={p} />}</For>
      </div>
    </section>
  );
}

function LocalGalleryItem(props: { path: string }) {
  const ui = useUi();
  const [more, setMore] = createSignal(false);
  const [confirming, setConfirming] = createSignal(false);
  let tile: HTMLDivElement | undefined;
  // A press on the tile does not move the focus: the buttons that opened
  // the row and the confirmation are named, so the focus goes back there.
  const button = (label: string) => () => tile?.querySelector<HTMLElement>(`button[aria-label="${CSS.escape(label)}"]`);
  useDismissWhile(more, { close: () => setMore(false), opener: button(`More actions for ${baseName(props.path)}`) });
  useDismissWhile(confirming, { close: () => setConfirming(false), opener: button(`Delete ${baseName(props.path)}`) });
  createEffect(() => cancelledRenders.readFile(props.path));
  const cancelled = () => cancelledRenders.isCancelled(props.path);
  const active = () => ui.generate.filename === props.path;
  createEffect(() => {
    if (active()) tile?.scrollIntoView({ behavior: "smooth", block: "center" });
  });
  // The file becomes the first source even when its size cannot be read;
  // the size then stays as it was.
  const useAsSource = async () => {
    ui.setGenerate({ img2img: props.path, filename: "" });
    try {
      const size = await NativeClient.Image.getImageMetadata(props.path);
      ui.setGenerate({ width: size.width, height: size.height });
    } catch (e) {
      console.error("get_image_metadata", e);
    }
  };
  const move = (v: string) => {
    if (v === ui.currentProject()) return;
    NativeClient.Files.moveToProject(props.path, v).catch((e) => {
      console.error("move_to_project", e);
      ui.setError(errorText(e));
    });
    setMore(false);
  };
  const remove = () => {
    setConfirming(false);
    NativeClient.Files.deleteRenderFile(props.path).catch((e) => {
      console.error("delete_render_file", e);
      ui.setError(errorText(e));
    });
  };
  return (
    <GalleryTile ref={(el) => (tile = el)} path={props.path} active={active()}>
      <LocalImagePreview path={props.path} alt={cancelled() ? `${baseName(props.path)}, cancelled before it finished` : baseName(props.path)} class="tile-image" />
      <Show when={cancelled()}>
        <span class="badge-cancelled" title="The render was cancelled: this image is where it stopped" aria-label="Cancelled render, not finished">Cancelled</span>
      </Show>
      <div class="tile-actions" style={{ display: "flex", "font-size": "0.72em", gap: "0.2em" }}>
        <Button minimal aria-label={`Load ${baseName(props.path)}`} title="Load render" onClick={() => void ui.handleLoadRender(props.path)}>
          <Icon name="document" size={12} />
        </Button>
        <Button minimal aria-label={`Open ${baseName(props.path)}`} title="Open" onClick={() => void openPath(props.path).catch((e) => ui.setError(errorText(e)))}>
          <Icon name="folder" size={12} />
        </Button>
        <Button minimal aria-label={`More actions for ${baseName(props.path)}`} title="More" aria-expanded={more()} onClick={() => setMore((m) => !m)}>
          <Icon name="dots" size={12} />
        </Button>
      </div>
      <Show when={more()}>
        <div class="tile-more" style={{ display: "flex", "font-size": "0.72em", gap: "0.2em", "align-items": "center" }}>
          <Button minimal aria-label={`Use ${baseName(props.path)} as source`} title="Use as source image" onClick={() => void useAsSource()}>Src</Button>
          <select class="select-project" aria-label={`Move ${baseName(props.path)} to project`} value="" onChange={(e) => { const v = e.currentTarget.value; e.currentTarget.value = ""; if (v) move(v); }}>
            <option value="" disabled hidden selected>Move to</option>
            <For each={ui.projectOptions()}>{(p) => <option value={p}>{projectLabel(p)}</option>}</For>
          </select>
          <Button minimal aria-label={`Delete ${baseName(props.path)}`} title="Delete" onClick={() => setConfirming(true)}>
            <Icon name="bin" size={12} />
          </Button>
        </div>
      </Show>
      <Show when={confirming()}>
        <div role="group" aria-label="Delete render confirmation" class="tile-confirm" style={{ position: "absolute", inset: 0, "z-index": 1, padding: ".6em", background: "rgb(40,30,30)", border: "1px solid #80534f", "border-radius": ".4em", "font-size": ".85em", display: "flex", "flex-direction": "column", gap: ".5em" }}>
          <span>{`Delete ${baseName(props.path)}? This cannot be undone.`}</span>
          <button type="button" class="button" ref={(el) => queueMicrotask(() => el.focus())} onClick={() => setConfirming(false)}>Cancel</button>
          <button type="button" class="button" onClick={remove}>Delete file</button>
        </div>
      </Show>
    </GalleryTile>
  );
}

import { createSignal, onCleanup, onMount, Show } from "solid-js";
import { NetworkRender, submissionBlocksGenerate, useSubmissionState } from "../cloud/submission";
import { errorText } from "../foundation/apiError";
import { useInterval } from "../foundation/controls";
import { baseName, sleep } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { renderFileStore } from "../gallery/renderFiles";
import { LocalImagePreview } from "../media/LocalImagePreview";
import { NativeClient } from "../native/client";
import { buildSubmitRecord } from "../state/record";
import { useUi } from "../state/ui";
import { ImageTools } from "../tools/ImageTools";
import { GenerateForm, type FormState } from "./GenerateForm";
import { generateKeyAction, isTextTarget } from "./keys";
import { WorkspaceImageDrop } from "./WorkspaceImageDrop";

// How long after a keyboard submission the Generate key stays quiet.
const keyRepeatGuardMs = 500;

// The narrowest screen, in em, that holds the form column (22em) beside a
// workspace as wide as it.
export const stackBelowEm = 44;

export function openPath(path: string) {
  return /\.(mov|mp4)$/i.test(path) ? NativeClient.Files.openFinder(path) : NativeClient.Files.openFileInApp(path);
}

export function GenerateScreen() {
  const ui = useUi();
  const [busy, setBusy] = createSignal(false);
  // A network submission that is still running, failed or lost its create
  // answer holds back the next one until the user has resolved it.
  const submission = useSubmissionState();
  const networkBlocked = () => ui.renderLocation() !== "Local" && submissionBlocksGenerate(submission().phase);
  let keyboardSubmitting = false;

  const submit = async () => {
    if (busy() || networkBlocked()) return;
    ui.setError("");
    setBusy(true);
    const record = buildSubmitRecord(ui.generate);
    try {
      if (ui.renderLocation() === "Local") await NativeClient.Generation.generate(record);
      // The job only: its workers render it, and the queue panel lists it.
      else await NetworkRender.create({ render: record });
    } catch (e) {
      ui.setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const state: FormState = { busy, setBusy, networkBlocked, location: ui.renderLocation, submit };

  useInterval(() => void ui.handleGetQiroSettings(), 2000);

  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = generateKeyAction({
        key: e.key,
        ctrlKey: e.ctrlKey,
        altKey: e.altKey,
        inTextField: isTextTarget(e.target),
        filename: ui.generate.filename ?? "",
        fullScreenImage: ui.fullScreenImage(),
        renderFiles: renderFileStore.renderFiles(),
      });
      switch (action.kind) {
        case "suppress":
          e.preventDefault();
          break;
        case "submit":
          // A held key repeats, and a double press lands after a quick local
          // answer: both would queue the same render twice.
          if (keyboardSubmitting || e.repeat) return;
          keyboardSubmitting = true;
          void submit().then(() => sleep(keyRepeatGuardMs)).finally(() => (keyboardSubmitting = false));
          break;
        case "toggle-fullscreen":
          ui.setFullScreenImage(ui.fullScreenImage() ? "" : ui.generate.filename ?? "");
          break;
        case "load":
          void ui.handleLoadRender(action.path);
          if (ui.fullScreenImage()) ui.setFullScreenImage(action.path);
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    onCleanup(() => window.removeEventListener("keydown", onKey));
  });

  // Side by side, the form keeps up to 22em and the workspace needs at least
  // as much to show an image; a work area narrower than both (the restored
  // 800 x 600 window, or 1024 wide with both side panels open) stacks them
  // as the wide arrangement does, workspace on top, keeping the seed.
  let screen: HTMLDivElement | undefined;
  const [cramped, setCramped] = createSignal(false);
  onMount(() => {
    if (!screen || typeof ResizeObserver === "undefined") return;
    const el = screen;
    const measure = () => {
      const em = parseFloat(getComputedStyle(el).fontSize) || 16;
      setCramped(el.clientWidth < stackBelowEm * em);
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    measure();
    onCleanup(() => observer.disconnect());
  });
  const stacked = () => ui.generateInterfaceWide() || cramped();
  // With nothing to show, the workspace keeps only room for its hint and
  // the stacked form shows as much as it can, Generate button included;
  // an image dragged over it gets the workspace its usual share back.
  const workspaceEmpty = () => !ui.generate.img2img && !ui.generate.img2img2 && !ui.generate.filename;
  const [dropShown, setDropShown] = createSignal(false);

  // One form in both arrangements: crossing the breakpoint moves it, and
  // its focus, scroll position and half-typed numbers go with it. The
  // workspace comes first in the page; side by side the row runs in
  // reverse, so the form stands on the left.
  // Stacked with an empty workspace, the workspace keeps its hint's height
  // and the form takes all the rest, scrolling only when that is too little.
  const hintOnly = () => workspaceEmpty() && !dropShown();
  const formStyle = () =>
    !stacked()
      ? { flex: "0 1 22em", "max-width": "22em", "min-width": "18em", "overflow-y": "auto", "overflow-x": "hidden", height: "100%" }
      : hintOnly()
        ? { "overflow-y": "auto", "overflow-x": "hidden", flex: "0 1 auto", "min-height": 0, width: "100%" }
        : { "overflow-y": "auto", "overflow-x": "hidden", "max-height": "45%", "flex-shrink": 0, width: "100%" };

  return (
    <div ref={screen} class="generate-screen" classList={{ stacked: stacked() }} style={{ display: "flex", "flex-direction": stacked() ? "column" : "row-reverse", width: "100%", height: "100%", overflow: "hidden" }}>
      <GenerateWorkspace stacked={stacked()} empty={workspaceEmpty()} keepHint={stacked() && hintOnly()} onDropShown={setDropShown} />
      <div class="scrollbar" classList={{ "form-column": !stacked(), "form-wide": stacked() }} style={formStyle()}>
        <GenerateForm state={state} />
      </div>
    </div>
  );
}

function WorkspacePanel(props: { label: string; labelTitle: string; path: string; onLabel: () => void; onClose: () => void; onTool: (p: string) => void; onReload?: () => void }) {
  const name = () => baseName(props.path).slice(-42);
  return (
    <div class="workspace-panel" style={mergeStyles(styles.unit, { "flex-direction": "column", flex: 1, "min-width": 0, "min-height": 0 })}>
      <div class="workspace-image">
        <LocalImagePreview path={props.path} alt={props.labelTitle} pendingText={props.label === "RENDER:" ? "Not rendered yet" : undefined} />
      </div>
      <div style={mergeStyles(styles.imageSub, { gap: "0.4em" })} class="image-sub">
        <button type="button" class="button-minimal" style={styles.imageSubLabel} title={props.labelTitle} onClick={() => props.onLabel()}>{props.label}</button>
        <button type="button" class="button-minimal" aria-label={`Open ${props.labelTitle}`} title="Open" onClick={() => void openPath(props.path).catch((e) => console.error(e))}>
          <Icon name="folder" size={12} />
        </button>
        <Show when={props.onReload}>
          <button type="button" class="button-minimal" aria-label="Reload render settings" title="Reload render settings" onClick={() => props.onReload?.()}>
            <Icon name="refresh" size={12} />
          </button>
        </Show>
        <span class="file-name" title={props.path}>{name()}</span>
        <button type="button" class="button-minimal" aria-label={`Close ${props.labelTitle}`} title="Close" onClick={() => props.onClose()}>
          <Icon name="close" size={10} />
        </button>
        <ImageTools src={props.path} newImage={props.onTool} />
      </div>
    </div>
  );
}

function GenerateWorkspace(props: { stacked: boolean; empty: boolean; keepHint: boolean; onDropShown: (shown: boolean) => void }) {
  const ui = useUi();
  const g = ui.generate;
  const renderToSource = async () => {
    const p = g.pipeline ?? "";
    ui.setGenerate("img2img_mode", p.startsWith("DIFFUSERS") && !p.includes("Z-IMAGE") ? "Guide" : "Classic");
    const file = g.filename ?? "";
    try {
      const size = await NativeClient.Image.getImageMetadata(file);
      ui.setGenerate({ img2img: file, filename: "", width: size.width, height: size.height });
    } catch (e) {
      console.error(e);
    }
  };
  let workspace: HTMLElement | undefined;
  return (
    <section ref={workspace} class="generate-workspace" aria-label="Workspace" tabindex={-1} style={{ display: "flex", "flex-direction": props.stacked ? "row" : "column", flex: props.keepHint ? "1 0 auto" : "1 1 0%", "min-width": 0, "min-height": 0, padding: props.keepHint ? "0.3em" : "0.5em", gap: "0.5em", overflow: "hidden", position: "relative" }}>
      <WorkspaceImageDrop workspace={() => workspace} onShown={props.onDropShown} />
      <Show when={g.img2img}>
        {(p) => <WorkspacePanel label="SOURCE 1:" labelTitle="source image 1" path={p()} onLabel={() => ui.setGenerate({ filename: p(), img2img: "" })} onClose={() => ui.setGenerate("img2img", "")} onTool={(v) => ui.setGenerate("img2img", v)} />}
      </Show>
      <Show when={g.img2img2}>
        {(p) => <WorkspacePanel label="SOURCE 2:" labelTitle="source image 2" path={p()} onLabel={() => ui.setGenerate({ filename: p(), img2img2: "" })} onClose={() => ui.setGenerate("img2img2", "")} onTool={(v) => ui.setGenerate("img2img2", v)} />}
      </Show>
      <Show when={g.filename}>
        {(p) => <WorkspacePanel label="RENDER:" labelTitle="current render" path={p()} onLabel={() => void renderToSource()} onClose={() => ui.setGenerate("filename", "")} onTool={(v) => ui.setGenerate("img2img", v)} onReload={() => void ui.handleLoadRender(p())} />}
      </Show>
      <Show when={props.empty}>
        <div class="workspace-empty">
          <h2>Workspace</h2>
          <p>Write a prompt to create an image, or drag and drop an image to edit it or use it as a style guide for generation.</p>
          <p>You can also load an image from the gallery.</p>
        </div>
      </Show>
    </section>
  );
}

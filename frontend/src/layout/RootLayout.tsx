import { createEffect, createMemo, createSignal, Match, on, onCleanup, onMount, Show, Switch } from "solid-js";
import { modelRepoOfLinks } from "../bridge/deepLinks";
import { attachShellIntegration } from "../bridge/shellIntegration";
import { restartApp } from "../bridge/transport";
import { ChatScreen } from "../chat/ChatScreen";
import { AdminPanel } from "../cloud/AdminPanel";
import { CloudServingToggle } from "../cloud/CloudAccount";
import { CloudFullscreenHost } from "../cloud/CloudOutputs";
import { NetworkSettingsPanel } from "../cloud/NetworkSettingsPanel";
import { Button } from "../foundation/Button";
import { useEdgeDrag, useInterval, useSystemInfo } from "../foundation/controls";
import { useDismiss } from "../foundation/dismiss";
import { baseName, formatNumber } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { GalleryPanel } from "../gallery/GalleryPanel";
import { GenerateScreen } from "../generate/GenerateScreen";
import { LocalImagePreview } from "../media/LocalImagePreview";
import { ModelManagerScreen } from "../models/ModelManager";
import { QueuePanel } from "../queue/QueuePanel";
import { SettingsScreen } from "../settings/SettingsScreen";
import { WorkPanel, workPanelTitles } from "../state/panels";
import { useUi } from "../state/ui";
import { ResizeDialog } from "../tools/ResizeDialog";
import { TechLabScreen } from "../tools/TechLab";
import { bannerBoxes, type BannerPlace, chooseBannerPlace, visibleControls } from "./bannerPlace";

const T = 32;
const N = 32;

export function RootLayout() {
  const ui = useUi();
  // The title bar's buttons and menu, the system's name and the program's
  // links; whatever of it fails shows in the error banner. A
  // qiro://model/owner/name link opens the Model Manager on that repository.
  onMount(() => {
    const detach = attachShellIntegration({
      platform: () => {},
      urls: (urls) => {
        const repo = modelRepoOfLinks(urls);
        if (repo === undefined) return;
        ui.setModelrepo(repo);
        ui.setWorkPanel(WorkPanel.ModelManager);
        ui.setShowQueue(false);
        ui.setShowRenders(false);
      },
      error: ui.setError,
    });
    onCleanup(detach);
  });
  const L = () => (ui.showQueue() ? ui.leftPanelWidth() : 33);
  const R = () => (ui.showRenders() ? ui.rightPanelWidth() : 42);
  const B = () => ui.bottomPanelHeight();
  const workHeight = () => `calc(100vh - ${B()}px - ${N + T}px)`;
  return (
    <div class="container">
      <CloudFullscreenHost />
      <Show when={ui.fullScreenImage() !== ""}>
        <FullScreenViewer />
      </Show>
      <ResizeDialog />
      <div style={mergeStyles(styles.toolbar, { position: "absolute", left: 0, right: 0, top: `${T}px`, height: `${N}px`, "padding-top": ".11em", "padding-bottom": ".1em", "align-items": "center" })}>
        <NavigationBar />
      </div>
      <div style={mergeStyles(styles.toolbar, { position: "absolute", left: 0, top: `${T + N}px`, bottom: `${B()}px`, width: `${L()}px`, overflow: "hidden" })}>
        <QueuePanel />
      </div>
      <main
        style={mergeStyles(styles.workplace, { position: "absolute", left: `${L()}px`, right: `${R()}px`, top: `${T + N}px`, height: workHeight(), "flex-direction": "column", "align-items": "center", overflow: "hidden" })}
      >
        <WorkArea />
      </main>
      <div style={mergeStyles(styles.toolbar, { position: "absolute", left: 0, right: 0, bottom: 0, height: `${B()}px` })}>
        <StatusBar />
      </div>
      <div style={mergeStyles(styles.toolbar, { position: "absolute", right: 0, top: `${T + N}px`, width: `${R()}px`, height: workHeight() })}>
        <RightPanel />
      </div>
    </div>
  );
}

function NavigationBar() {
  const ui = useUi();
  const title = () => workPanelTitles[ui.workPanel()];
  const go = (panel: WorkPanel, sides: boolean) => {
    ui.setWorkPanel(panel);
    ui.setShowRenders(sides);
    ui.setShowQueue(sides);
  };
  return (
    <nav class="navigation-bar" style={{ display: "flex", width: "100%", padding: "0.1em 1em 0.1em 0", "white-space": "nowrap", "overflow-x": "auto", "justify-content": "space-between", "align-items": "center" }}>
      <div style={{ display: "flex", "align-items": "center" }}>
        <div class="brand" style={mergeStyles({ display: "flex", gap: "8px", "padding-left": "12px", "align-items": "center" }, styles.toolbarTitle)}>
          <img src="/logo.svg" width={24} height={24} draggable={false} style={{ "object-fit": "contain" }} alt="" />
          <span>QIRO{title() ? ` · ${title()}` : ""}</span>
        </div>
        <Show when={ui.workPanel() === WorkPanel.Txt2Img}>
          <Button panel style={{ "margin-left": "12px" }} aria-label="Toggle wide layout" title="Toggle wide layout" active={ui.generateInterfaceWide()} onClick={() => ui.setGenerateInterfaceWide((w) => !w)}>
            <Icon name="layout" />
          </Button>
        </Show>
      </div>
      <div style={{ display: "flex", gap: "12px" }}>
        <Button panel active={ui.workPanel() === WorkPanel.Txt2Img} onClick={() => go(WorkPanel.Txt2Img, true)}>QIRO IMAGES</Button>
        <Button panel active={ui.workPanel() === WorkPanel.LLM} onClick={() => go(WorkPanel.LLM, false)}>QIRO TEXT</Button>
        <Button panel active={ui.workPanel() === WorkPanel.ModelManager} onClick={() => go(WorkPanel.ModelManager, false)}>MODEL BROWSER</Button>
      </div>
    </nav>
  );
}

function NavigationRail() {
  const ui = useUi();
  const open = (panel: WorkPanel) => {
    ui.setShowRenders(false);
    ui.setShowQueue(false);
    ui.setWorkPanel(panel);
  };
  const railButton = (active: boolean) => `button-panel-icon${active ? " active" : ""}`;
  return (
    <div class="navigation-rail" style={mergeStyles(styles.border, { display: "flex", "flex-direction": "column", width: "32px", padding: ".1em .2em .1em .4em", "justify-content": "space-between", flex: 1 })}>
      <div style={{ display: "flex", "flex-direction": "column", gap: "6px" }}>
        <button type="button" class={railButton(ui.workPanel() === WorkPanel.NetworkRender)} aria-label="Network settings" title="Network settings" onClick={() => open(WorkPanel.NetworkRender)}>
          <Icon name="network" size={18} />
        </button>
        <button type="button" class={railButton(ui.workPanel() === WorkPanel.Settings)} aria-label="Settings" title="Settings" onClick={() => open(WorkPanel.Settings)}>
          <Icon name="gear" size={18} />
        </button>
        <button type="button" class="button-panel-icon" aria-label="Tech Lab" title="Tech Lab" onClick={() => open(WorkPanel.TechLab)}>
          <Icon name="lab" size={14} />
        </button>
        <Show when={ui.me()?.admin}>
          <button type="button" class="button-panel-icon" aria-label="Admin" title="Admin" onClick={() => ui.setWorkPanel(WorkPanel.Admin)}>
            <Icon name="admin" size={14} />
          </button>
        </Show>
      </div>
      <button type="button" class="button-panel-icon" aria-label="Restart QIRO" title="Restart QIRO" onClick={() => void restartApp().catch((e) => ui.setError(String(e)))}>
        <Icon name="refresh" size={14} />
      </button>
    </div>
  );
}

function RightPanel() {
  const ui = useUi();
  const drag = useEdgeDrag((e) => {
    if (drag.isDragging()) ui.setRightPanelWidth(Math.max(180, Math.min(1200, window.innerWidth - e.clientX)));
  });
  return (
    <div style={{ display: "flex", width: "100%", height: "100%" }}>
      <Show when={ui.showRenders()}>
        <div style={styles.edgeDrag} role="separator" aria-label="Resize gallery" aria-orientation="vertical" onMouseDown={drag.handleMouseDown} />
        <div style={{ flex: 1, "min-width": 0, height: "100%" }}>
          <GalleryPanel />
        </div>
      </Show>
      <div style={{ display: "flex", "flex-direction": "column", width: "34px", "flex-shrink": 0 }}>
        <Button panel aria-label={ui.showRenders() ? "Hide gallery" : "Show gallery"} title={ui.showRenders() ? "Hide gallery" : "Show gallery"} aria-expanded={ui.showRenders()} onClick={() => ui.setShowRenders((s) => !s)}>
          <Icon name={ui.showRenders() ? "arrowRight" : "arrowLeft"} />
        </Button>
        <NavigationRail />
      </div>
    </div>
  );
}

function WorkArea() {
  const ui = useUi();
  return (
    <>
      <Switch fallback={<PlaceholderScreen />}>
        <Match when={[WorkPanel.Txt2Img, WorkPanel.ModelView, WorkPanel.CloudJobs].includes(ui.workPanel())}>
          <GenerateScreen />
        </Match>
        <Match when={ui.workPanel() === WorkPanel.LLM}>
          <ChatScreen />
        </Match>
        <Match when={ui.workPanel() === WorkPanel.ModelManager}>
          <ModelManagerScreen />
        </Match>
        <Match when={ui.workPanel() === WorkPanel.Settings}>
          <SettingsScreen />
        </Match>
        <Match when={ui.workPanel() === WorkPanel.TechLab}>
          <TechLabScreen />
        </Match>
        <Match when={ui.workPanel() === WorkPanel.NetworkRender}>
          <NetworkSettingsPanel />
        </Match>
        <Match when={ui.workPanel() === WorkPanel.Admin}>
          <AdminPanel />
        </Match>
        <Match when={ui.workPanel() === WorkPanel.COMFYUI}>{null}</Match>
      </Switch>
      <div style={{ display: ui.workPanel() === WorkPanel.COMFYUI ? "flex" : "none", "flex-direction": "column", width: "100%", height: "100%" }}>
        <ComfyPanel />
      </div>
    </>
  );
}

// The screens that arrive with later parts of the program say so plainly.
function PlaceholderScreen() {
  const ui = useUi();
  const title = () => workPanelTitles[ui.workPanel()] ?? "This screen";
  return (
    <section class="placeholder-screen" aria-label={title()}>
      <h2>{title()}</h2>
      <p>{title()} is not available in this build.</p>
    </section>
  );
}

function ComfyPanel() {
  const ui = useUi();
  let frame: HTMLIFrameElement | undefined;
  return (
    <div style={{ display: "flex", position: "relative", flex: 1, "flex-direction": ui.generateInterfaceWide() ? "column" : "row-reverse" }}>
      <div style={mergeStyles(styles.unit, styles.unit_bg, { "flex-direction": "column", flex: 1 })}>
        <iframe ref={frame} id="comfyFrame" title="ComfyUI" src={ui.comfyUrl()} style={{ width: "100%", height: "100%", border: "none" }} />
        {/* The previews load their images only while the panel is seen. */}
        <Show when={ui.workPanel() === WorkPanel.COMFYUI}>
        <div style={{ display: "flex", "flex-direction": ui.generateInterfaceWide() ? "row" : "column" }}>
          <Show when={ui.generate.img2img}>
            {(p) => <ComfyPreview label="SOURCE:" path={p()} onSwap={() => ui.setGenerate({ filename: p(), img2img: "" })} onClose={() => ui.setGenerate("img2img", "")} />}
          </Show>
          <Show when={ui.generate.filename}>
            {(p) => <ComfyPreview label="RENDER:" path={p()} onSwap={() => ui.setGenerate({ img2img: p(), filename: "" })} onClose={() => ui.setGenerate("filename", "")} />}
          </Show>
        </div>
        <Show when={!ui.generate.img2img && !ui.generate.filename} fallback={<p />}>
          <p class="drop-hint">Drag 'n' drop a file here</p>
        </Show>
        </Show>
      </div>
      <div style={{ position: "absolute", top: "24px", right: "-1px" }}>
        <Button minimal aria-label="Reload ComfyUI" onClick={() => frame && (frame.src = ui.comfyUrl())}>
          <Icon name="refresh" />
        </Button>
      </div>
    </div>
  );
}

function ComfyPreview(props: { label: string; path: string; onSwap: () => void; onClose: () => void }) {
  return (
    <div style={styles.unit} class="comfy-preview">
      <LocalImagePreview path={props.path} alt={props.label} />
      <div style={mergeStyles(styles.imageSub, { gap: "0.4em" })}>
        <span style={styles.imageSubLabel}>{props.label}</span>
        <span>{baseName(props.path).slice(-42)}</span>
        <button type="button" class="button-minimal" aria-label={`Swap ${props.label.toLowerCase().replace(":", "")}`} onClick={() => props.onSwap()}>
          <Icon name="swap" size={12} />
        </button>
        <button type="button" class="button-minimal" aria-label={`Close ${props.label.toLowerCase().replace(":", "")}`} onClick={() => props.onClose()}>
          <Icon name="close" size={10} />
        </button>
      </div>
    </div>
  );
}

function FullScreenViewer() {
  const ui = useUi();
  let box: HTMLDivElement | undefined;
  useDismiss({ close: () => ui.setFullScreenImage(""), element: () => box, focus: () => box });
  return (
    <div ref={box} class="fullscreen-viewer" role="dialog" aria-modal="true" aria-label="Full screen image" tabindex={-1} onClick={() => ui.setFullScreenImage("")}
      style={{ position: "fixed", inset: 0, background: "black", "border-radius": ".4em", padding: ".2em", "z-index": 10000, display: "flex", "align-items": "center", "justify-content": "center" }}>
      <LocalImagePreview path={ui.fullScreenImage()} reloadMs={3000} noFullscreen style={{ width: "100%", height: "auto", "max-height": "100vh", "object-fit": "contain", border: "none" }} />
    </div>
  );
}

// The error text over the window's bottom. Its lines keep a line height of
// their own (the page's 22 px would lay them over each other at this
// size); a narrow window gets smaller text and a long text scrolls inside
// the box. Where it would hide the field or button in use, or more of the
// screen's controls than at the top of the work area, it stands there.
export function ErrorBanner() {
  const ui = useUi();
  const [place, setPlace] = createSignal<BannerPlace>("bottom");
  let banner: HTMLDivElement | undefined;
  const topEdge = T + N + 8;
  const replace = () => {
    if (!banner?.isConnected) return;
    const r = banner.getBoundingClientRect();
    const em = parseFloat(getComputedStyle(banner).fontSize);
    const boxes = bannerBoxes({ left: r.left, right: r.right, height: r.height, top: topEdge, bottom: innerHeight - em });
    setPlace(chooseBannerPlace(boxes, visibleControls(banner, [boxes.bottom, boxes.top])));
  };
  // Again for each text, each move of the focus and each new window size,
  // and while it shows, as the screen under it changes.
  createEffect(on(() => ui.error(), () => queueMicrotask(replace)));
  onMount(() => {
    const timer = setInterval(replace, 500);
    document.addEventListener("focusin", replace);
    window.addEventListener("resize", replace);
    onCleanup(() => {
      clearInterval(timer);
      document.removeEventListener("focusin", replace);
      window.removeEventListener("resize", replace);
    });
  });
  return (
    <div ref={banner} role="alert" class="error-banner" data-place={place()}
      style={mergeStyles(
        { position: "fixed", left: "30%", right: "30%", "font-size": "min(2.4em, 3vw)", "line-height": 1.4 },
        place() === "top" ? { top: `${topEdge}px` } : { bottom: "1em" },
        { background: "rgb(195,80,60)", padding: "1.1em 1.6em", "border-radius": "0.6em", color: "rgba(255,255,255,0.72)", "text-align": "center", "z-index": 9000 },
      )}>
      <div class="error-text" style={{ "max-height": "calc(45vh - 2.2em)", "overflow-y": "auto", "overflow-x": "hidden" }}>
        <span style={{ "white-space": "pre-line", "overflow-wrap": "anywhere" }}>{ui.error()}</span>
      </div>
      <button type="button" class="button-minimal" aria-label="Close error" style={{ position: "absolute", top: "0.3em", right: "0.3em", "font-size": "0.5em" }} onClick={() => ui.setError("")}>
        <Icon name="close" />
      </button>
    </div>
  );
}

function StatusBar() {
  const ui = useUi();
  const { systemInfo, getSystemInfo } = useSystemInfo();
  useInterval(() => void getSystemInfo(), 1000, false);
  useInterval(() => void ui.handleGetQiroSettings(), 2400);
  useInterval(() => void ui.handleGetMe(), 5000);
  const memory = createMemo(() => {
    const m = systemInfo()?.gpu?.memory_info;
    if (!m || typeof m.used !== "number" || typeof m.total !== "number") return "";
    return `${formatNumber(m.used / 1e9, 1)}/${formatNumber(m.total / 1e9, 1)}GB`;
  });
  const status = () => ui.qiroSettings().status;
  return (
    <div class="status-bar" style={{ display: "flex", "flex-direction": "column", width: "100%" }}>
      <div style={{ display: "flex", padding: "0.25em 1em 0.3em 1em", "font-size": "0.8em", "font-weight": 700, color: "rgba(255,255,255,0.34)", background: "rgb(12,12,12)", "justify-content": "space-between", "align-items": "center", height: "100%" }}>
        <div />
        <div>
          <Show when={ui.error() !== ""}>
            <ErrorBanner />
          </Show>
        </div>
        <div style={{ display: "flex", "align-items": "center", gap: "0.618em" }}>
          <CloudServingToggle panel credits />
          <Show when={ui.me()}>{(me) => <span class="status-account" title={me().email}>{me().display_name}</span>}</Show>
          <Show when={systemInfo()}>
            <span style={{ "font-weight": 900 }} class="gpu-memory">{memory()}</span>
            <Button panel style={{ margin: "-0.14em 0 0 0" }} active={ui.qiroSettings().serve_render_worker} aria-pressed={ui.qiroSettings().serve_render_worker} title="QIRO Network Rendering on this GPU" onClick={() => void ui.handleUpdateRenderWorker(!ui.qiroSettings().serve_render_worker)}>
              NR
            </Button>
            <span class="status-badge" style={status() === "RENDERING" ? styles.badgeGreen : styles.badge}>{status()}</span>
            <span class="version">{systemInfo()?.qiro_version}</span>
          </Show>
        </div>
      </div>
    </div>
  );
}


import { createSignal, For, onCleanup, Show, type JSX } from "solid-js";
import { invokeCommand } from "../bridge/transport";
import { useDismissWhile } from "../foundation/dismiss";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { useUi } from "../state/ui";

export const IMAGE_TOOLS: { label: string; command: string; args: Record<string, unknown> }[] = [
  { label: "Invert Image RGB", command: "invert_image", args: {} },
  { label: "Add Noise", command: "add_noise_to_image", args: {} },
  { label: "Luma Map", command: "luma_map", args: {} },
  { label: "Find Edges", command: "find_edges", args: {} },
  { label: "Gaussian Blur", command: "gaussian_blur", args: { sigma: 8 } },
  { label: "Rotate Image 90", command: "rotate_image", args: {} },
];

// The "FX" menu on an image: each tool writes a new file, which becomes the
// image the menu belongs to.
export function ImageTools(props: { src: string; newImage: (path: string) => void }) {
  const ui = useUi();
  const [open, setOpen] = createSignal(false);
  const [running, setRunning] = createSignal(false);
  const run = async (tool: (typeof IMAGE_TOOLS)[number]) => {
    setRunning(true);
    try {
      const result = await invokeCommand<string>(tool.command, { path: props.src, ...tool.args });
      props.newImage(result);
      ui.setGenerate("filename", "");
      const size = await invokeCommand<{ width: number; height: number }>("get_image_metadata", { input: result });
      if (size?.width && size?.height) ui.setGenerate({ width: size.width, height: size.height });
    } catch (e) {
      console.error(tool.command, e);
      // A tool this build does not carry says so where the user looks.
      if (typeof e === "string" && /is not available in this build/.test(e)) ui.setError(e);
    } finally {
      setOpen(false);
      setRunning(false);
    }
  };
  // The dialog takes over: the menu closes behind it.
  const resize = () => {
    setOpen(false);
    ui.setEffectsSrc(props.src);
  };
  // The menu opens above the button, leftwards from it. The boxes around an
  // image clip what sticks out of them (a narrow workspace, a short one at
  // 800x600), so the open menu is placed in the window instead: rightwards
  // where leftwards it would pass the window's left edge, below the button
  // where there is more room there, and always inside the window.
  const [place, setPlace] = createSignal<JSX.CSSProperties>({ position: "absolute", bottom: "100%", right: 0 });
  let menuBox: HTMLElement | undefined;
  const placeMenu = () => {
    const anchor = menuBox?.parentElement;
    if (!menuBox || !anchor) return;
    const edge = 4;
    const at = anchor.getBoundingClientRect();
    const { width, height } = menuBox.getBoundingClientRect();
    let left = at.right - width;
    if (left < edge) left = at.left;
    left = Math.max(edge, Math.min(left, innerWidth - edge - width));
    const above = at.top - edge;
    const below = innerHeight - edge - at.bottom;
    let top = height <= above || above >= below ? at.top - height : at.bottom;
    top = Math.max(edge, Math.min(top, innerHeight - edge - height));
    setPlace({ position: "fixed", left: `${left}px`, top: `${top}px`, "max-height": `${innerHeight - 2 * edge}px`, "overflow-y": "auto" });
  };
  const menuRef = (menu: HTMLElement) => {
    menuBox = menu;
    setPlace({ position: "absolute", bottom: "100%", right: 0 });
    queueMicrotask(placeMenu);
  };
  // Kept beside its button while the window changes size or a box scrolls.
  const follow = () => open() && placeMenu();
  window.addEventListener("resize", follow);
  window.addEventListener("scroll", follow, true);
  onCleanup(() => {
    window.removeEventListener("resize", follow);
    window.removeEventListener("scroll", follow, true);
  });
  let button: HTMLButtonElement | undefined;
  useDismissWhile(open, {
    close: () => setOpen(false),
    element: () => menuBox,
    opener: () => button,
    focus: () => menuBox?.querySelector<HTMLElement>("[role=menuitem]"),
  });
  return (
    <div class="image-tools" style={{ position: "relative" }}>
      <button ref={button} type="button" class="button-minimal" aria-expanded={open()} aria-label="Image tools" title="Image tools" onClick={() => setOpen((o) => !o)}>FX</button>
      <Show when={open()}>
        <div ref={menuRef} class="image-tools-menu" role="menu" aria-label="Image tools menu" style={mergeStyles(styles.card, place(), { background: "rgb(24,24,24)", padding: "2em", "font-size": "0.82em", width: "10em", "z-index": 50 })}>
          <Show when={!running()} fallback={<Icon name="spinner" size={48} />}>
            <For each={IMAGE_TOOLS}>
              {(t) => (
                <div role="menuitem" tabindex={0} class="tool-row" style={styles.border} onClick={() => void run(t)} onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && void run(t)}>
                  {t.label}
                </div>
              )}
            </For>
            <div role="menuitem" tabindex={0} class="tool-row" style={styles.border} onClick={resize} onKeyDown={(e) => e.key === "Enter" && resize()}>
              Resize Image
            </div>
          </Show>
          <button type="button" class="button-minimal" aria-label="Close image tools" onClick={() => setOpen(false)}>
            <Icon name="close" size={10} />
          </button>
        </div>
      </Show>
    </div>
  );
}


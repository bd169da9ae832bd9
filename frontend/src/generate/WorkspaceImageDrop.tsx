import { createEffect, createSignal, onCleanup, onMount, Show } from "solid-js";
import { transport, type DragDropEvent } from "../bridge/transport";
import { errorText } from "../foundation/apiError";
import { useDismissWhile } from "../foundation/dismiss";
import { fileName } from "../foundation/helpers";
import { NativeClient } from "../native/client";
import { useUi } from "../state/ui";
import { dropMessages, firstFreeSlot, inside, pagePoint, type DropAction } from "./dropRules";

// The overlay that takes an image dropped on the workspace from the desktop
// and asks how to load it. `onShown` hears whenever the overlay appears or
// goes, so the screen can give the workspace room for it.
export function WorkspaceImageDrop(props: { workspace: () => HTMLElement | undefined; onShown?: (shown: boolean) => void }) {
  const ui = useUi();
  const g = ui.generate;
  const [over, setOver] = createSignal(false);
  const [hovered, setHovered] = createSignal<DropAction | null>(null);
  const [pending, setPending] = createSignal<string | null>(null);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  createEffect(() => props.onShown?.(Boolean(over() || pending())));
  let counter = 0;
  let focusBefore: Element | null = null;
  let overlay: HTMLDivElement | undefined;

  const free = () => firstFreeSlot(g.img2img, g.img2img2);
  const reset = () => {
    counter++;
    setOver(false);
    setHovered(null);
    setPending(null);
    setLoading(false);
    setError("");
    if (focusBefore instanceof HTMLElement) focusBefore.focus();
    focusBefore = null;
  };

  const actionAt = (x: number, y: number): DropAction | null => {
    const el = document.elementFromPoint(x, y)?.closest("[data-drop-action]") as HTMLButtonElement | null;
    if (!el || el.disabled) return null;
    return el.dataset.dropAction as DropAction;
  };

  const load = async (action: DropAction) => {
    const path = pending();
    if (!path || loading()) return;
    const slot = action === "new-source" ? free() : action === "replace-1" ? 1 : action === "replace-2" ? 2 : null;
    if (action !== "image" && slot === null) return;
    setLoading(true);
    setError("");
    const mine = ++counter;
    const before = slot === 1 ? g.img2img : slot === 2 ? g.img2img2 : undefined;
    const fail = (text: string) => {
      if (mine !== counter) return;
      setLoading(false);
      setError(text);
    };
    let size: { width: number; height: number };
    try {
      size = await NativeClient.Image.getImageMetadata(path);
    } catch (e) {
      return fail(errorText(e));
    }
    if (mine !== counter) return;
    if (!size || !(size.width > 0) || !(size.height > 0)) return fail(dropMessages.unreadable);
    if (slot !== null) {
      const now = slot === 1 ? g.img2img : g.img2img2;
      if (now !== before) return fail(dropMessages.sourceChanged);
      if (slot === 1) ui.setGenerate({ img2img: path, width: size.width, height: size.height, filename: "" });
      else ui.setGenerate({ img2img2: path, filename: "" });
      reset();
      return;
    }
    try {
      const record = await NativeClient.Files.pngLoadMetadata(path);
      if (mine !== counter) return;
      ui.applyImageSettings(record, { filename: path, width: size.width, height: size.height });
      reset();
    } catch {
      fail(dropMessages.noSettings);
    }
  };

  const onEvent = (e: DragDropEvent) => {
    if (loading()) return;
    if (e.type === "leave") {
      setOver(false);
      setHovered(null);
      return;
    }
    const rect = props.workspace()?.getBoundingClientRect();
    const point = pagePoint(e.position ?? { x: -1, y: -1 }, window.devicePixelRatio);
    const within = !!rect && inside(rect, point.x, point.y);
    if (e.type !== "drop") {
      setOver(within);
      setHovered(within ? actionAt(point.x, point.y) : null);
      return;
    }
    if (!within) return;
    const target = actionAt(point.x, point.y);
    reset();
    const paths = e.paths ?? [];
    if (paths.length !== 1) {
      ui.setError(dropMessages.oneAtATime);
      return;
    }
    focusBefore = document.activeElement;
    setPending(paths[0]);
    queueMicrotask(() => overlay?.focus());
    if (target) void load(target);
  };

  onMount(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    const subscribe = transport().onDragDrop;
    if (subscribe) {
      subscribe(onEvent).then(
        (unlisten) => (gone ? unlisten() : (stop = unlisten)),
        (e) => ui.setError(errorText(e)),
      );
    }
    onCleanup(() => {
      gone = true;
      counter++;
      stop?.();
    });
  });
  // Escape, wherever the focus is, puts the overlay away.
  useDismissWhile(() => Boolean(over() || pending()), { close: reset, element: () => overlay });

  const button = (action: DropAction, label: string, line?: string, disabled = false) => (
    <button type="button" class="drop-action" data-drop-action={action} disabled={disabled || loading()}
      classList={{ hovered: hovered() === action }} onClick={() => void load(action)}>
      <strong>{label}</strong>
      <Show when={line}><small>{line}</small></Show>
    </button>
  );

  return (
    <Show when={over() || pending()}>
      <div ref={overlay} class="drop-overlay" role="group" aria-label="Load dropped image" tabindex={-1}>
        <h3>{pending() ? "Choose how to load this image" : "Drop an image on an option"}</h3>
        <Show when={pending()}>{(p) => <p class="drop-file">{fileName(p())}</p>}</Show>
        <Show when={loading()}><p role="status">Loading image…</p></Show>
        <Show when={error()}><p role="alert" class="drop-error">{error()}</p></Show>
        <div class="drop-actions">
          {button("new-source", "Add source image", free() ? `Use source image ${free()}; keep existing sources` : "Both source slots are in use", free() === null)}
          <Show when={g.img2img}>{button("replace-1", "Replace source image 1")}</Show>
          <Show when={g.img2img2}>{button("replace-2", "Replace source image 2")}</Show>
          {button("image", "Load image")}
        </div>
        <Show when={pending()}>
          <button type="button" class="button" onClick={reset}>Cancel</button>
        </Show>
      </div>
    </Show>
  );
}

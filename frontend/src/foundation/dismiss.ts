// Every dialog, menu and overlay of the page closes on Escape and gives the
// focus back to what opened it, through this one stack of open layers.
//
// A layer is opened with `openLayer` (or `useDismiss` inside a component
// that lives exactly while it is shown) and closed by its own code, which
// calls the returned release. Escape closes only the topmost layer: the key
// goes no further (no other handler of the page sees it), so a menu over a
// dialog closes first and the dialog stays.
import { createEffect, on, onCleanup, onMount } from "solid-js";

export interface LayerOptions {
  // What closes the layer; it must end in the release (directly, or by
  // unmounting the component that holds it).
  close: () => void;
  // The layer's own element: while the focus is inside it (or nowhere),
  // closing gives the focus back. Without it the focus always goes back.
  element?: () => Element | null | undefined;
  // What opened it; else the element that held the focus at the opening.
  opener?: () => Element | null | undefined;
  // What takes the focus once the layer is open, if anything.
  focus?: () => HTMLElement | null | undefined;
}

interface Layer extends LayerOptions {
  // Where the focus goes back to, first choice first: the opener, then
  // what opened the layers below it (an opener inside a closed menu is gone).
  returns: Element[];
}

const layers: Layer[] = [];
let listening = false;

function onKey(e: KeyboardEvent) {
  if (e.key !== "Escape" || e.isComposing) return;
  const top = layers[layers.length - 1];
  if (!top) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  top.close();
}

// The number of layers open now (for tests).
export function openLayerCount(): number {
  return layers.length;
}

// Opens a layer; the answer releases it (once; later calls do nothing).
export function openLayer(options: LayerOptions): () => void {
  const active = document.activeElement;
  const opener = options.opener?.() ?? (active && active !== document.body ? active : null);
  const below = layers[layers.length - 1];
  const layer: Layer = { ...options, returns: [...(opener ? [opener] : []), ...(below?.returns ?? [])] };
  layers.push(layer);
  if (!listening) {
    // Capturing on the window: the stack hears Escape before any handler
    // of the page, wherever the focus is.
    window.addEventListener("keydown", onKey, true);
    listening = true;
  }
  const focus = options.focus?.();
  if (focus) focus.focus();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const at = layers.indexOf(layer);
    if (at >= 0) layers.splice(at, 1);
    giveFocusBack(layer);
  };
}

function giveFocusBack(layer: Layer) {
  const now = document.activeElement;
  const element = layer.element?.();
  const lost = !now || now === document.body || !now.isConnected;
  // A focus the user moved elsewhere stays where it is.
  if (!lost && element && !element.contains(now)) return;
  const back = layer.returns.find((e) => e.isConnected && e instanceof HTMLElement);
  (back as HTMLElement | undefined)?.focus();
}

// The layer of a component that is shown exactly while it lives: opened on
// mount, released when it goes away.
export function useDismiss(options: LayerOptions): void {
  let release: (() => void) | undefined;
  onMount(() => {
    release = openLayer(options);
  });
  onCleanup(() => release?.());
}

// The layer of something shown while `shown` holds: opened when it starts
// to hold (after the page has drawn it, so that `focus` finds its element),
// released when it stops or the owner goes away.
export function useDismissWhile(shown: () => boolean, options: LayerOptions): void {
  let release: (() => void) | undefined;
  const end = () => {
    release?.();
    release = undefined;
  };
  createEffect(on(shown, (now) => {
    if (now && !release) release = openLayer(options);
    else if (!now) end();
  }));
  onCleanup(end);
}

// One output of a network render as a gallery tile, and the same output
// over the whole window. Previews are fetched through the media session
// and shown from the local copy.
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, type Accessor } from "solid-js";
import { toApiError } from "../foundation/apiError";
import { Button } from "../foundation/Button";
import { useBannerFor } from "../foundation/controls";
import { useDismiss, useDismissWhile } from "../foundation/dismiss";
import { Icon } from "../foundation/Icon";
import { MediaView } from "../media/MediaView";
import { currentSession, subscribeSession } from "../state/gateway";
import { useUi, type CloudPreview } from "../state/ui";
import { cloudMedia, mediaKind, type MediaLease } from "./media";
import { cloudPreviewQueue, outputErrorText } from "./outputs";

export function CloudOutputs(props: {
  render: CloudPreview;
  gallery?: boolean;
  onLoad?: () => Promise<void>;
  onReference?: () => Promise<void>;
  onDelete?: () => Promise<void> | void;
  onFullscreen?: () => Promise<void> | void;
}) {
  const [preview, setPreview] = createSignal<MediaLease | null>(null);
  const [error, setError] = createSignal("");
  // Why the tile shows nothing after a sign-out: the session's text, not a
  // failure of the tile.
  const [sessionText, setSessionText] = createSignal("");
  const [status, setStatus] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [more, setMore] = createSignal(false);
  const [visible, setVisible] = createSignal(false);
  let token = 0;
  const opens = new Set<AbortController>();
  const me = {};
  let box: HTMLDivElement | undefined;
  const first = () => props.render.render_files[0];
  useBannerFor(error);
  useDismissWhile(more, { close: () => setMore(false) });

  const releasePreview = () => {
    preview()?.release();
    setPreview(null);
  };
  const reset = () => {
    token++;
    for (const h of opens) h.abort();
    opens.clear();
    cloudPreviewQueue.drop(me);
    cloudPreviewQueue.giveBack(me);
    releasePreview();
    setError("");
    setSessionText("");
    setStatus("");
    setBusy(false);
  };

  const open = async (fileId: string, purpose: "preview" | "download") => {
    const mine = ++token;
    setBusy(true);
    setError("");
    if (purpose === "preview") releasePreview();
    const handle = new AbortController();
    opens.add(handle);
    try {
      const lease = await cloudMedia.open(fileId, purpose, handle.signal);
      if (mine !== token) {
        lease.release();
        return;
      }
      if (purpose === "preview") {
        setPreview(lease);
      } else {
        if (lease.saved) setStatus(`Saved ${lease.filename} in the renders folder.`);
        lease.release();
      }
    } catch (e) {
      const err = toApiError(e);
      if (mine === token && err.kind !== "stale") setError(outputErrorText(err));
    } finally {
      opens.delete(handle);
      if (mine === token) setBusy(false);
    }
  };

  const askPreview = () => {
    if (!visible() || preview() || busy()) return;
    const mine = token;
    cloudPreviewQueue.request(me, async () => {
      const file = first();
      if (!visible() || mine !== token || preview() || busy() || !file) {
        cloudPreviewQueue.giveBack(me);
        return;
      }
      await open(file, "preview");
      if (!preview()) cloudPreviewQueue.giveBack(me);
    });
  };

  createEffect(on(() => JSON.stringify(props.render), () => {
    reset();
    askPreview();
  }, { defer: true }));

  onMount(() => {
    const root = document.querySelector("#cloud-panel");
    if (!box || typeof IntersectionObserver === "undefined") {
      setVisible(true);
      askPreview();
      return;
    }
    const seen = new IntersectionObserver((entries) => {
      const now = entries.some((e) => e.isIntersecting);
      if (now === visible()) return;
      setVisible(now);
      if (now) {
        askPreview();
      } else {
        token++;
        cloudPreviewQueue.drop(me);
        for (const h of opens) h.abort();
        opens.clear();
        releasePreview();
        cloudPreviewQueue.giveBack(me);
        setBusy(false);
      }
    }, { root, threshold: 0.01 });
    seen.observe(box);
    onCleanup(() => seen.disconnect());
  });
  let generation = currentSession().generation;
  const unwatch = subscribeSession((s) => {
    if (s.generation === generation) return;
    generation = s.generation;
    reset();
    if (s.status !== "signed-in") setSessionText(s.message || "Sign in to view cloud media.");
    else askPreview();
  });
  onCleanup(() => {
    unwatch();
    reset();
  });

  const action = async (run?: () => Promise<void> | void) => {
    if (!run || busy()) return;
    setBusy(true);
    setError("");
    try {
      await run();
    } catch (e) {
      const err = toApiError(e);
      if (err.kind !== "stale") setError(err.message);
    } finally {
      setBusy(false);
      askPreview();
    }
  };
  const fullscreen = () => void props.onFullscreen?.();
  const isImage = () => {
    const p = preview();
    return !!p && mediaKind(p.source) === "image";
  };

  return (
    <div class="cloud-output" style={{ width: "100%", display: "flex", "flex-direction": "column", "align-items": "center" }}>
      <Show when={props.render.render_files.length > 0} fallback={<p>No outputs available.</p>}>
        <div
          ref={box}
          class="cloud-preview-box"
          role={isImage() && props.onFullscreen ? "button" : undefined}
          tabindex={isImage() && props.onFullscreen ? 0 : undefined}
          aria-label={isImage() && props.onFullscreen ? "Open fullscreen" : undefined}
          onKeyDown={(e) => {
            if (isImage() && props.onFullscreen && (e.key === "Enter" || e.key === " ")) {
              e.preventDefault();
              fullscreen();
            }
          }}
          style={{ width: "100%", "aspect-ratio": "1 / 1", display: "flex", "align-items": "center", "justify-content": "center", overflow: "hidden", cursor: isImage() && props.onFullscreen ? "pointer" : undefined }}
        >
          <Show
            when={preview()}
            fallback={
              <button type="button" class="button-minimal" aria-label="Load cloud preview" disabled={busy()}
                onClick={() => (props.onFullscreen ? fullscreen() : void open(first(), "preview"))}>
                <Icon name="image" size={14} /> {busy() ? "Loading preview…" : "Load preview"}
              </button>
            }
          >
            {(lease) => (
              <MediaView
                source={lease().source}
                alt={lease().filename}
                class="tile-image"
                style={{ width: "100%", height: "100%", "object-fit": "contain" }}
                onLoad={() => {
                  lease().release();
                  cloudPreviewQueue.giveBack(me);
                }}
                onError={() => cloudPreviewQueue.giveBack(me)}
                onRetry={() => open(first(), "preview")}
                onClick={() => isImage() && props.onFullscreen && fullscreen()}
              />
            )}
          </Show>
        </div>
        <For each={props.render.render_files}>
          {(fileId) => (
            <div class="tile-actions" style={{ display: "flex", "font-size": "0.72em", gap: "0.2em" }}>
              <Button minimal aria-label="Load generation settings" title="Load generation settings" disabled={busy() || !props.onLoad} onClick={() => void action(props.onLoad)}>
                <Icon name="document" size={12} />
              </Button>
              <Button minimal aria-label="Download" title="Download" disabled={busy()} onClick={() => void open(fileId, "download")}>
                <Icon name="download" size={12} />
              </Button>
              <Button minimal aria-label="More render actions" title="More" aria-expanded={more()} onClick={() => setMore((m) => !m)}>
                <Icon name="dots" size={12} />
              </Button>
            </div>
          )}
        </For>
        <Show when={more()}>
          <div class="tile-more" style={{ display: "flex", "font-size": "0.72em", gap: "0.2em" }}>
            <Button minimal aria-label="Use as reference" title="Use as reference" disabled={busy() || !props.onReference} onClick={() => void action(props.onReference)}>Src</Button>
            <Button minimal aria-label="Delete cloud render" title="Delete cloud render" disabled={busy() || !props.onDelete} onClick={() => void action(props.onDelete)}>
              <Icon name="bin" size={12} />
            </Button>
          </div>
        </Show>
        <Show when={status()}><div role="status" class="cloud-output-status" style={{ "font-size": "0.72em" }}>{status()}</div></Show>
        <Show when={error() || sessionText()}><div role="alert" class="cloud-output-error" style={{ "font-size": "0.72em" }}>{error() || sessionText()}</div></Show>
      </Show>
    </div>
  );
}

// The preview of the first output of a selection; the opens of every loader
// run one after another.
let loaderChain: Promise<unknown> = Promise.resolve();

export function useCloudPreviewLoader(selection: Accessor<CloudPreview | null>) {
  const [preview, setPreview] = createSignal<MediaLease | null>(null);
  const [error, setError] = createSignal("");
  const [loading, setLoading] = createSignal(false);
  const [attempt, setAttempt] = createSignal(0);
  createEffect(on([() => JSON.stringify(selection()), attempt], () => {
    const chosen = selection();
    const file = chosen?.render_files[0];
    const handle = new AbortController();
    let lease: MediaLease | null = null;
    setError("");
    setLoading(false);
    onCleanup(() => {
      handle.abort();
      lease?.release();
      setPreview(null);
    });
    if (!file) return;
    setLoading(true);
    const step = loaderChain.then(async () => {
      if (handle.signal.aborted) return;
      try {
        const got = await cloudMedia.open(file, "preview", handle.signal);
        if (handle.signal.aborted) {
          got.release();
          return;
        }
        lease = got;
        setPreview(got);
      } catch (e) {
        if (!handle.signal.aborted) setError(toApiError(e).message);
      } finally {
        if (!handle.signal.aborted) setLoading(false);
      }
    });
    loaderChain = step.catch(() => undefined);
  }));
  useBannerFor(error);
  return { preview, error, loading, retry: () => setAttempt((n) => n + 1) };
}

// The full-screen dialog over the whole window while `cloudFullscreen` is
// set; the host clears the selection when it leaves the layout.
export function CloudFullscreenHost() {
  const ui = useUi();
  onCleanup(() => ui.setCloudFullscreen(null));
  return (
    <Show when={ui.cloudFullscreen()}>
      <CloudFullscreenPreview />
    </Show>
  );
}

function CloudFullscreenPreview() {
  const ui = useUi();
  const loader = useCloudPreviewLoader(() => ui.cloudFullscreen()?.render ?? null);
  let dialog: HTMLDivElement | undefined;
  const close = () => ui.setCloudFullscreen(null);
  // Escape closes it and no other handler of the page hears the key.
  useDismiss({ close, element: () => dialog, focus: () => dialog });
  const focusables = () =>
    dialog
      ? [...dialog.querySelectorAll<HTMLElement>("button:not([disabled]), video[controls], [tabindex='0']")]
      : [];
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || !dialog) return;
    const all = focusables();
    if (all.length === 0) {
      e.preventDefault();
      dialog.focus();
      return;
    }
    const at = document.activeElement;
    const onDialog = at === dialog;
    if (e.shiftKey && (at === all[0] || onDialog)) {
      e.preventDefault();
      all[all.length - 1].focus();
    } else if (!e.shiftKey && (at === all[all.length - 1] || onDialog)) {
      e.preventDefault();
      all[0].focus();
    }
  };
  onMount(() => window.addEventListener("keydown", onKey, true));
  onCleanup(() => window.removeEventListener("keydown", onKey, true));
  const alt = () => {
    const prompt = ui.cloudFullscreen()?.prompt ?? "";
    return prompt !== "" ? prompt : loader.preview()?.filename ?? "";
  };
  return (
    <div
      ref={dialog}
      role="dialog"
      aria-modal="true"
      aria-label="Cloud fullscreen preview"
      tabindex={-1}
      class="cloud-fullscreen"
      onClick={close}
      onKeyDown={(e) => e.stopPropagation()}
      style={{ position: "fixed", inset: 0, "z-index": 10000, background: "rgb(0,0,0)", padding: "24px", display: "flex", "align-items": "center", "justify-content": "center", "box-sizing": "border-box" }}
    >
      <button type="button" class="button-minimal" aria-label="Close fullscreen preview"
        style={{ position: "absolute", top: "12px", right: "12px", "z-index": 1, background: "rgba(0,0,0,0.75)", padding: "12px" }}
        onClick={(e) => { e.stopPropagation(); close(); }}>
        <Icon name="close" size={14} />
      </button>
      <Show when={loader.loading()}><p role="status">Loading preview…</p></Show>
      <Show when={loader.error()}>
        <div role="alert" class="cloud-fullscreen-error" onClick={(e) => e.stopPropagation()}>
          <p>{loader.error()}</p>
          <button type="button" class="button" onClick={() => loader.retry()}>Retry preview</button>
        </div>
      </Show>
      <Show when={loader.preview()}>
        {(lease) => (
          <MediaView
            source={lease().source}
            alt={alt()}
            onRetry={async () => void loader.retry()}
            onClick={(e) => { e.stopPropagation(); close(); }}
            style={{ "object-fit": "contain", "max-height": "calc(100dvh - 48px)", "max-width": "100%", "min-height": 0 }}
          />
        )}
      </Show>
    </div>
  );
}

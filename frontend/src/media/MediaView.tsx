// Shows one media source (a local file, perhaps the copy of a cloud output)
// as an image or a video, with a retry while it cannot be shown. A source
// that belongs to a lease is given up when the account session changes.
import { createEffect, createSignal, on, onCleanup, Show, type JSX } from "solid-js";
import { localFileUrl } from "../bridge/transport";
import { toApiError } from "../foundation/apiError";
import { mergeStyles } from "../foundation/styles";
import { subscribeSession } from "../state/gateway";
import { checkNativePath, mediaKind, type MediaSource } from "../cloud/media";


export const sessionChangedText = "Session changed. Select the media again.";

// Sources that a session change took away stay taken away.
const invalidated = new WeakSet<MediaSource>();

export function MediaView(props: {
  source: MediaSource;
  refreshMs?: number;
  onRetry?: () => Promise<void>;
  onLoad?: () => void;
  onError?: () => void;
  onClick?: (e: MouseEvent) => void;
  alt?: string;
  style?: JSX.CSSProperties;
  class?: string;
}) {
  const [retries, setRetries] = createSignal(0);
  const [address, setAddress] = createSignal("");
  const [errorText, setErrorText] = createSignal("");
  const [failed, setFailed] = createSignal(false);
  const [sessionChanged, setSessionChanged] = createSignal(false);
  const [retryBusy, setRetryBusy] = createSignal(false);
  const [retryMessage, setRetryMessage] = createSignal("");
  let video: HTMLVideoElement | undefined;
  let run = 0;
  const kind = () => mediaKind(props.source);

  createEffect(on([() => props.source, retries], ([source]) => {
    const mine = ++run;
    setRetryMessage("");
    setRetryBusy(false);
    setAddress("");
    setErrorText("");
    setFailed(false);
    setSessionChanged(false);
    let timer: ReturnType<typeof setInterval> | undefined;
    let unwatch: (() => void) | undefined;
    onCleanup(() => {
      if (timer !== undefined) clearInterval(timer);
      unwatch?.();
      if (video) {
        video.pause();
        video.removeAttribute("src");
        video.load();
      }
      setAddress("");
      source.release?.();
    });
    if (invalidated.has(source)) {
      setSessionChanged(true);
      setErrorText(sessionChangedText);
      return;
    }
    try {
      if (source.release) {
        let first: number | undefined;
        unwatch = subscribeSession((s) => {
          if (first === undefined) {
            first = s.generation;
            return;
          }
          if (s.generation === first || mine !== run) return;
          invalidated.add(source);
          source.release?.();
          setFailed(false);
          setSessionChanged(true);
          setAddress("");
          setErrorText(sessionChangedText);
        });
      }
      checkNativePath(source.path);
      const url = localFileUrl(source.path);
      const refresh = props.refreshMs ?? 0;
      if (mediaKind(source) === "image" && refresh > 0) {
        const stamp = () => `${url}${url.includes("?") ? "&" : "?"}${Date.now()}`;
        setAddress(stamp());
        timer = setInterval(() => setAddress(stamp()), refresh);
      } else {
        setAddress(url);
      }
    } catch (e) {
      source.release?.();
      setAddress("");
      setErrorText(toApiError(e).message || "Could not load media.");
    }
  }));

  const loaded = (src: string) => {
    if (src !== address()) return;
    setFailed(false);
    setRetryMessage("");
    props.onLoad?.();
  };
  const broke = (src: string) => {
    if (src !== address()) return;
    setFailed(true);
    props.onError?.();
    // A plain local image that reloads keeps trying: a file still being
    // written shows once it is complete.
    const plainReloading = !props.source.release && kind() === "image" && (props.refreshMs ?? 0) > 0;
    if (!plainReloading) props.source.release?.();
  };
  const retry = async () => {
    if (sessionChanged() || retryBusy()) return;
    if (!props.onRetry) {
      setRetries((n) => n + 1);
      return;
    }
    const source = props.source;
    setRetryBusy(true);
    setRetryMessage("");
    try {
      await props.onRetry();
      if (source !== props.source) return;
      if (!source.release) setRetries((n) => n + 1);
    } catch (e) {
      if (source === props.source) setRetryMessage(toApiError(e).message);
    } finally {
      if (source === props.source) setRetryBusy(false);
    }
  };

  return (
    <div class="media-view" style={{ display: "contents" }}>
      <Show when={failed() && !sessionChanged()}>
        <button type="button" class="button-minimal media-retry" aria-label="Retry preview" disabled={retryBusy()} aria-busy={retryBusy()} onClick={(e) => { e.stopPropagation(); void retry(); }}>
          Retry preview
        </button>
      </Show>
      <Show when={retryMessage()}><div role="alert" class="media-retry-error">{retryMessage()}</div></Show>
      <Show
        when={address()}
        fallback={
          <div class="media-fallback">
            <Show when={errorText()}><div role="alert">{errorText()}</div></Show>
            <Show when={!sessionChanged()}>
              <button type="button" class="button-minimal" onClick={(e) => { e.stopPropagation(); void retry(); }}>
                {errorText() ? "Retry preview" : "Load preview"}
              </button>
            </Show>
          </div>
        }
      >
        {(src) => (
          <Show
            when={kind() === "video"}
            fallback={
              <img
                class={props.class}
                src={src()}
                alt={props.alt ?? ""}
                loading={failed() ? "eager" : "lazy"}
                draggable={false}
                style={mergeStyles(props.style, failed() ? { display: "none" } : {})}
                onLoad={(e) => loaded(e.currentTarget.getAttribute("src") ?? "")}
                onError={(e) => broke(e.currentTarget.getAttribute("src") ?? "")}
                onClick={(e) => props.onClick?.(e)}
              />
            }
          >
            <video
              ref={video}
              class={props.class}
              src={src()}
              controls
              playsinline
              preload="none"
              aria-label={props.alt || "Video preview"}
              style={props.style}
              onError={(e) => broke(e.currentTarget.getAttribute("src") ?? "")}
              onClick={(e) => e.stopPropagation()}
            />
          </Show>
        )}
      </Show>
    </div>
  );
}

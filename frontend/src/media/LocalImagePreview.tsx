import { createEffect, createSignal, on, onCleanup, Show, type JSX } from "solid-js";
import { localFileUrl } from "../bridge/transport";
import { toApiError } from "../foundation/apiError";
import { useUi } from "../state/ui";

export const isVideoPath = (path: string) => /\.(mp4|mov)$/i.test(path);

function withVersion(url: string, version: number) {
  return `${url}${url.includes("?") ? "&" : "?"}v=${version}`;
}

// A local image (or video) file, reloaded every `reloadMs` so a render that is
// still being written appears once its file is there. A click opens it full
// screen.
export function LocalImagePreview(props: {
  path: string;
  alt?: string;
  reloadMs?: number;
  style?: JSX.CSSProperties;
  class?: string;
  noFullscreen?: boolean;
  // Shown in place of an image that is not there (yet).
  pendingText?: string;
  // Offered as "Retry preview" while the file cannot be shown: fetches it
  // again (the caller then shows the new path, or the same one reloads).
  onRetry?: () => Promise<void>;
}) {
  const ui = useUi();
  const [version, setVersion] = createSignal(0);
  const [failed, setFailed] = createSignal(false);
  createEffect(() => {
    const t = setInterval(() => {
      setFailed(false);
      setVersion((v) => v + 1);
    }, props.reloadMs ?? 10_000);
    onCleanup(() => clearInterval(t));
  });
  const src = () => withVersion(localFileUrl(props.path), version());
  const [retrying, setRetrying] = createSignal(false);
  const [retryError, setRetryError] = createSignal("");
  // Another file: shown afresh.
  createEffect(on(() => props.path, () => {
    setFailed(false);
    setRetryError("");
  }, { defer: true }));
  const retry = async () => {
    if (retrying() || !props.onRetry) return;
    const path = props.path;
    setRetrying(true);
    setRetryError("");
    try {
      await props.onRetry();
      if (path !== props.path) return;
      setFailed(false);
      setVersion((v) => v + 1);
    } catch (e) {
      // An answer overtaken by a change of the source or account is dropped.
      const err = toApiError(e);
      if (err.kind !== "stale" && path === props.path) setRetryError(err.message);
    } finally {
      setRetrying(false);
    }
  };
  const failedView = () => (
    <div class="media-failed">
      <Show when={props.onRetry}>
        <button type="button" class="button-minimal" disabled={retrying()} aria-busy={retrying()} onClick={() => void retry()}>Retry preview</button>
      </Show>
      <Show when={retryError()} fallback={props.onRetry ? null : props.pendingText ? null : "Could not show this file"}>
        <div role="alert">{retryError()}</div>
      </Show>
    </div>
  );
  return (
    <Show
      when={!isVideoPath(props.path)}
      fallback={<video class={props.class} style={props.style} src={src()} controls preload="metadata" />}
    >
      <Show when={!failed()} fallback={props.pendingText && !props.onRetry ? <div class="media-pending">{props.pendingText}</div> : failedView()}>
        <img
          class={props.class ?? "preview-image"}
          style={props.style}
          src={src()}
          alt={props.alt ?? ""}
          draggable={false}
          onError={() => setFailed(true)}
          onClick={() => !props.noFullscreen && ui.setFullScreenImage(props.path)}
        />
      </Show>
    </Show>
  );
}

import { createEffect, createSignal, onCleanup, Show, type JSX } from "solid-js";
import { localFileUrl } from "../bridge/transport";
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
  return (
    <Show
      when={!isVideoPath(props.path)}
      fallback={<video class={props.class} style={props.style} src={src()} controls preload="metadata" />}
    >
      <Show when={!failed()} fallback={props.pendingText ? <div class="media-pending">{props.pendingText}</div> : <div class="media-failed">Could not show this file</div>}>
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

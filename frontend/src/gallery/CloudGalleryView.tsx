// The Cloud tab of the gallery: the outputs of the user's finished network
// renders, one tile per output file, grouped by job, with a confirmation
// before a job is deleted.
import { createSignal, For, onCleanup, Show, type JSX } from "solid-js";
import { CloudOutputs } from "../cloud/CloudOutputs";
import { createCloudGallerySource, type CloudJob } from "../cloud/outputs";
import { NetworkRender } from "../cloud/submission";
import { couldNot, toApiError } from "../foundation/apiError";
import { Button } from "../foundation/Button";
import { useBannerFor } from "../foundation/controls";
import { useDismissWhile } from "../foundation/dismiss";
import { mergeStyles, styles } from "../foundation/styles";
import { currentSession, subscribeSession } from "../state/gateway";
import { useUi } from "../state/ui";

// The frame of every gallery tile; an overlay hides the tile's own content.
export function GalleryTile(props: {
  active?: boolean;
  overlay?: JSX.Element;
  children: JSX.Element;
  ref?: (el: HTMLDivElement) => void;
  path?: string;
}) {
  return (
    <div ref={props.ref} data-testid="render-item" class="gallery-tile" data-path={props.path} onMouseDown={(e) => e.preventDefault()}
      style={mergeStyles(styles.card, styles.border, { display: "flex", "flex-direction": "column", "align-items": "center", "max-width": "12em", width: "12em", padding: "0.42em 0.42em 0.1em 0.42em", background: props.active ? "rgba(253,254,255,0.24)" : styles.unit_small_bg.background, position: "relative" })}>
      <div inert={props.overlay ? true : undefined} style={{ display: "contents", visibility: props.overlay ? "hidden" : undefined }}>
        {props.children}
      </div>
      {props.overlay}
    </div>
  );
}

interface PendingDeletion {
  job: CloudJob;
  fileId: string;
  generation: number;
}

export const deletionMessages = {
  gone: "This cloud render is no longer available to this account.",
  changed: "The outputs changed. Review the updated output count before deleting.",
} as const;

export function CloudGalleryView() {
  const ui = useUi();
  const source = createCloudGallerySource();
  const [pending, setPending] = createSignal<PendingDeletion | null>(null);
  const [deleting, setDeleting] = createSignal(false);
  const [deleteError, setDeleteError] = createSignal("");
  let alive = true;
  onCleanup(() => (alive = false));
  useBannerFor(() => couldNot("load your cloud outputs", source.error()));
  useBannerFor(() => couldNot("delete the cloud render", deleteError()));
  // Escape is Cancel, unless the deletion already runs.
  useDismissWhile(() => pending() !== null, { close: () => { if (!deleting()) { setPending(null); setDeleteError(""); } } });
  onCleanup(subscribeSession((s) => {
    const p = pending();
    if (p && (s.generation !== p.generation || s.userId !== p.job.user_id)) {
      setPending(null);
      setDeleting(false);
      setDeleteError("");
    }
  }));

  const askDelete = (job: CloudJob, fileId: string) => {
    const s = currentSession();
    if (deleting() || s.status !== "signed-in" || s.userId !== job.user_id) return;
    setDeleteError("");
    setPending({ job, fileId, generation: s.generation });
  };
  const runDelete = async () => {
    const p = pending();
    if (!p || deleting()) return;
    const current = () => {
      const s = currentSession();
      return alive && pending() === p && s.status === "signed-in" && s.generation === p.generation && s.userId === p.job.user_id;
    };
    setDeleting(true);
    setDeleteError("");
    try {
      const fresh = (await NetworkRender.get_by_id(p.job.id)) as CloudJob;
      if (!current()) return;
      if (fresh.id !== p.job.id || fresh.user_id !== p.job.user_id) {
        setDeleteError(deletionMessages.gone);
        return;
      }
      if (JSON.stringify(fresh.render_files ?? []) !== JSON.stringify(p.job.render_files ?? [])) {
        setPending({ ...p, job: fresh });
        setDeleteError(deletionMessages.changed);
        return;
      }
      await NetworkRender.delete_by_id(p.job.id);
      if (!current()) return;
      ui.clearCloudRender(p.job.id);
      source.remove(p.job.id);
      setPending(null);
    } catch (e) {
      const err = toApiError(e);
      if (current() && err.kind !== "stale") setDeleteError(err.message);
    } finally {
      if (alive && currentSession().generation === p.generation) setDeleting(false);
    }
  };

  const confirmation = () => (
    <div role="group" aria-label="Delete cloud render confirmation" class="tile-confirm" style={{ position: "absolute", inset: 0, "z-index": 1, padding: ".6em", background: "rgb(40,30,30)", border: "1px solid #80534f", "border-radius": ".4em", "font-size": ".85em", display: "flex", "flex-direction": "column", gap: ".5em", "box-sizing": "border-box" }}>
      <div style={{ "overflow-y": "auto", "min-height": 0 }}>
        <span>{`Delete this cloud render? All ${pending()?.job.render_files?.length ?? 0} outputs from this render will be removed from the gallery.`}</span>
        <Show when={deleteError()}><div role="alert">{deleteError()}</div></Show>
      </div>
      <button type="button" class="button" disabled={deleting()} ref={(el) => queueMicrotask(() => el.focus())}
        onClick={() => { setPending(null); setDeleteError(""); }}>Cancel</button>
      <button type="button" class="button" disabled={deleting()} onClick={() => void runDelete()}>{deleting() ? "Deleting…" : "Delete render"}</button>
    </div>
  );

  return (
    <section aria-label="Cloud gallery" id="cloud-panel" class="scrollbar" style={{ "overflow-y": "auto", padding: "0.5em", flex: 1, "min-height": 0 }}>
      <Show when={source.signedIn()} fallback={<p>Sign in to view your cloud outputs.</p>}>
        <div class="gallery-grid" style={{ display: "flex", "flex-wrap": "wrap", gap: "6px", "justify-content": "center" }}>
          <For each={source.renders()}>
            {(job) => {
              const title = () => job.render?.pos || "Cloud render";
              return (
                <div role="group" aria-label={title()} title={title()} class="cloud-job" style={{ display: "flex", "flex-wrap": "wrap", gap: "6px", "justify-content": "center", "min-width": 0, "max-width": "100%" }}>
                  <For each={job.render_files ?? []}>
                    {(fileId) => (
                      <GalleryTile
                        active={ui.cloudPreview()?.render_files[0] === fileId}
                        overlay={pending()?.job.id === job.id && pending()?.fileId === fileId ? confirmation() : undefined}
                      >
                        <CloudOutputs
                          gallery
                          render={{ id: job.id, render_files: [fileId] }}
                          onLoad={() => ui.handleLoadCloudRender(job, fileId)}
                          onReference={() => ui.handleUseCloudReference(job, fileId)}
                          onFullscreen={() => ui.setCloudFullscreen({ render: { id: job.id, render_files: [fileId] }, prompt: job.render?.pos ?? "", job })}
                          onDelete={() => askDelete(job, fileId)}
                        />
                      </GalleryTile>
                    )}
                  </For>
                </div>
              );
            }}
          </For>
        </div>
        <Show when={source.loading()}><p role="status">Loading cloud outputs…</p></Show>
        <Show when={source.error()}>
          <div role="alert" class="cloud-gallery-error">{source.error()}</div>
          <Button onClick={() => void source.retry()}>Retry gallery</Button>
        </Show>
        <Show when={!source.loading() && !source.error() && source.renders().length === 0}>
          <p>{source.hasMore() ? "No completed outputs in these pages. Load more to check older jobs." : "No cloud outputs yet."}</p>
        </Show>
        <Show when={source.hasMore() && !source.error()}>
          <Button disabled={source.loading()} onClick={() => void source.loadMore()}>Load more</Button>
        </Show>
      </Show>
    </section>
  );
}

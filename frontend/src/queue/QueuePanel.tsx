import { createEffect, createRoot, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
import { createStore } from "solid-js/store";
import { invokeCommand } from "../bridge/transport";
import { ApiError, couldNot } from "../foundation/apiError";
import { Button } from "../foundation/Button";
import { useEdgeDrag } from "../foundation/controls";
import { shortenMiddle } from "../foundation/helpers";
import { Icon, type IconName } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { LocalImagePreview } from "../media/LocalImagePreview";
import { NativeClient } from "../native/client";
import { noActiveWorkerText, servingCheck } from "../cloud/serving";
import { SubmissionStatusPanel } from "../cloud/SubmissionStatusPanel";
import { NetworkRender, referenceSourcePath, type NetworkRenderJob } from "../cloud/submission";
import { currentSession } from "../state/gateway";
import { WorkPanel } from "../state/panels";
import type { RenderRecord } from "../state/record";
import { useUi } from "../state/ui";
import { cardBackground, changeStatus, formatRenderTime, jobStepText, sameIds, statusSearches, stepText, type StatusChange } from "./queueRules";

const filterRow = [
  ["local", "LOCAL", true],
  ["active", "ACTIVE", true],
  ["paused", "PAUSED", true],
  ["rendering", "RENDERING", true],
  ["finished", "FINISHED", false],
  ["downloaded", "DOWNLOADED", false],
  ["error", "ERROR", true],
] as const;

type FilterKey = (typeof filterRow)[number][0];

// The network-render jobs the panel shows: one list for the whole page.
const networkRenderIds = createRoot(() => {
  const [ids, setIds] = createSignal<string[]>([]);
  const getNetworkRenders = async (searches: string[], searchFields: string[]) => {
    try {
      setIds(await NetworkRender.get_all_ids({ limit: 100, sortField: "created_at", sortDirection: "ASC", searches, searchFields }));
    } catch (e) {
      console.debug("network_render_get_all_ids", e);
    }
  };
  let lastSearch: [string[], string[]] = [[], []];
  const handleDeleteRender = async (id: string) => {
    setIds((all) => all.filter((i) => i !== id));
    let failure: unknown;
    try {
      await NetworkRender.delete_by_id(id);
    } catch (e) {
      console.error("network_render_delete", e);
      failure = e;
    }
    await getNetworkRenders(...lastSearch);
    // The card's owner shows why the job is still there.
    if (failure !== undefined) throw failure;
  };
  return {
    ids,
    getNetworkRenders: (searches: string[], searchFields: string[]) => {
      lastSearch = [searches, searchFields];
      return getNetworkRenders(searches, searchFields);
    },
    handleDeleteRender,
  };
});

export function QueuePanel() {
  const ui = useUi();
  const [filters, setFilters] = createStore<Record<FilterKey, boolean>>(
    Object.fromEntries(filterRow.map(([k, , d]) => [k, d])) as Record<FilterKey, boolean>,
  );
  const [filterOpen, setFilterOpen] = createSignal(false);
  const [local, setLocal] = createSignal<RenderRecord[]>([]);

  const pollLocal = async () => {
    if (!filters.local) return;
    try {
      const answer = await NativeClient.Queue.getQueue();
      if (Array.isArray(answer) && !sameIds(answer, local())) setLocal(answer);
    } catch {
      // The panel keeps its last list.
    }
  };
  const pollJobs = async () => {
    const searches = statusSearches(filters);
    await networkRenderIds.getNetworkRenders(searches, searches.map(() => "status"));
  };
  onMount(() => {
    void pollLocal();
    void pollJobs();
    const a = setInterval(() => void pollLocal(), 1000);
    const b = setInterval(() => void pollJobs(), 3300);
    onCleanup(() => {
      clearInterval(a);
      clearInterval(b);
    });
  });
  const localIds = () => local().map((r) => r.id ?? "").filter((id) => id !== "");

  const drag = useEdgeDrag((e) => {
    if (drag.isDragging()) ui.setLeftPanelWidth(e.clientX);
  });

  return (
    <section aria-label="Queue" style={{ display: "flex", "flex-direction": "row", width: "100%", height: "100%" }}>
      <div style={{ width: "29px", "flex-shrink": 0 }}>
        <Button panel aria-label={ui.showQueue() ? "Hide queue" : "Show queue"} aria-expanded={ui.showQueue()} onClick={() => ui.setShowQueue((s) => !s)}>
          <Icon name={ui.showQueue() ? "arrowLeft" : "arrowRight"} />
        </Button>
      </div>
      <Show when={ui.showQueue()}>
        <div class="queue-content" style={{ display: "flex", "flex-direction": "column", flex: 1, "min-width": 0 }}>
          <div class="queue-header" style={{ display: "flex", "align-items": "center", "justify-content": "space-between" }}>
            <span style={styles.toolbarTitle}>Queue</span>
            <Button minimal aria-label="Toggle queue filters" title="Queue filters" active={filterOpen()} onClick={() => setFilterOpen((o) => !o)}>
              <Icon name="filter" size={12} />
            </Button>
          </div>
          <Show when={filterOpen()}>
            <div role="group" aria-label="Queue status filters" style={{ display: "flex", "flex-wrap": "wrap", "font-size": "0.62em" }}>
              <For each={filterRow}>
                {([key, label]) => (
                  <Button minimal aria-label={`Toggle ${label} queue jobs`} active={filters[key]} aria-pressed={filters[key]} onClick={() => setFilters(key, (v) => !v)}>
                    {label}
                  </Button>
                )}
              </For>
            </div>
          </Show>
          <div class="scrollbar queue-cards" style={{ display: "flex", "flex-wrap": "wrap", gap: "6px", "justify-content": "center", "overflow-y": "auto", "align-content": "flex-start", flex: 1 }}>
            <SubmissionStatusPanel />
            <Show when={filters.local}>
              <For each={localIds()}>{(id) => <QueueCard id={id} initial={local().find((r) => r.id === id)} />}</For>
            </Show>
            <For each={networkRenderIds.ids()}>{(id) => <JobCard id={id} />}</For>
          </div>
        </div>
        <div role="separator" tabindex={0} aria-label="Resize queue" aria-orientation="vertical" aria-valuenow={ui.leftPanelWidth()} style={styles.edgeDrag}
          onMouseDown={drag.handleMouseDown}
          onKeyDown={(e) => {
            if (e.key === "ArrowLeft") ui.setLeftPanelWidth((w) => w - 16);
            if (e.key === "ArrowRight") ui.setLeftPanelWidth((w) => w + 16);
          }} />
      </Show>
    </section>
  );
}

function Action(props: { icon: IconName; label: string; identity: string; onRun: () => void }) {
  return (
    <span role="button" tabindex={0} class="queue-action" aria-label={`${props.label} ${props.identity}`} title={props.label}
      onClick={() => props.onRun()}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          props.onRun();
        }
      }}>
      <Icon name={props.icon} size={12} />
    </span>
  );
}

// A card's render back in the Generate screen: sources, output and LoRAs
// cleared, then the whole record merged in (ComfyUI renders only clear).
function reuseSettings(ui: ReturnType<typeof useUi>, r: RenderRecord) {
  ui.setGenerate("img2img", "");
  ui.setGenerate("img2img2", "");
  ui.setGenerate("filename", "");
  ui.setGenerate("loras", []);
  if ((r.pipeline ?? "").startsWith("COMFY")) return;
  ui.setGenerate({ ...r });
  ui.setWorkPanel(WorkPanel.Txt2Img);
}

function QueueCard(props: { id: string; initial?: RenderRecord }) {
  const ui = useUi();
  const [record, setRecord] = createSignal<RenderRecord | undefined>(props.initial);
  const [deleted, setDeleted] = createSignal(false);
  const shown = () => record()?.status ?? "";
  const paused = () => shown() === "PAUSED";
  const poll = async () => {
    try {
      setRecord(await invokeCommand<RenderRecord>("get_render", { id: props.id }));
    } catch (e) {
      console.debug("get_render", e);
    }
  };
  onMount(() => {
    void poll();
    const t = setInterval(() => void poll(), 2000);
    onCleanup(() => clearInterval(t));
  });

  // Re-read, then change only the status, and only if the stored one is
  // still the one just read (the native side compares and sets in one
  // transaction): a render that finished meanwhile is never paused, and
  // one that already ended is never touched.
  const setStatus = async (next: StatusChange) => {
    try {
      const fresh = await invokeCommand<RenderRecord>("get_render", { id: props.id });
      const changed = changeStatus(fresh, next);
      if (!changed) {
        setRecord(fresh);
        return;
      }
      setRecord(changed);
      await invokeCommand("update_render", { render: changed, expectedStatus: fresh.status });
    } catch (e) {
      console.error("update_render", e);
      void poll();
    }
  };
  const remove = async () => {
    setDeleted(true);
    try {
      await invokeCommand("delete_render", { id: props.id });
    } catch (e) {
      console.error("delete_render", e);
    }
  };
  const loadSettings = () => {
    const r = record();
    if (r) reuseSettings(ui, r);
  };
  const running = () => ["RENDERING", "LOADING"].includes(record()?.status ?? "");
  return (
    <Show when={!deleted() && record()}>
      {(r) => (
        <article class="queue-card" aria-label={`Queue job ${props.id}`} style={mergeStyles(styles.card, { background: cardBackground(shown(), paused()), "max-width": "11em", width: "11em", padding: "0.4em", "font-size": "0.72em", "font-weight": 700, "line-height": "1.35em", "word-break": "break-word" })}>
          <Show when={(r().status === "RENDERING" || r().status === "FINISHED") && r().filename}>
            <LocalImagePreview path={r().filename ?? ""} alt="Render output" class="card-image" reloadMs={r().status === "RENDERING" ? 2000 : 10_000} pendingText="Rendering…" />
          </Show>
          <Show when={r().img2img}><LocalImagePreview path={r().img2img ?? ""} alt="Source image 1" class="card-image" /></Show>
          <Show when={r().img2img2}><LocalImagePreview path={r().img2img2 ?? ""} alt="Source image 2" class="card-image" /></Show>
          <div>{`${r().pipeline ?? ""} `}</div>
          <div class="card-prompt">{(r().pos ?? "").slice(0, 48)}</div>
          <Show when={r().created}><div>{formatRenderTime(r().created ?? "")}</div></Show>
          <div>{`CFG:${r().guidance ?? ""} `}{r().img2img ? ` DS:${r().img2imgstrength} ` : ""}{`${r().width ?? ""}x${r().height ?? ""}`}</div>
          <div class="card-id">{`#${shortenMiddle(props.id)}`}</div>
          <div class="queue-actions" style={{ display: "flex", gap: "0.8em", margin: "0.3em 0" }}>
            <Action icon="folder" label="Load queue settings" identity={props.id} onRun={loadSettings} />
            <Show when={paused()} fallback={<Action icon="pause" label="Pause queue job" identity={props.id} onRun={() => void setStatus("PAUSED")} />}>
              <Action icon="play" label="Resume queue job" identity={props.id} onRun={() => void setStatus("QUEUED")} />
            </Show>
            <Show when={running()} fallback={<Action icon="bin" label="Delete queue job" identity={props.id} onRun={() => void remove()} />}>
              <Action icon="circleX" label="Cancel queue job" identity={props.id} onRun={() => void setStatus("CANCEL")} />
            </Show>
          </div>
          <p class="card-status">
            <span class="step-text">{stepText(r())}</span> <span class="status-text">{r().status}</span>
          </p>
          <Show when={r().notes}><div class="card-notes">{r().notes}</div></Show>
        </article>
      )}
    </Show>
  );
}

// A network-render job of the signed-in account: its render as the web
// service holds it, the references shown from the local files they were
// uploaded from while this page remembers them.
function JobCard(props: { id: string }) {
  const ui = useUi();
  const [job, setJob] = createSignal<NetworkRenderJob | undefined>();
  const [shown, setShown] = createSignal("");
  const [deleted, setDeleted] = createSignal(false);
  const poll = async () => {
    try {
      const j = await NetworkRender.get_by_id(props.id);
      setJob(j);
      setShown(j.status ?? "");
    } catch (e) {
      console.debug("network_render_get_by_id", e);
    }
  };
  onMount(() => {
    void poll();
    const t = setInterval(() => void poll(), 2000);
    onCleanup(() => clearInterval(t));
  });
  const record = (): RenderRecord | undefined => job()?.render;
  const sourceText = (slot: 1 | 2) => (slot === 1 ? record()?.img2img : record()?.img2img2) ?? "";
  // Copies fetched again from the service, per slot, for the source text
  // they were fetched for.
  const [copies, setCopies] = createStore<{ [slot: number]: { path: string; text: string } | undefined }>({});
  const source = (slot: 1 | 2) => {
    const text = sourceText(slot);
    if (!text) return "";
    const copy = copies[slot];
    if (copy && copy.text === text) return copy.path;
    return referenceSourcePath(props.id, slot, text) ?? text;
  };
  let gone = false;
  onCleanup(() => (gone = true));
  const retryReference = async (slot: 1 | 2) => {
    const text = sourceText(slot);
    const id = props.id;
    const generation = currentSession().generation;
    const path = await invokeCommand<string>("network_render_retry_reference", { id, slot });
    if (gone || id !== props.id || generation !== currentSession().generation || sourceText(slot) !== text) {
      throw new ApiError("stale", "The source selection changed during download.");
    }
    if (typeof path !== "string" || path === "") throw new ApiError("boundary", "The source image could not be saved locally.");
    setCopies(slot, { path, text });
  };
  const paused = () => shown() === "PAUSED";
  // A job no worker has taken: whether any worker of the farms could.
  const waiting = () => ["QUEUED", "ACTIVE"].includes(shown()) && !job()?.worker_id;
  createEffect(on(waiting, (w) => {
    if (w) onCleanup(servingCheck.watch());
  }));
  const setStatus = async (status: "PAUSED" | "ACTIVE") => {
    setShown(status);
    try {
      await NetworkRender.update(props.id, { status });
    } catch (e) {
      // The job did not change: the card shows it as the service has it.
      console.error("network_render_update", e);
      ui.setError(couldNot(`${status === "PAUSED" ? "pause" : "resume"} the network render ${props.id}`, e));
      void poll();
    }
  };
  const remove = () => {
    setDeleted(true);
    networkRenderIds.handleDeleteRender(props.id).catch((e) => {
      setDeleted(false);
      ui.setError(couldNot(`delete the network render ${props.id}`, e));
    });
  };
  const loadSettings = () => {
    const r = record();
    if (!r) return;
    // The sources as the card shows them: the local files where known.
    reuseSettings(ui, { ...r, ...(r.img2img ? { img2img: source(1) } : {}), ...(r.img2img2 ? { img2img2: source(2) } : {}) });
  };
  const running = () => ["RENDERING", "LOADING"].includes(record()?.status ?? "");
  return (
    <Show when={!deleted() && record()}>
      {(r) => (
        <article class="queue-card job-card" aria-label={`Queue job ${props.id}`} style={mergeStyles(styles.card, { background: cardBackground(shown(), paused()), "max-width": "11em", width: "11em", padding: "0.4em", "font-size": "0.72em", "font-weight": 700, "line-height": "1.35em", "word-break": "break-word" })}>
          <Show when={(r().status === "RENDERING" || r().status === "FINISHED") && r().filename}>
            <LocalImagePreview path={r().filename ?? ""} alt="Render output" class="card-image" pendingText="Rendering…" />
          </Show>
          <Show when={source(1)}>{(p) => <LocalImagePreview path={p()} alt="Source image 1" class="card-image" onRetry={() => retryReference(1)} />}</Show>
          <Show when={source(2)}>{(p) => <LocalImagePreview path={p()} alt="Source image 2" class="card-image" onRetry={() => retryReference(2)} />}</Show>
          <div>{`${r().pipeline ?? ""} `}</div>
          <div class="card-prompt">{(r().pos ?? "").slice(0, 48)}</div>
          <Show when={r().created}><div>{formatRenderTime(r().created ?? "")}</div></Show>
          <div>{`CFG:${r().guidance ?? ""} `}{r().img2img ? ` DS:${r().img2imgstrength} ` : ""}{`${r().width ?? ""}x${r().height ?? ""}`}</div>
          <div class="queue-actions" style={{ display: "flex", gap: "0.8em", margin: "0.3em 0" }}>
            <Action icon="folder" label="Load queue settings" identity={props.id} onRun={loadSettings} />
            <Show when={shown() !== "RENDERING"}>
              <Show when={paused()} fallback={<Action icon="pause" label="Pause queue job" identity={props.id} onRun={() => void setStatus("PAUSED")} />}>
                <Action icon="play" label="Resume queue job" identity={props.id} onRun={() => void setStatus("ACTIVE")} />
              </Show>
            </Show>
            <Show when={running()} fallback={<Action icon="bin" label="Delete queue job" identity={props.id} onRun={remove} />}>
              {/* A job's render is cancelled by its worker; nothing here reaches it. */}
              <Action icon="circleX" label="Cancel queue job" identity={props.id} onRun={() => undefined} />
            </Show>
          </div>
          <p class="card-status job-status">
            <span class="step-text">{jobStepText(r())}</span> <span class="status-text">{shown()}</span>
          </p>
          <Show when={shown() === "ERROR" && r().notes}><div class="card-notes">{r().notes}</div></Show>
          <Show when={waiting() && servingCheck.state() === "none"}>
            <div class="card-notes job-unserved" role="note">{noActiveWorkerText}</div>
          </Show>
        </article>
      )}
    </Show>
  );
}

// The cloud GPU catalogue on screen: a card per GPU, the panel that lists
// and requests them, the cards of pending requests, the pricing block of a
// cloud worker, the GPU choice of a cluster's form, and the idle-timeout
// field they share.
import { formatDistance } from "date-fns";
import { createEffect, createSignal, For, on, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Button } from "../foundation/Button";
import { OptionSelect } from "../foundation/controls";
import { Icon } from "../foundation/Icon";
import { useUi } from "../state/ui";
import type { Worker } from "./cloudApi";
import {
  DEFAULT_IDLE_SHUTDOWN_SECS, estimateCostSinceCreation, gpuLocations, idleSeconds, isWholeMinutes, sortGpus, sortKeys,
  sortLabels, stockLabel, usd, type CloudGpu, type GpuRequest, type SortKey,
} from "./gpus";
import type { WorkerState } from "./workers";

export function GpuCard(props: {
  gpu?: CloudGpu;
  title?: string;
  subtitle?: string;
  status?: string;
  memory?: number | null;
  busy?: boolean;
  hidePrice?: boolean;
  workerState?: WorkerState;
  children?: JSX.Element;
}) {
  const title = () => props.title || props.gpu?.name || "Cloud GPU";
  const memory = () => props.gpu?.memory ?? props.memory;
  const supported = (on: boolean | undefined, price: number | undefined, max: number | undefined) =>
    `${on ? "Supported" : "Not supported"} · ${usd(price ?? 0)}/hr · up to ${max ?? 0} GPUs/pod`;
  return (
    <article class="gpu-card" aria-label={title()} data-worker-state={props.workerState}>
      <header class="gpu-card-header">
        <div class="gpu-eyebrow">{`${props.subtitle || (props.gpu?.manufacturer ?? "Cloud")} · Secure Cloud`}</div>
        <h4 class="gpu-title">{title()}</h4>
        <span class="gpu-status" data-busy={props.busy ? "true" : undefined} data-availability={props.workerState ?? props.gpu?.availability ?? undefined}>
          <Show when={props.busy}><Icon name="spinner" size={10} /></Show>
          {props.status || stockLabel(props.gpu?.availability) || "Availability unknown"}
        </span>
      </header>
      <div class="gpu-highlights">
        <div><strong>{`${memory() ?? "—"} GB`}</strong><span>GPU memory</span></div>
        <Show when={!props.hidePrice}>
          <div><strong>{`${props.gpu ? usd(props.gpu.price.secure) : "Unavailable"} /hr`}</strong><span>USD per GPU</span></div>
        </Show>
      </div>
      <Show when={props.gpu}>
        {(gpu) => (
          <>
            <p class="gpu-summary">
              {`${gpu().minVcpuCount ?? "—"} vCPU min. · ${gpu().minRam ?? "—"} GB host RAM min. · ${gpuLocations(gpu()).join(", ") || "Location unavailable"}`}
            </p>
            <details class="gpu-details">
              <summary>GPU specifications & availability</summary>
              <dl>
                <dt>GPU ID</dt><dd>{gpu().id}</dd>
                <dt>Manufacturer</dt><dd>{gpu().manufacturer}</dd>
                <dt>Reported capacity</dt><dd>{`${gpu().availability ?? "Unknown"} (buffered)`}</dd>
                <dt>Secure Cloud</dt><dd>{supported(gpu().secure, gpu().price.secure, gpu().maxCount.secure)}</dd>
                <dt>Community Cloud</dt><dd>{supported(gpu().community, gpu().price.community, gpu().maxCount.community)}</dd>
                <dt>Serverless</dt><dd>{typeof gpu().price.serverless === "number" ? `${usd(gpu().price.serverless as number)}/hr` : "Unavailable"}</dd>
                <dt>Pool</dt><dd>{gpu().pool ?? "Not provided"}</dd>
                <dt>Data centers</dt>
                <dd>
                  <Show when={(gpu().dataCenters ?? []).length > 0} fallback="Not provided">
                    <For each={gpu().dataCenters ?? []}>{(d) => <div>{`${d.name} (${d.id}) · ${d.availability}`}</div>}</For>
                  </Show>
                </dd>
                <dt>CUDA versions</dt>
                <dd>
                  <Show when={(gpu().cudaVersions ?? []).length > 0} fallback="Not provided">
                    <For each={gpu().cudaVersions ?? []}>{(c) => <div>{`${c.version} · ${c.available ? "Available" : "Unavailable"}`}</div>}</For>
                  </Show>
                </dd>
              </dl>
            </details>
          </>
        )}
      </Show>
      {props.children}
    </article>
  );
}

export function IdleTimeoutField(props: { value: string; onInput: (text: string) => void; defaultSeconds?: number | null; disabled?: boolean }) {
  const minutes = () => (props.defaultSeconds ?? DEFAULT_IDLE_SHUTDOWN_SECS) / 60;
  return (
    <label class="idle-timeout-field">
      <span>Idle shutdown (minutes)</span>
      <input type="number" min={0} step="any" placeholder={`Default: ${minutes()}`} value={props.value} disabled={props.disabled}
        onInput={(e) => {
          const el = e.currentTarget;
          props.onInput(el.value === "" && el.validity.badInput ? "invalid" : el.value);
        }} />
    </label>
  );
}

// Every second while shown, the queue's clock advances.
function useQueueWatch() {
  const ui = useUi();
  onMount(() => onCleanup(ui.cloudGpuQueue.watch()));
}

export function CloudGpuPanel() {
  const ui = useUi();
  const cat = ui.cloudGpuCatalog;
  const queue = ui.cloudGpuQueue;
  const [expanded, setExpanded] = createSignal(true);
  const [name, setName] = createSignal("");
  const [minutes, setMinutes] = createSignal("10");
  const [idle, setIdle] = createSignal("");
  const [sort, setSort] = createSignal<SortKey>("price-asc");
  useQueueWatch();
  onMount(() => {
    void cat.refreshGpuOptions();
    const t = setInterval(() => {
      if (!document.hidden) void cat.refreshGpuOptions(true);
    }, 15_000);
    onCleanup(() => clearInterval(t));
  });
  const minutesOk = () => isWholeMinutes(Number(minutes()));
  const idleOk = () => idleSeconds(idle()) !== undefined;
  const shown = () => sortGpus(cat.recentCloudGpus(queue.now()), sort());
  const feedback = () => {
    if (cat.gpuOptionsError()) return `${cat.gpuOptionsError()} Launches wait for a successful check.`;
    if (shown().length === 0) return cat.gpuOptionsLoading() ? "Checking GPU availability…" : "No cloud GPUs are currently available.";
    return "";
  };
  const buttonText = (g: CloudGpu) =>
    queue.pendingFor(g.id) ? "Request queued" : !g.secure ? "Secure Cloud unavailable" : g.availability === "NONE" ? "Queue GPU" : "Start GPU";
  return (
    <section class="gpu-resources" aria-label="Cloud GPU management">
      <div class="gpu-panel-header">
        <div>
          <h3>Cloud GPUs</h3>
          <p>Choose a GPU to add to your workers.</p>
        </div>
        <Button disabled={cat.gpuOptionsLoading()} onClick={() => void cat.refreshGpuOptions(true)}>Refresh GPUs</Button>
        <Button aria-label={expanded() ? "Collapse Cloud GPUs" : "Expand Cloud GPUs"} aria-expanded={expanded()} onClick={() => setExpanded((x) => !x)}>
          {expanded() ? "− Collapse" : "+ Expand"}
        </Button>
      </div>
      <Show when={expanded()}>
        <div class="gpu-launch-settings">
          <label><span>Worker name (optional)</span><input type="text" placeholder="Use GPU name" value={name()} onInput={(e) => setName(e.currentTarget.value)} /></label>
          <label><span>Retry for (minutes)</span><input type="number" min={1} max={120} step={1} value={minutes()} onInput={(e) => setMinutes(e.currentTarget.value)} /></label>
          <IdleTimeoutField value={idle()} onInput={setIdle} />
          <label><span>Sort by</span>
            <OptionSelect label="Sort by" options={[...sortKeys]} value={sort()} format={(k) => sortLabels[k as SortKey]} onChange={(v) => setSort(v as SortKey)} />
          </label>
        </div>
        <Show when={feedback()}><p class="gpu-feedback" role="status">{feedback()}</p></Show>
        <Show when={!minutesOk()}><p role="alert">Choose a whole number from 1 to 120 minutes.</p></Show>
        <Show when={minutesOk() && !idleOk()}><p role="alert">Enter a positive idle timeout or leave it empty for the default.</p></Show>
        <div class="gpu-grid" role="list" aria-label="GPU catalog">
          <For each={shown()}>
            {(g) => (
              <div role="listitem">
                <GpuCard gpu={g}>
                  <Button disabled={!minutesOk() || !idleOk() || !g.secure || queue.pendingFor(g.id)}
                    onClick={() => queue.enqueue(g, name(), Number(minutes()), idleSeconds(idle()) ?? null)}>
                    {buttonText(g)}
                  </Button>
                </GpuCard>
              </div>
            )}
          </For>
        </div>
      </Show>
    </section>
  );
}

const requestStatus: Record<string, string> = {
  waiting: "Queued", creating: "Requesting", expired: "Expired", failed: "Needs attention", uncertain: "Check workers",
};

export function GpuRequestCard(props: { entry: GpuRequest }) {
  const ui = useUi();
  const e = () => props.entry;
  const left = () => Math.max(0, Math.ceil((e().deadline - ui.cloudGpuQueue.now()) / 1000));
  return (
    <GpuCard gpu={e().gpu} title={e().name} subtitle={e().gpu.name} status={requestStatus[e().state]} busy={e().state === "waiting" || e().state === "creating"}>
      <p class="gpu-request-message">{e().message}</p>
      <p>{`Idle shutdown: ${e().idleShutdownSecs === null ? "Default" : `${e().idleShutdownSecs! / 60} min`}`}</p>
      <Show when={e().state === "waiting"}>
        <label><span>Keep trying for (minutes from now)</span>
          <input type="number" min={1} max={120} step={1} value={e().minutes}
            onChange={(ev) => ui.cloudGpuQueue.setMinutes(e().id, Number(ev.currentTarget.value))} />
        </label>
        <p>{`${left()} seconds remaining`}</p>
      </Show>
      <Show when={e().state === "uncertain"}>
        <p>{`Check for “${e().name}” in My workers before dismissing this request.`}</p>
      </Show>
      <Button disabled={e().state === "creating"} onClick={() => ui.cloudGpuQueue.remove(e().id)}>
        {e().state === "waiting" ? "Cancel request" : e().state === "creating" ? "Request in progress" : "Dismiss request"}
      </Button>
    </GpuCard>
  );
}

export function CloudGpuPricing(props: { worker: Worker }) {
  const ui = useUi();
  const cat = ui.cloudGpuCatalog;
  const gpu = () => props.worker.cloud_config?.gpu ?? props.worker.gpu ?? undefined;
  const [clock, setClock] = createSignal(Date.now());
  createEffect(on(gpu, () => void cat.refreshGpuOptions()));
  onMount(() => {
    const t = setInterval(() => setClock(Date.now()), 30_000);
    onCleanup(() => clearInterval(t));
  });
  const rate = () => cat.cloudGpuPricePerHour(gpu());
  const created = () => props.worker.created_at;
  const validCreated = () => typeof created() === "number" && Number.isFinite(created()) && (created() as number) > 0;
  const cost = () => estimateCostSinceCreation(rate(), created(), clock());
  return (
    <div class="gpu-pricing" role="group" aria-label="Cloud GPU pricing">
      <h5>Cloud GPU pricing</h5>
      <p>{rate() !== undefined
        ? `${new Intl.NumberFormat(undefined, { style: "currency", currency: "USD", minimumFractionDigits: 2, maximumFractionDigits: 4 }).format(rate()!)}/hour`
        : cat.gpuOptionsLoading() ? "Loading cloud GPU price…" : "Price unavailable"}</p>
      <Show when={validCreated()}>
        <p>{`Time since creation: ${formatDistance(created() as number, clock(), { includeSeconds: true })}`}</p>
      </Show>
      <Show when={cost() !== undefined}>
        <p>{`Estimated cost since creation: $${cost()!.toFixed(2)}`}</p>
        <p class="gpu-note">Estimate assumes continuous use at the current rate; not a billed total.</p>
      </Show>
      <Show when={cat.gpuOptionsError()}>
        <p role="alert">{`${rate() !== undefined ? "Using cached pricing. " : ""}Could not refresh GPU prices.`}</p>
        <Button disabled={cat.gpuOptionsLoading()} onClick={() => void cat.refreshGpuOptions(true)}>Retry pricing</Button>
      </Show>
    </div>
  );
}

export function CloudGpuSelect(props: { value: string; onChange: (id: string) => void }) {
  const ui = useUi();
  const cat = ui.cloudGpuCatalog;
  onMount(() => void cat.refreshGpuOptions());
  createEffect(on(() => cat.gpuOptions().join("\n"), () => {
    const options = cat.gpuOptions();
    if (!options.includes(props.value)) props.onChange(options[0] ?? "");
  }));
  const label = (id: string) => {
    const g = cat.cloudGpus().find((x) => x.id === id);
    const price = g ? `${usd(g.price.secure, 0, 4)}/hr` : "Price unavailable";
    return `${g?.name || id} — ${price}`;
  };
  return (
    <div class="cloud-gpu-select">
      <select aria-label="Select GPU" disabled={cat.gpuOptionsLoading() || cat.gpuOptions().length === 0} value={props.value}
        onChange={(e) => props.onChange(e.currentTarget.value)}>
        <Show when={cat.gpuOptions().length === 0}><option value="" disabled selected>Select GPU</option></Show>
        <For each={cat.gpuOptions()}>{(id) => <option value={id} selected={id === props.value}>{label(id)}</option>}</For>
      </select>
      <Show when={cat.gpuOptionsLoading()}><p role="status">Checking available GPUs…</p></Show>
      <Show when={cat.gpuOptionsError()}>
        <p role="alert">{`Could not refresh available GPUs. ${cat.gpuOptionsError()}${cat.gpuOptions().length > 0 ? " Showing previously available GPUs." : ""}`}</p>
      </Show>
      <Show when={!cat.gpuOptionsLoading() && !cat.gpuOptionsError() && cat.gpuOptions().length === 0}>
        <p>No cloud GPUs are currently available.</p>
      </Show>
      <Button disabled={cat.gpuOptionsLoading()} onClick={() => void cat.refreshGpuOptions(true)}>
        {cat.gpuOptionsError() ? "Retry" : "Refresh GPUs"}
      </Button>
    </div>
  );
}

// Clusters (the web service's farms) shared with other users, their members
// and workers, this machine as a worker, the section My workers with its
// cards, and the idle-timeout editors of workers and farms.
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
import { couldNot, toApiError } from "../foundation/apiError";
import { Button } from "../foundation/Button";
import { OptionSelect, useBannerFor, useInterval } from "../foundation/controls";
import { useDismissWhile } from "../foundation/dismiss";
import { formatNumber } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { currentSession, type User } from "../state/gateway";
import { useUi } from "../state/ui";
import { CloudApi, type Farm, type FarmAccess, type UpdateWorker, type Worker } from "./cloudApi";
import { CloudGpuPricing, CloudGpuSelect, GpuCard, GpuRequestCard, IdleTimeoutField } from "./CloudGpus";
import { DEFAULT_IDLE_SHUTDOWN_SECS, estimateCostSinceCreation, idleMinutesText, idleSeconds, usd } from "./gpus";
import { collectWorkers, createSessionLoader, sharedCloudStores, shortId, workerDisplayState, workerPage, type SessionLoader } from "./workers";

const messageOf = (e: unknown) => toApiError(e).message;

// The current user's access entry in a farm.
const accessOf = (farm: Farm | undefined, userId: string | undefined) => farm?.farm_access?.find((a) => a.user_id === userId);

export function ClusterCard(props: { farmId: string }) {
  const ui = useUi();
  const stores = sharedCloudStores;
  const [farm, setFarm] = createSignal<Farm | undefined>();
  const [open, setOpen] = createSignal(false);
  const [busy, setBusy] = createSignal(false);
  const [local, setLocal] = createSignal("");
  const [cloudForm, setCloudForm] = createSignal(false);
  const [workerName, setWorkerName] = createSignal("");
  const [gpu, setGpu] = createSignal("");
  const [idle, setIdle] = createSignal("");
  const [feedback, setFeedback] = createSignal("");
  const [addOpen, setAddOpen] = createSignal(false);
  const [email, setEmail] = createSignal("");
  const [loadError, setLoadError] = createSignal("");
  const clusterName = () => farm()?.name ?? props.farmId;
  useBannerFor(() => couldNot(`load the cluster ${clusterName()}`, loadError()));
  useBannerFor(() => couldNot(`request a cloud GPU in the cluster ${clusterName()}`, feedback()));
  const load = async () => {
    const f = await CloudApi.Farm.get(props.farmId);
    setFarm(f);
  };
  // A failed read keeps the card as it was.
  const poll = () => load().then(() => setLoadError(""), (e) => setLoadError(messageOf(e)));
  useInterval(() => void poll(), 3300);
  const myAccess = () => accessOf(farm(), ui.me()?.id);
  // The owner administers the farm as well as members given admin access.
  const isAdmin = () => myAccess()?.admin === true || (!!farm()?.user_id && farm()?.user_id === ui.me()?.id);
  const addLocal = async () => {
    if (busy()) return;
    setBusy(true);
    try {
      await CloudApi.Worker.create("Local GPU", props.farmId, "PEER");
      setLocal("Your GPU is connected to this cluster.");
      void stores.workers.load(true);
      try {
        await load();
      } catch (e) {
        setLocal(`Your GPU was added. Could not refresh the cluster: ${messageOf(e)}`);
        ui.setError(local());
      }
    } catch (e) {
      setLocal(messageOf(e));
      ui.setError(couldNot(`add your GPU to the cluster ${clusterName()}`, e));
    } finally {
      setBusy(false);
    }
  };
  const cat = ui.cloudGpuCatalog;
  const canCreateCloud = () => !busy() && idleSeconds(idle()) !== undefined && !cat.gpuOptionsLoading() && cat.gpuOptions().includes(gpu());
  const createCloud = async () => {
    if (!canCreateCloud()) return;
    setBusy(true);
    setFeedback("");
    try {
      await CloudApi.Worker.create(workerName() === "" ? gpu() : workerName(), props.farmId, "CLOUD", { status: "REQUESTED", gpu: gpu() }, idleSeconds(idle()) ?? null);
      setCloudForm(false);
      setWorkerName("");
      void stores.workers.load(true);
      try {
        await load();
      } catch (e) {
        ui.setError(`Worker registered, but the cluster could not refresh: ${messageOf(e)}`);
      }
    } catch (e) {
      setFeedback(messageOf(e));
    } finally {
      setBusy(false);
    }
  };
  const addUser = async () => {
    setBusy(true);
    try {
      const f = farm();
      if (f) {
        await CloudApi.Farm.addUser({ user_email: email(), farm_id: f.id, admin: false });
        setEmail("");
        setAddOpen(false);
      }
    } catch (e) {
      // The row stays open with the e-mail.
      ui.setError(couldNot(`add ${email()} to the cluster ${clusterName()}`, e));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    try {
      await CloudApi.Farm.delete(props.farmId);
      setEmail("");
      setAddOpen(false);
    } catch (e) {
      ui.setError(couldNot(`delete the cluster ${clusterName()}`, e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Show when={farm()}>
      {(f) => (
        <li class="cluster-card" aria-label={`Cluster ${f().name ?? f().id}`}>
          <div class="cluster-header" style={{ display: "flex", "align-items": "center", gap: "0.5em" }}>
            <h4>{f().name}</h4>
            <Button minimal aria-label={`Manage cluster ${f().name}`} aria-expanded={open()} onClick={() => setOpen((o) => !o)}>
              <Icon name="gear" size={12} />
            </Button>
          </div>
          <Show when={open()}>
            <div class="cluster-manage">
              <FarmTimeoutEditor farm={f()} inline refresh={poll} />
              <div class="cluster-columns" style={{ display: "flex", gap: "1.5em", "flex-wrap": "wrap" }}>
                <div class="cluster-gpus" role="group" aria-label="GPU's">
                  <h5>GPU's</h5>
                  <Button disabled={busy()} onClick={() => void addLocal()}>Add your GPU to this Cluster</Button>
                  <Button active={cloudForm()} aria-pressed={cloudForm()} onClick={() => { setCloudForm((o) => !o); setFeedback(""); }}>Spin up an Tovanel Cloud GPU</Button>
                  <p role="status" aria-label="Local GPU connection">{local()}</p>
                  <Show when={cloudForm()}>
                    <div class="cluster-cloud-form">
                      <input type="text" placeholder="Worker Name" aria-label="Worker Name" value={workerName()} onInput={(e) => setWorkerName(e.currentTarget.value)} />
                      <CloudGpuSelect value={gpu()} onChange={setGpu} />
                      <IdleTimeoutField value={idle()} onInput={setIdle} defaultSeconds={f().idle_shutdown_secs} />
                      <Button disabled={!canCreateCloud()} onClick={() => void createCloud()}>{busy() ? "Creating…" : "Create"}</Button>
                      <p role="status" class="gpu-feedback">{feedback()}</p>
                    </div>
                  </Show>
                  <ul class="cluster-workers">
                    <For each={f().worker_ids ?? []}>{(id) => <ClusterWorkerRow workerId={id} />}</For>
                  </ul>
                </div>
                <div class="cluster-users" role="group" aria-label="Users">
                  <h5>Users</h5>
                  <Button minimal aria-label="Add user to cluster" aria-expanded={addOpen()} onClick={() => setAddOpen((o) => !o)}>
                    <Icon name="plus" size={12} />
                  </Button>
                  <Show when={addOpen()}>
                    <div class="cluster-add-user">
                      <input type="email" placeholder="New User Email" aria-label="New User Email" value={email()} onInput={(e) => setEmail(e.currentTarget.value)} />
                      <Button disabled={busy()} onClick={() => void addUser()}>Add User to Cluster</Button>
                    </div>
                  </Show>
                  <ul class="cluster-members">
                    <For each={f().user_ids ?? []}>
                      {(id) => <ClusterUserRow userId={id} farmId={f().id} viewerIsAdmin={isAdmin()} access={accessOf(f(), id)} />}
                    </For>
                  </ul>
                </div>
              </div>
              <Show when={isAdmin()}>
                <Button disabled={busy()} onClick={() => void remove()}>Delete Cluster</Button>
              </Show>
              <p class="cluster-id">{f().id}</p>
            </div>
          </Show>
        </li>
      )}
    </Show>
  );
}

export function ClusterUserRow(props: { userId: string; farmId: string; viewerIsAdmin: boolean; access?: FarmAccess }) {
  const ui = useUi();
  const [user, setUser] = createSignal<User | undefined>();
  const [busy, setBusy] = createSignal(false);
  const [loadError, setLoadError] = createSignal("");
  useBannerFor(() => couldNot("load a member of the cluster", loadError()));
  useInterval(() => void CloudApi.User.apiGetUser(props.userId).then((u) => (setUser(u), setLoadError("")), (e) => setLoadError(messageOf(e))), 3300);
  const status = () => props.access?.status;
  const toggle = async () => {
    setBusy(true);
    try {
      await CloudApi.Farm.updateUserAccess({ user_id: props.userId, farm_id: props.farmId, status: status() === "ACTIVE" ? "INACTIVE" : "ACTIVE" });
    } catch (e) {
      ui.setError(couldNot(`change the access of ${user()?.display_name ?? "the member"}`, e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <li class="cluster-member" aria-label={`Member ${user()?.display_name ?? props.userId}`} data-active={status() === "ACTIVE" ? "true" : undefined}>
      <span>{user()?.display_name ?? ""}</span> <span>{user()?.email ?? ""}</span>
      <Show when={props.access?.admin}><Icon name="admin" size={12} /></Show>
      <span class="member-status">{status() ?? ""}</span>
      <Show when={props.viewerIsAdmin && props.access}>
        <Button disabled={busy()} onClick={() => void toggle()}>{status() === "ACTIVE" ? "Disable" : "Activate"}</Button>
      </Show>
    </li>
  );
}

export function ClusterWorkerRow(props: { workerId: string }) {
  const ui = useUi();
  const [worker, setWorker] = createSignal<Worker | undefined>();
  const [busy, setBusy] = createSignal(false);
  const [loadError, setLoadError] = createSignal("");
  useBannerFor(() => couldNot(`load the cluster's worker ${worker()?.name ?? shortId(props.workerId)}`, loadError()));
  const load = () => CloudApi.Worker.get(props.workerId).then(setWorker);
  useInterval(() => void load().then(() => setLoadError(""), (e) => setLoadError(messageOf(e))), 2000);
  const toggle = async () => {
    const w = worker();
    if (!w) return;
    setBusy(true);
    try {
      await CloudApi.Worker.update(w.id, { status: w.status === "INACTIVE" ? "ACTIVE" : "INACTIVE" });
      await load();
    } catch (e) {
      ui.setError(couldNot(`change the worker ${w.name ?? shortId(w.id)}`, e));
    } finally {
      setBusy(false);
    }
  };
  const memory = (m: number | null | undefined) => (m ? `${formatNumber(m, 1)} GB` : "? GPU");
  return (
    <Show when={worker()}>
      {(w) => (
        <li class="cluster-worker" aria-label={`Worker ${w().name ?? w().id}`} data-active={w().status !== "INACTIVE" ? "true" : undefined}>
          <Show when={w().kind === "CLOUD"}><span class="badge">TOVANEL CLOUD</span></Show>
          <span>{(w().name ?? "").slice(0, 36)}</span> <span>{`ID: ${shortId(w().machine_id)}`}</span> <span>{memory(w().memory)}</span>{" "}
          <span class="worker-status">{w().status}</span>
          <Button disabled={busy()} onClick={() => void toggle()}>{w().status === "INACTIVE" ? "Activate" : "Disable"}</Button>
          <Show when={w().kind === "CLOUD"}><CloudGpuPricing worker={w()} /></Show>
        </li>
      )}
    </Show>
  );
}

export function IdleTimeoutEditor(props: {
  seconds: number | null | undefined;
  defaultSeconds?: number | null;
  allowDefault?: boolean;
  inline?: boolean;
  disabled?: boolean;
  save: (seconds: number | null) => Promise<void>;
}) {
  const allowDefault = () => props.allowDefault !== false;
  const [text, setText] = createSignal(idleMinutesText(props.seconds));
  const [edited, setEdited] = createSignal(false);
  const [saving, setSaving] = createSignal(false);
  const [error, setError] = createSignal("");
  // Every reload brings the worker's record anew: only a changed value
  // replaces what the field shows, and what is being typed stays.
  let shown = props.seconds ?? null;
  createEffect(on(() => props.seconds, (s) => {
    if ((s ?? null) === shown) return;
    shown = s ?? null;
    if (!edited()) setText(idleMinutesText(s));
    setEdited(false);
  }, { defer: true }));
  useBannerFor(() => couldNot("save the idle timeout", error()));
  const parsed = () => idleSeconds(text(), allowDefault());
  const ok = () => parsed() !== undefined;
  const save = async () => {
    if (!ok() || saving() || props.disabled) return;
    const generation = currentSession().generation;
    setSaving(true);
    setError("");
    try {
      await props.save(parsed() ?? null);
    } catch (e) {
      if (currentSession().generation === generation) setError(messageOf(e));
    } finally {
      setSaving(false);
    }
  };
  const invalid = "Enter a positive number of minutes.";
  return (
    <div class="idle-timeout-editor">
      <IdleTimeoutField value={text()} onInput={(t) => { setText(t); setEdited(true); }} defaultSeconds={props.defaultSeconds} disabled={props.disabled} />
      <Button disabled={saving() || props.disabled || !ok() || text() === idleMinutesText(props.seconds)} onClick={() => void save()}>Save timeout</Button>
      <Show when={allowDefault()}>
        <Button disabled={saving() || props.disabled || text() === ""} onClick={() => { setText(""); setEdited(true); }}>Use default</Button>
      </Show>
      <Show when={props.inline} fallback={<>
        <Show when={!ok()}><p role="alert">{invalid}</p></Show>
        <Show when={error()}><p role="alert">{error()}</p></Show>
      </>}>
        <Show when={!ok() || error()}>
          <p class="gpu-feedback" role="alert" title={!ok() ? invalid : error()}>{!ok() ? invalid : error()}</p>
        </Show>
      </Show>
    </div>
  );
}

export function FarmTimeoutEditor(props: { farm: Farm; inline?: boolean; refresh: () => Promise<unknown> | void }) {
  const ui = useUi();
  const may = () => props.farm.user_id === ui.me()?.id || (accessOf(props.farm, ui.me()?.id)?.admin === true && accessOf(props.farm, ui.me()?.id)?.status === "ACTIVE");
  const save = async (seconds: number | null) => {
    const generation = currentSession().generation;
    await CloudApi.Farm.update(props.farm.id, { idle_shutdown_secs: seconds ?? DEFAULT_IDLE_SHUTDOWN_SECS });
    if (currentSession().generation === generation) await props.refresh();
  };
  const name = () => props.farm.name ?? props.farm.id;
  return (
    <div class={props.inline ? "gpu-farm-timeout-inline" : "gpu-card"} role="group" aria-label={`Farm ${name()} timeout`}>
      <Show when={!props.inline}><h4>{name()}</h4></Show>
      <IdleTimeoutEditor seconds={props.farm.idle_shutdown_secs ?? DEFAULT_IDLE_SHUTDOWN_SECS} allowDefault={false} inline={props.inline} disabled={!may()} save={save} />
    </div>
  );
}

export function WorkerCard(props: { worker: Worker; farms: Farm[]; now: number; refresh: () => void }) {
  const ui = useUi();
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const [confirming, setConfirming] = createSignal(false);
  useDismissWhile(confirming, { close: () => setConfirming(false) });
  const w = () => props.worker;
  useBannerFor(() => couldNot(`change the worker ${w().name || w().id}`, error()));
  const cloud = () => w().kind === "CLOUD";
  const gpuId = () => w().cloud_config?.gpu ?? w().gpu ?? undefined;
  const gpu = () => (cloud() ? ui.cloudGpuCatalog.cloudGpus().find((g) => g.id === gpuId()) : undefined);
  const display = () => workerDisplayState(w(), props.now);
  const subtitle = () => (cloud() ? gpu()?.name || w().cloud_config?.gpu || "Cloud worker" : w().gpu || "Local GPU");
  const when = (t: number | undefined) => (typeof t === "number" && Number.isFinite(t) && t > 0 ? new Date(t).toLocaleString() : undefined);
  const run = async (act: () => Promise<unknown>) => {
    if (busy()) return;
    const generation = currentSession().generation;
    setBusy(true);
    setError("");
    try {
      await act();
      if (currentSession().generation === generation) props.refresh();
    } catch (e) {
      if (currentSession().generation === generation) setError(messageOf(e));
    } finally {
      setBusy(false);
      setConfirming(false);
    }
  };
  const update = (change: UpdateWorker) => run(() => CloudApi.Worker.update(w().id, change));
  const farmDefault = () => (props.farms.find((f) => f.id === w().farm_id) ?? w().farm ?? undefined)?.idle_shutdown_secs;
  const minutesSince = () => {
    const c = w().created_at;
    return typeof c === "number" && c > 0 ? `${Math.max(0, Math.floor((props.now - c) / 60_000))} min` : "Unknown";
  };
  const cost = () => estimateCostSinceCreation(gpu()?.price.secure, w().created_at, props.now);
  const farmOptions = () => ["", ...props.farms.map((f) => f.id)];
  return (
    <GpuCard gpu={gpu()} memory={w().memory} hidePrice={!cloud()} title={w().name || w().id} subtitle={subtitle()}
      status={display().label} workerState={display().state} busy={display().state === "starting"}>
      <dl class="worker-details">
        <dt>Worker ID</dt><dd>{w().id}</dd>
        <dt>Machine ID</dt><dd>{w().machine_id || "Awaiting assignment"}</dd>
        <dt>Worker memory</dt><dd>{w().memory ? `${w().memory} GB` : "Not reported"}</dd>
        <dt>Status</dt><dd>{w().status ?? ""}</dd>
        <dt>Last update</dt><dd>{when(w().updated_at) ?? "Not reported"}</dd>
        <Show when={cloud()}>
          <dt>Provider ID</dt><dd>{w().cloud_config?.id || "Awaiting assignment"}</dd>
          <dt>Provisioning</dt><dd>{w().cloud_config?.status ?? "Unknown"}</dd>
        </Show>
        <dt>Created</dt><dd>{when(w().created_at) ?? "Unknown"}</dd>
        <dt>Time since creation</dt><dd>{minutesSince()}</dd>
        <Show when={cloud()}>
          <dt>Estimated cost</dt><dd>{cost() !== undefined ? usd(cost()!) : "Unavailable"}</dd>
        </Show>
      </dl>
      <Show when={cloud()}><p class="gpu-note">Estimate assumes continuous use at the current rate; not a billed total.</p></Show>
      <label><span>Cluster</span>
        <OptionSelect label={`Cluster of ${w().name || w().id}`} options={farmOptions()} value={w().farm_id ?? ""}
          format={(id) => (id === "" ? "Assign to Cluster" : props.farms.find((f) => f.id === id)?.name || id)}
          onChange={(id) => void update({ farm_id: id })} />
      </label>
      <IdleTimeoutEditor seconds={w().idle_shutdown_secs} defaultSeconds={farmDefault()} inline
        save={(seconds) => update({ idle_shutdown_secs: seconds })} />
      <Button active={w().peer_config?.serve_cloud === true} aria-pressed={w().peer_config?.serve_cloud === true} disabled={busy()}
        onClick={() => void update({ peer_config: { serve_cloud: !(w().peer_config?.serve_cloud === true) } })}>
        {`Contribute to Tovanel Cloud: ${w().peer_config?.serve_cloud ? "On" : "Off"}`}
      </Button>
      <p class="gpu-note">Let anyone render on this GPU and earn a share of the rendering fees.</p>
      <Button disabled={busy()} onClick={() => setConfirming(true)}>Terminate GPU</Button>
      <Show when={confirming()}>
        <div role="group" aria-label="Terminate worker confirmation">
          <p>Terminate this worker? Any running work may be interrupted.</p>
          <Button disabled={busy()} onClick={() => void run(() => CloudApi.Worker.delete(w().id))}>Confirm termination</Button>
          <Button onClick={() => setConfirming(false)}>Keep worker</Button>
        </div>
      </Show>
      <Show when={error()}><p role="alert" class="gpu-feedback">{error()}</p></Show>
    </GpuCard>
  );
}

// `farmsKey`, when given, reloads the section's clusters whenever it
// changes: a cluster just created is offered in the worker cards at once,
// not at the next 30-second read.
export function MyWorkersSection(props: { includePeerWorkers: boolean; refreshKey: unknown; farmsKey?: unknown; actions?: unknown; children?: unknown }) {
  const ui = useUi();
  const queue = ui.cloudGpuQueue;
  const [limit, setLimit] = createSignal(workerPage);
  let alive = true;
  let fetches = 0;
  onCleanup(() => (alive = false));
  const workers: SessionLoader<{ list: Worker[]; more: boolean }> = createSessionLoader(async () => {
    const mine = ++fetches;
    const generation = currentSession().generation;
    const wanted = limit();
    const stop = () => !alive || mine !== fetches || currentSession().generation !== generation;
    const all = await collectWorkers((offset) => CloudApi.Worker.myWorkers(workerPage, offset, "_id", "DESC"), stop, wanted);
    // A fetch overtaken by a newer one leaves the list as it is: an empty
    // list stored meanwhile would take every card away, and what is being
    // typed in them, until the newer fetch lands.
    if (!all || stop()) return workers.value() ?? { list: [] as Worker[], more: false };
    const kept = props.includePeerWorkers ? all : all.filter((w) => w.kind === "CLOUD");
    return { list: kept.slice(0, wanted), more: kept.length > wanted };
  }, 5000, true);
  const farms = createSessionLoader(() => CloudApi.Farm.myFarms(), 30_000, true);
  onMount(() => onCleanup(queue.watch()));
  const started = () => queue.entries().filter((e) => e.state === "started").length;
  createEffect(on([started, limit, () => props.refreshKey], () => void workers.load(), { defer: true }));
  createEffect(on(() => props.farmsKey, () => void farms.load(), { defer: true }));
  useBannerFor(() => [couldNot("load your workers", workers.error()), couldNot("load your clusters", farms.error())].filter((e) => e !== "").join("\n"));
  const pending = () => queue.entries().filter((e) => e.state !== "started");
  const list = () => workers.value()?.list ?? [];
  // The cards are keyed by worker id, not by record: every reload brings new
  // records, and a card drawn again for each would drop what is being typed
  // in it. A card takes its worker's newest record.
  const ids = () => list().map((w) => w.id);
  const byId = createMemo(() => new Map(list().map((w) => [w.id, w])));
  const statusLine = () => {
    const errors = [workers.error(), farms.error()].filter((e) => e !== "").join(" ");
    if (errors) return errors;
    if (list().length === 0 && pending().length === 0) return workers.loading() ? "Loading workers…" : "Your workers will appear here when you start a GPU.";
    return "";
  };
  return (
    <section class="gpu-section gpu-workers" aria-label="My workers">
      <div class="gpu-panel-header">
        <div>
          <h3>My workers</h3>
          <p>Queued requests and your GPU workers, together.</p>
        </div>
        {props.actions as never}
        <Button disabled={workers.loading() || farms.loading()} onClick={() => { void workers.load(); void farms.load(); }}>Refresh workers</Button>
      </div>
      {props.children as never}
      <p class="gpu-note">Pending requests stay in this app session. Keep the app open; closing, reloading or signing out clears retries. Accepted workers continue on the server.</p>
      <Show when={statusLine()}><p role="status" class="gpu-feedback">{statusLine()}</p></Show>
      <div class="gpu-grid" role="list" aria-label="My workers list">
        <For each={pending()}>{(e) => <div role="listitem"><GpuRequestCard entry={e} /></div>}</For>
        <For each={ids()}>
          {(id) => (
            <Show when={byId().get(id)}>
              {(w) => (
                <div role="listitem">
                  <WorkerCard worker={w()} farms={farms.value() ?? []} now={queue.now()} refresh={() => void workers.load()} />
                </div>
              )}
            </Show>
          )}
        </For>
      </div>
      <Show when={workers.value()?.more}>
        <Button disabled={workers.loading()} onClick={() => setLimit((l) => l + workerPage)}>Show more workers</Button>
      </Show>
      <Show when={(farms.value() ?? []).length > 0}>
        <details class="farm-defaults">
          <summary>Farm defaults</summary>
          <For each={farms.value() ?? []}>{(f) => <FarmTimeoutEditor farm={f} refresh={() => farms.load()} />}</For>
        </details>
      </Show>
    </section>
  );
}

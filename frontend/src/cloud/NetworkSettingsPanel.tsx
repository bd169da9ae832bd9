// The work panel NetworkRender: the maker's cloud for the signed-in user.
// The account with its credits stands at its top; clusters, cloud GPUs and
// the user's workers come below it.
import { createSignal, For, Show } from "solid-js";
import { couldNot, toApiError } from "../foundation/apiError";
import { Button } from "../foundation/Button";
import { useBannerFor, useInterval } from "../foundation/controls";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { useUi } from "../state/ui";
import { CloudAccountSection } from "./CloudAccount";
import { CloudApi } from "./cloudApi";
import { CloudGpuPanel, IdleTimeoutField } from "./CloudGpus";
import { ClusterCard, MyWorkersSection } from "./Clusters";
import { idleSeconds } from "./gpus";
import { sharedCloudStores } from "./workers";

export function NetworkSettingsPanel() {
  const ui = useUi();
  const stores = sharedCloudStores;
  const [createOpen, setCreateOpen] = createSignal(false);
  const [clusterName, setClusterName] = createSignal("");
  const [creatingCluster, setCreatingCluster] = createSignal(false);
  const [setupOpen, setSetupOpen] = createSignal(false);
  const [workerName, setWorkerName] = createSignal("");
  const [idle, setIdle] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [feedback, setFeedback] = createSignal("");
  const signedIn = () => ui.sessionStatus() === "signed-in";
  useBannerFor(() => couldNot("set up this GPU as a worker", feedback()));
  useBannerFor(() => couldNot("load your clusters", stores.farms.error()));
  // The catalogue's failures and the requests that need the user.
  useBannerFor(() => couldNot("load the cloud GPU offers", ui.cloudGpuCatalog.gpuOptionsError()));
  useBannerFor(() => ui.cloudGpuQueue.entries().filter((e) => e.state === "failed" || e.state === "uncertain").map((e) => e.message).join("\n"));
  useInterval(() => {
    if (!signedIn()) return;
    void stores.workers.load().then(() => stores.farms.load());
  }, 3300);
  useInterval(() => void ui.handleGetQiroSettings(), 1000);

  const createCluster = async () => {
    setCreatingCluster(true);
    try {
      await CloudApi.Farm.create(clusterName());
      await stores.farms.load();
    } catch (e) {
      ui.setError(couldNot(`create the cluster ${clusterName()}`, e));
    } finally {
      setCreatingCluster(false);
      setCreateOpen(false);
    }
  };
  const setupLocal = async () => {
    const seconds = idleSeconds(idle());
    if (busy() || seconds === undefined) return;
    setBusy(true);
    setFeedback("");
    try {
      await CloudApi.Worker.create(workerName().trim() || "Local GPU", undefined, "PEER", undefined, seconds);
      void stores.workers.load(true);
      setSetupOpen(false);
      setWorkerName("");
    } catch (e) {
      setFeedback(toApiError(e).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="network-settings scrollbar" aria-label="Network Rendering" style={mergeStyles(styles.section, { width: "100%", "box-sizing": "border-box", "overflow-y": "auto" })}>
      <h2>Tovanel Cloud</h2>
      <CloudAccountSection />
      <Show when={signedIn()} fallback={<p class="network-signed-out">Sign in to manage your GPU clusters and workers.</p>}>
        <div class="clusters" role="group" aria-label="Your GPU Clusters">
          <div style={{ display: "flex", "align-items": "center", gap: "0.5em" }}>
            <h3>Your GPU Clusters</h3>
            <Button minimal aria-label="New cluster" aria-expanded={createOpen()} onClick={() => setCreateOpen((o) => !o)}>
              <Icon name="plus" size={12} />
            </Button>
          </div>
          <Show when={createOpen()}>
            <div class="cluster-create" style={{ display: "flex", gap: "0.5em" }}>
              <input type="text" placeholder="Cluster Name" aria-label="Cluster Name" value={clusterName()} onInput={(e) => setClusterName(e.currentTarget.value)} />
              <Button disabled={creatingCluster()} onClick={() => void createCluster()}>Create</Button>
            </div>
          </Show>
          <p>A GPU Cluster can be shared with your friends and Co-workers</p>
          <ul class="cluster-list">
            <For each={stores.farms.farms()}>{(f) => <ClusterCard farmId={f.id} />}</For>
          </ul>
          <Show when={stores.farms.farms().length === 0}>
            <Show when={!stores.farms.error()} fallback={
              <div class="cluster-empty">
                <p role="alert">{`Could not load your clusters. ${stores.farms.error()}`}</p>
                <Button onClick={() => void stores.farms.load()}>Retry clusters</Button>
              </div>
            }>
              <p class="cluster-empty" role="status">{stores.farms.loaded() ? "You have no clusters yet. Create one with the + beside the heading." : "Loading clusters…"}</p>
            </Show>
          </Show>
        </div>
        <CloudGpuPanel />
        <MyWorkersSection
          includePeerWorkers
          refreshKey={stores.workers.workers()}
          farmsKey={stores.farms.farms()}
          actions={<Button aria-expanded={setupOpen()} onClick={() => setSetupOpen((o) => !o)}>Setup Local GPU</Button>}
        >
          <Show when={setupOpen()}>
            <div class="local-gpu-setup" role="group" aria-label="Setup Local GPU">
              <label><span>Worker name</span>
                <input type="text" placeholder="Worker Name" value={workerName()} onInput={(e) => setWorkerName(e.currentTarget.value)} />
              </label>
              <IdleTimeoutField value={idle()} onInput={setIdle} />
              <Button disabled={busy() || idleSeconds(idle()) === undefined} onClick={() => void setupLocal()}>{busy() ? "Creating…" : "Create"}</Button>
              <p role="status" class="gpu-feedback">{feedback()}</p>
            </div>
          </Show>
        </MyWorkersSection>
      </Show>
    </section>
  );
}

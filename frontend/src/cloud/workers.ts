// The machines that render for the signed-in user: the shared lists of
// workers and farms, a loader bound to the account session, and how a
// worker's state reads for the user.
import { createRoot, createSignal, onCleanup, type Accessor } from "solid-js";
import { toApiError } from "../foundation/apiError";
import { currentSession, subscribeSession, type SessionState } from "../state/gateway";
import { CloudApi, type Farm, type Worker } from "./cloudApi";

export type WorkerState = "inactive" | "starting" | "unknown" | "unresponsive" | "running";

export const responsiveMs = 60_000;

export function workerDisplayState(w: Worker, now: number): { state: WorkerState; label: string } {
  if (w.cloud_config?.status === "DESTROY") return { state: "inactive", label: "Stopped" };
  if (w.status === "INACTIVE") return { state: "inactive", label: "Inactive" };
  if (w.status === "ERROR") return { state: "inactive", label: "Error" };
  if (w.kind === "CLOUD" && (w.cloud_config?.status === "REQUESTED" || w.cloud_config?.status === "LOADING")) {
    return { state: "starting", label: "Starting" };
  }
  const u = w.updated_at;
  if (typeof u !== "number" || !Number.isFinite(u) || u <= 0 || u > now + responsiveMs) return { state: "unknown", label: "Status unknown" };
  if (u < now - responsiveMs) return { state: "unresponsive", label: "Not responding" };
  if (w.status === "WORKING") return { state: "running", label: "Working" };
  if (w.status === "ASSIGNED") return { state: "running", label: "Assigned" };
  if (w.status === "ACTIVE") return { state: "running", label: "Running" };
  return { state: "unknown", label: "Status unknown" };
}

// A text of fewer than 9 characters as it is, else its first and last three.
export function shortId(text: string | null | undefined): string {
  const t = text ?? "";
  return t.length < 9 ? t : `${t.slice(0, 3)}...${t.slice(-3)}`;
}

export const workerPage = 50;

type PageFetch = (offset: number) => Promise<Worker[]>;
const myWorkersPage: PageFetch = (offset) => CloudApi.Worker.myWorkers(workerPage, offset, "_id", "DESC");

// Pages of 50 until one is short, adds nothing new, or (with `enough`)
// more than `enough` are collected. `stop` is asked after every page.
export async function collectWorkers(fetch: PageFetch, stop: () => boolean, enough = Infinity): Promise<Worker[] | undefined> {
  const byId = new Map<string, Worker>();
  let offset = 0;
  for (;;) {
    const page = await fetch(offset);
    if (stop()) return undefined;
    let added = 0;
    for (const w of page) {
      if (!byId.has(w.id)) {
        byId.set(w.id, w);
        added++;
      }
    }
    offset += page.length;
    if (page.length < workerPage || added === 0 || byId.size > enough) break;
  }
  return [...byId.values()];
}

export interface WorkersStore {
  workers: Accessor<Worker[]>;
  loading: Accessor<boolean>;
  error: Accessor<string>;
  load: (force?: boolean) => Promise<void>;
}

export function createWorkersStore(
  fetch: PageFetch = myWorkersPage,
  session: { subscribe: (fn: (s: SessionState) => void) => () => void; current: () => SessionState } = {
    subscribe: subscribeSession,
    current: currentSession,
  },
): WorkersStore {
  const [workers, setWorkers] = createSignal<Worker[]>([]);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  let epoch = 0;
  let inFlight: Promise<void> | undefined;
  let last: SessionState | undefined;
  const load = (force = false): Promise<void> => {
    if (inFlight && !force) return inFlight;
    const mine = ++epoch;
    const generation = session.current().generation;
    setLoading(true);
    setError("");
    const run = (async () => {
      try {
        const all = await collectWorkers(fetch, () => mine !== epoch || session.current().generation !== generation);
        if (all) setWorkers(all);
      } catch (e) {
        if (mine === epoch) setError(toApiError(e).message);
      } finally {
        if (mine === epoch) {
          setLoading(false);
          inFlight = undefined;
        }
      }
    })();
    inFlight = run;
    return run;
  };
  session.subscribe((s) => {
    const changed = !last || s.generation !== last.generation || s.status !== last.status || s.userId !== last.userId;
    const first = !last;
    last = s;
    if (!changed) return;
    epoch++;
    inFlight = undefined;
    setWorkers([]);
    setError("");
    setLoading(false);
    if (first && s.status === "signed-in") void load();
  });
  return { workers, loading, error, load };
}

export interface FarmsStore {
  farms: Accessor<Farm[]>;
  // Whether a load of this session has answered (so an empty list means
  // the account has no farm).
  loaded: Accessor<boolean>;
  // The last load's failure, "" after a load that worked.
  error: Accessor<string>;
  load: () => Promise<void>;
}

// Emptied on every change of session, as the workers are: the list of an
// account never stands for the next one (the next account's list could
// have as many farms, and a list of the same length is kept).
export function createFarmsStore(
  fetch: () => Promise<Farm[]> = () => CloudApi.Farm.myFarms(),
  session: { subscribe: (fn: (s: SessionState) => void) => () => void; current: () => SessionState } = {
    subscribe: subscribeSession,
    current: currentSession,
  },
): FarmsStore {
  const [farms, setFarms] = createSignal<Farm[]>([]);
  const [loaded, setLoaded] = createSignal(false);
  const [error, setError] = createSignal("");
  let epoch = 0;
  let last: SessionState | undefined;
  session.subscribe((s) => {
    const changed = !last || s.generation !== last.generation || s.status !== last.status || s.userId !== last.userId;
    last = s;
    if (!changed) return;
    epoch++;
    setFarms([]);
    setLoaded(false);
    setError("");
  });
  return {
    farms,
    loaded,
    error,
    async load() {
      const mine = epoch;
      try {
        const answer = await fetch();
        if (mine !== epoch) return;
        // The cards read their farm themselves; the list changes only when
        // its length does.
        if (Array.isArray(answer) && answer.length !== farms().length) setFarms(answer);
        setLoaded(true);
        setError("");
      } catch (e) {
        // The list stays.
        if (mine === epoch) setError(toApiError(e).message);
      }
    },
  };
}

// The two lists the Network settings panel shares, alive with the page.
export const sharedCloudStores = createRoot(() => ({ workers: createWorkersStore(), farms: createFarmsStore() }));

export interface SessionLoader<T> {
  value: Accessor<T | undefined>;
  loading: Accessor<boolean>;
  error: Accessor<string>;
  load: () => Promise<void>;
}

// A value fetched while signed in, refreshed every `intervalMs` while the
// window is visible; everything restarts on every change of session.
// Call inside a reactive owner.
export function createSessionLoader<T>(fetch: () => Promise<T>, intervalMs: number | undefined, keep: boolean): SessionLoader<T> {
  const [value, setValue] = createSignal<T | undefined>(undefined);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  let epoch = 0;
  let active = false;
  let disposed = false;
  let timer: ReturnType<typeof setInterval> | undefined;
  let last: SessionState | undefined;
  const load = async () => {
    if (!active || disposed) return;
    const mine = epoch;
    setLoading(true);
    setError("");
    if (!keep) setValue(undefined);
    try {
      const v = await fetch();
      if (mine === epoch) setValue(() => v);
    } catch (e) {
      if (mine === epoch) {
        setValue(undefined);
        setError(toApiError(e).message);
      }
    } finally {
      if (mine === epoch) setLoading(false);
    }
  };
  const unwatch = subscribeSession((s) => {
    if (last && s.generation === last.generation && s.status === last.status && s.userId === last.userId) return;
    last = s;
    epoch++;
    active = s.status === "signed-in";
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
    if (active && intervalMs) {
      timer = setInterval(() => {
        if (!loading() && !(typeof document !== "undefined" && document.hidden)) void load();
      }, intervalMs);
    }
    setValue(undefined);
    setError("");
    setLoading(false);
    void load();
  });
  onCleanup(() => {
    disposed = true;
    unwatch();
    if (timer !== undefined) clearInterval(timer);
  });
  return { value, loading, error, load };
}

// The cloud GPUs a signed-in user can rent: a catalogue refreshed from the
// web service (stock levels smoothed so a flickering offer does not jump
// about, the last list cached across restarts) and a queue of worker
// requests that keeps trying until the GPU is in stock, for as long as the
// user asked, and never at a higher price than the one shown.
import { createSignal, type Accessor } from "solid-js";
import { ApiError, toApiError } from "../foundation/apiError";
import type { Worker } from "./cloudApi";

export type Availability = "NONE" | "LOW" | "MEDIUM" | "HIGH";

export interface CloudGpu {
  id: string;
  name: string;
  memory: number;
  secure: boolean;
  community: boolean;
  manufacturer: "NVIDIA" | "AMD" | "UNKNOWN";
  price: { secure: number; community: number; serverless?: number | null };
  maxCount: { secure: number; community: number };
  availability?: Availability | null;
  pool?: string | null;
  minVcpuCount?: number | null;
  minRam?: number | null;
  dataCenters?: { id: string; name: string; availability: Availability }[] | null;
  cudaVersions?: { version: string; available: boolean }[] | null;
  [key: string]: unknown;
}

export const freshnessMs = 15_000;
export const smoothingMs = 30_000;
export const cloudGpuStorageKey = "qiro.cloud-gpu-options.v3";
export const DEFAULT_IDLE_SHUTDOWN_SECS = 900;
export const invalidCatalog = "Invalid cloud GPU catalog response.";

const finiteAtLeast0 = (v: unknown) => typeof v === "number" && Number.isFinite(v) && v >= 0;

export function isValidCloudGpuList(value: unknown): value is CloudGpu[] {
  if (!Array.isArray(value)) return false;
  return value.every((g) => {
    if (typeof g !== "object" || g === null) return false;
    const x = g as Record<string, any>;
    return typeof x.id === "string" && x.id.trim() !== "" && typeof x.name === "string" && finiteAtLeast0(x.memory) &&
      typeof x.secure === "boolean" && typeof x.community === "boolean" &&
      ["NVIDIA", "AMD", "UNKNOWN"].includes(x.manufacturer) &&
      typeof x.price === "object" && x.price !== null && finiteAtLeast0(x.price.secure) && finiteAtLeast0(x.price.community) &&
      (x.price.serverless === undefined || x.price.serverless === null || finiteAtLeast0(x.price.serverless)) &&
      typeof x.maxCount === "object" && x.maxCount !== null && finiteAtLeast0(x.maxCount.secure) && finiteAtLeast0(x.maxCount.community);
  });
}

export function gpuLocations(gpu: CloudGpu): string[] {
  const names = (gpu.dataCenters ?? []).map((d) => (d.name?.trim() ? d.name : d.id)).filter((n) => !!n && n.trim() !== "");
  return [...new Set(names)].sort((a, b) => a.localeCompare(b));
}

export function isOffered(gpu: CloudGpu): boolean {
  return gpu.secure === true && gpu.maxCount.secure >= 1 && (gpu.availability === "LOW" || gpu.availability === "MEDIUM" || gpu.availability === "HIGH");
}

export const sortKeys = ["price-asc", "price-desc", "memory-desc", "memory-asc", "location-asc", "location-desc"] as const;
export type SortKey = (typeof sortKeys)[number];
export const sortLabels: Record<SortKey, string> = {
  "price-asc": "Price: low to high",
  "price-desc": "Price: high to low",
  "memory-desc": "GPU RAM: high to low",
  "memory-asc": "GPU RAM: low to high",
  "location-asc": "Location: A–Z",
  "location-desc": "Location: Z–A",
};

export function sortGpus(list: readonly CloudGpu[], key: SortKey): CloudGpu[] {
  const desc = key.endsWith("desc");
  const main = (a: CloudGpu, b: CloudGpu): number => {
    if (key.startsWith("price")) return a.price.secure - b.price.secure;
    if (key.startsWith("memory")) return a.memory - b.memory;
    return 0;
  };
  return [...list].sort((a, b) => {
    if (key.startsWith("location")) {
      const la = gpuLocations(a)[0];
      const lb = gpuLocations(b)[0];
      // GPUs without a location come last in both directions.
      if (la === undefined && lb !== undefined) return 1;
      if (lb === undefined && la !== undefined) return -1;
      if (la !== undefined && lb !== undefined && la !== lb) return desc ? lb.localeCompare(la) : la.localeCompare(lb);
    } else {
      const m = main(a, b);
      if (m !== 0) return desc ? -m : m;
    }
    return a.name.localeCompare(b.name) || a.id.localeCompare(b.id);
  });
}

export function stockLabel(a: Availability | null | undefined): string | undefined {
  if (a === "NONE") return "Waiting for capacity";
  if (a === "LOW") return "Limited capacity";
  if (a === "MEDIUM" || a === "HIGH") return "Available";
  return undefined;
}

// A US-English dollar amount with `min` to `max` fraction digits.
export function usd(amount: number, min = 2, max = 4): string {
  return new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", minimumFractionDigits: min, maximumFractionDigits: max }).format(amount);
}

// Idle timeouts are typed in minutes.
export function idleMinutesText(seconds: number | null | undefined): string {
  return seconds === null || seconds === undefined ? "" : String(seconds / 60);
}

// Seconds for a typed text: null for the default (empty), undefined when
// not acceptable.
export function idleSeconds(text: string, allowDefault = true): number | null | undefined {
  if (text.trim() === "") return allowDefault ? null : undefined;
  if (text === "invalid") return undefined;
  const minutes = Number(text.trim());
  const seconds = minutes * 60;
  return Number.isFinite(seconds) && seconds > 0 && seconds <= 9007199254740991 ? seconds : undefined;
}

export const isWholeMinutes = (m: number) => Number.isInteger(m) && m >= 1 && m <= 120;

export function estimateCostSinceCreation(rate: number | undefined, createdAt: number | undefined, now: number): number | undefined {
  if (rate === undefined || !Number.isFinite(rate) || rate < 0) return undefined;
  if (typeof createdAt !== "number" || !Number.isFinite(createdAt) || createdAt <= 0 || !Number.isFinite(now)) return undefined;
  return Math.max(0, (rate * (now - createdAt)) / 3_600_000);
}

interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface CloudGpuCatalog {
  cloudGpus: Accessor<CloudGpu[]>;
  latestCloudGpus: Accessor<CloudGpu[]>;
  recentCloudGpus: (now: number) => CloudGpu[];
  gpuOptions: () => string[];
  cloudGpuPricePerHour: (id: string | null | undefined) => number | undefined;
  gpuOptionsLoading: Accessor<boolean>;
  gpuOptionsError: Accessor<string>;
  gpuOptionsUpdatedAt: Accessor<number | undefined>;
  refreshGpuOptions: (force?: boolean) => Promise<void>;
  resetGpuOptions: () => void;
  setEnabled: (on: boolean) => void;
}

export function createCloudGpuCatalog(
  source: () => Promise<{ gpus: unknown }>,
  options: { storage?: Storage | null; clock?: () => number; enabled?: boolean } = {},
): CloudGpuCatalog {
  const clock = options.clock ?? Date.now;
  const storage = options.storage === undefined ? (typeof localStorage !== "undefined" ? localStorage : null) : options.storage;
  const [cloudGpus, setCloudGpus] = createSignal<CloudGpu[]>([]);
  const [latest, setLatest] = createSignal<CloudGpu[]>([]);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  const [updatedAt, setUpdatedAt] = createSignal<number | undefined>(undefined);
  let availableSince = new Map<string, number>();
  let pending = new Map<string, { value: Availability | null | undefined; since: number }>();
  let epoch = 0;
  let initialised = false;
  let inFlight: Promise<void> | undefined;
  let enabled = options.enabled ?? false;

  const refreshGpuOptions = (force = false): Promise<void> => {
    if (!enabled) return Promise.resolve();
    if (inFlight) return inFlight;
    if (!initialised) {
      initialised = true;
      if (storage && cloudGpus().length === 0) {
        try {
          const cached = JSON.parse(storage.getItem(cloudGpuStorageKey) ?? "null");
          if (isValidCloudGpuList(cached)) setCloudGpus(cached);
        } catch {
          // A cache that cannot be read is ignored.
        }
      }
    }
    const last = updatedAt();
    if (!force && last !== undefined && clock() - last < freshnessMs) return Promise.resolve();
    const mine = epoch;
    setLoading(true);
    const run = (async () => {
      try {
        const answer = await source();
        if (mine !== epoch) return;
        const gpus = (answer as { gpus?: unknown } | null)?.gpus;
        if (!isValidCloudGpuList(gpus)) throw new ApiError("boundary", invalidCatalog);
        const t = clock();
        const byId = new Map(gpus.map((g) => [g.id, g]));
        const merged: CloudGpu[] = [];
        for (const old of cloudGpus()) {
          const fresh = byId.get(old.id) ?? { ...old, availability: "NONE" as const };
          const since = availableSince.get(old.id);
          const recentlyOffered = since !== undefined && t - since < smoothingMs;
          if (recentlyOffered && fresh.availability !== old.availability) {
            const p = pending.get(old.id);
            if (!p || p.value !== fresh.availability) {
              pending.set(old.id, { value: fresh.availability, since: t });
              merged.push({ ...fresh, availability: old.availability });
            } else if (t - p.since < smoothingMs) {
              merged.push({ ...fresh, availability: old.availability });
            } else {
              pending.delete(old.id);
              merged.push(fresh);
            }
          } else {
            pending.delete(old.id);
            merged.push(fresh);
          }
        }
        const known = new Set(merged.map((g) => g.id));
        merged.push(...gpus.filter((g) => !known.has(g.id)).sort((a, b) => a.name.localeCompare(b.name)));
        setCloudGpus(merged);
        setLatest(gpus);
        setUpdatedAt(t);
        setError("");
        for (const g of gpus) if (isOffered(g)) availableSince.set(g.id, t);
        try {
          storage?.setItem(cloudGpuStorageKey, JSON.stringify(merged));
        } catch {
          // Storage full or refused: the list stays in memory.
        }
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

  const resetGpuOptions = () => {
    epoch++;
    inFlight = undefined;
    pending = new Map();
    availableSince = new Map();
    initialised = false;
    setCloudGpus([]);
    setLatest([]);
    setUpdatedAt(undefined);
    setError("");
    setLoading(false);
  };

  return {
    cloudGpus,
    latestCloudGpus: latest,
    recentCloudGpus: (now) => cloudGpus().filter((g) => {
      const since = availableSince.get(g.id);
      return since !== undefined && now - since <= smoothingMs;
    }),
    gpuOptions: () => cloudGpus().map((g) => g.id),
    cloudGpuPricePerHour: (id) => (id ? cloudGpus().find((g) => g.id === id)?.price.secure : undefined),
    gpuOptionsLoading: loading,
    gpuOptionsError: error,
    gpuOptionsUpdatedAt: updatedAt,
    refreshGpuOptions,
    resetGpuOptions,
    setEnabled: (on) => (enabled = on),
  };
}

export type RequestState = "waiting" | "creating" | "started" | "expired" | "failed" | "uncertain";

export interface GpuRequest {
  id: string;
  gpu: CloudGpu;
  name: string;
  minutes: number;
  idleShutdownSecs: number | null;
  deadline: number;
  nextAttempt: number;
  state: RequestState;
  message: string;
  worker?: Worker;
}

export const requestMessages = {
  checking: "Checking availability…",
  expired: "Retry window ended. No worker was requested.",
  checkFailed: "Availability check failed. Retrying. ",
  noCapacity: "Waiting for Secure Cloud capacity…",
  priceRose: "The hourly price increased. Review the new rate and start again.",
  requesting: "Requesting a worker…",
  accepted: "Worker accepted. Provisioning is tracked below.",
  rejected: "Worker request rejected. ",
  uncertain: "Response uncertain. Refresh workers and check the server before starting another request. ",
} as const;

export const attemptSpacingMs = 15_000;

export interface CloudGpuQueue {
  entries: Accessor<GpuRequest[]>;
  now: Accessor<number>;
  enqueue: (gpu: CloudGpu, name: string, minutes: number, idleShutdownSecs?: number | null) => void;
  setMinutes: (id: string, minutes: number) => void;
  remove: (id: string) => void;
  pendingFor: (gpuId: string) => boolean;
  setAccount: (key: string) => void;
  tick: () => Promise<void>;
  watch: () => () => void;
  dispose: () => void;
}

export function createCloudGpuQueue(deps: {
  refresh: () => Promise<void>;
  catalog: () => CloudGpu[];
  error: () => string;
  create: (name: string, gpuId: string, idleShutdownSecs: number | null) => Promise<Worker>;
  clock?: () => number;
  uuid?: () => string;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
}): CloudGpuQueue {
  const clock = deps.clock ?? Date.now;
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const setTimer = deps.setTimer ?? ((fn, ms) => setInterval(fn, ms));
  const clearTimer = deps.clearTimer ?? ((t) => clearInterval(t as ReturnType<typeof setInterval>));
  const [entries, setEntries] = createSignal<GpuRequest[]>([]);
  const [now, setNow] = createSignal(clock());
  let account = "";
  let accountEpoch = 0;
  let running = false;
  let disposed = false;
  let watchers = 0;
  let timer: unknown;

  const patch = (id: string, change: Partial<GpuRequest>) =>
    setEntries((list) => list.map((e) => (e.id === id ? { ...e, ...change } : e)));
  const find = (id: string) => entries().find((e) => e.id === id);
  const updateTimer = () => {
    const needed = !disposed && (watchers > 0 || entries().some((e) => e.state === "waiting" || e.state === "creating"));
    if (needed && timer === undefined) timer = setTimer(() => void tick(), 1000);
    if (!needed && timer !== undefined) {
      clearTimer(timer);
      timer = undefined;
    }
  };
  const expire = () => {
    const t = clock();
    setNow(t);
    for (const e of entries()) if (e.state === "waiting" && e.deadline <= t) patch(e.id, { state: "expired", message: requestMessages.expired });
  };
  const pendingFor = (gpuId: string) =>
    entries().some((e) => e.gpu.id === gpuId && (e.state === "waiting" || e.state === "creating" || e.state === "uncertain"));

  const tick = async () => {
    expire();
    updateTimer();
    if (disposed || account === "" || running) return;
    const due = entries().filter((e) => e.state === "waiting" && e.nextAttempt <= clock());
    if (due.length === 0) return;
    running = true;
    const mine = accountEpoch;
    const gone = () => disposed || mine !== accountEpoch;
    try {
      await deps.refresh();
      for (const taken of due) {
        if (gone()) return;
        const e = find(taken.id);
        if (!e || e.state !== "waiting") continue;
        if (e.deadline <= clock()) {
          patch(e.id, { state: "expired", message: requestMessages.expired });
          continue;
        }
        patch(e.id, { nextAttempt: clock() + attemptSpacingMs });
        const err = deps.error();
        if (err) {
          patch(e.id, { message: requestMessages.checkFailed + err });
          continue;
        }
        const gpu = deps.catalog().find((g) => g.id === e.gpu.id);
        if (!gpu || gpu.availability === "NONE" || !gpu.secure || gpu.maxCount.secure < 1) {
          patch(e.id, { message: requestMessages.noCapacity });
          continue;
        }
        if (gpu.price.secure > e.gpu.price.secure) {
          patch(e.id, { state: "failed", message: requestMessages.priceRose });
          continue;
        }
        patch(e.id, { state: "creating", message: requestMessages.requesting });
        try {
          const worker = await deps.create(e.name, gpu.id, e.idleShutdownSecs);
          if (gone()) return;
          patch(e.id, { state: "started", worker, message: requestMessages.accepted });
        } catch (failure) {
          if (gone()) return;
          const f = toApiError(failure);
          const rejected = f.kind === "http" && f.status !== null && f.status >= 400 && f.status <= 499 && f.status !== 408;
          patch(e.id, rejected
            ? { state: "failed", message: requestMessages.rejected + f.message }
            : { state: "uncertain", message: requestMessages.uncertain + f.message });
        }
      }
    } finally {
      running = false;
      updateTimer();
    }
  };

  return {
    entries,
    now,
    enqueue(gpu, name, minutes, idleShutdownSecs = null) {
      if (disposed || account === "" || !isWholeMinutes(minutes) || pendingFor(gpu.id)) return;
      if (idleShutdownSecs !== null && !(Number.isFinite(idleShutdownSecs) && idleShutdownSecs > 0)) return;
      const t = clock();
      setNow(t);
      setEntries((list) => [...list, {
        id: uuid(), gpu, name: name.trim() || gpu.name, minutes, idleShutdownSecs,
        deadline: t + minutes * 60_000, nextAttempt: t, state: "waiting", message: requestMessages.checking,
      }]);
      updateTimer();
      void tick();
    },
    setMinutes(id, minutes) {
      const e = find(id);
      if (!e || e.state !== "waiting" || !isWholeMinutes(minutes)) return;
      patch(id, { minutes, deadline: clock() + minutes * 60_000 });
    },
    remove(id) {
      const e = find(id);
      if (!e || e.state === "creating") return;
      setEntries((list) => list.filter((x) => x.id !== id));
      updateTimer();
    },
    pendingFor,
    setAccount(key) {
      if (key === account) return;
      account = key;
      accountEpoch++;
      setEntries([]);
      updateTimer();
    },
    tick,
    watch() {
      watchers++;
      setNow(clock());
      updateTimer();
      let done = false;
      return () => {
        if (done) return;
        done = true;
        watchers--;
        updateTimer();
      };
    },
    dispose() {
      disposed = true;
      accountEpoch++;
      if (timer !== undefined) clearTimer(timer);
      timer = undefined;
      setEntries([]);
    },
  };
}

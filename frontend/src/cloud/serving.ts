// Whether any worker of the signed-in account's farms can take a network
// render now, so that a job left waiting can say why. Checked only while
// some job waits (a queue card asks), every few seconds.
import { createRoot, createSignal, type Accessor } from "solid-js";
import { currentSession, subscribeSession } from "../state/gateway";
import { CloudApi, type Farm, type Worker } from "./cloudApi";
import { collectWorkers, workerDisplayState, workerPage } from "./workers";

// "serving": a worker runs; "none": the account's workers and the workers
// its farms list are all inactive, stopped, starting or silent; "unknown":
// not checked (yet), or a check failed.
export type Serving = "serving" | "none" | "unknown";

// At most this many workers of other accounts are read per check.
export const otherWorkersRead = 20;

export const noActiveWorkerText =
  "No active worker in your farms: this render waits until one takes it. Turn NR on at a machine of one of your farms, or add a GPU under Network settings.";

// The verdict over the account's own workers, its farms, and the workers
// of other accounts that those farms list (as far as they could be read:
// an unread one leaves the verdict open).
export function servingState(own: readonly Worker[], farms: readonly Farm[], others: ReadonlyMap<string, Worker | undefined>, now: number): Serving {
  const running = (w: Worker) => workerDisplayState(w, now).state === "running";
  if (own.some(running)) return "serving";
  const ownIds = new Set(own.map((w) => w.id));
  let open = false;
  for (const f of farms) {
    for (const id of f.worker_ids ?? []) {
      if (ownIds.has(id)) continue;
      const w = others.get(id);
      if (!w) open = true;
      else if (running(w)) return "serving";
    }
  }
  return open ? "unknown" : "none";
}

export interface ServingCheck {
  state: Accessor<Serving>;
  // Starts the checks (if they were not running); the answer stops this
  // caller's interest. They run while anyone is interested.
  watch: () => () => void;
}

export interface ServingSources {
  workers: () => Promise<Worker[]>;
  farms: () => Promise<Farm[]>;
  worker: (id: string) => Promise<Worker>;
  now: () => number;
}

const serviceSources: ServingSources = {
  workers: async () => (await collectWorkers((offset) => CloudApi.Worker.myWorkers(workerPage, offset, "_id", "DESC"), () => false)) ?? [],
  farms: () => CloudApi.Farm.myFarms(),
  worker: (id) => CloudApi.Worker.get(id),
  now: () => Date.now(),
};

export function createServingCheck(sources: ServingSources = serviceSources, everyMs = 5000): ServingCheck {
  const [state, setState] = createSignal<Serving>("unknown");
  let watchers = 0;
  let timer: ReturnType<typeof setInterval> | undefined;
  let epoch = 0;
  let running = false;
  const check = async () => {
    if (running || currentSession().status !== "signed-in") return;
    running = true;
    const mine = epoch;
    try {
      const [own, farms] = await Promise.all([sources.workers(), sources.farms()]);
      const ownIds = new Set(own.map((w) => w.id));
      const wanted = [...new Set(farms.flatMap((f) => f.worker_ids ?? []).filter((id) => !ownIds.has(id)))].slice(0, otherWorkersRead);
      const others = new Map<string, Worker | undefined>();
      await Promise.all(wanted.map((id) => sources.worker(id).then((w) => others.set(id, w), () => others.set(id, undefined))));
      if (mine === epoch) setState(servingState(own, farms, others, sources.now()));
    } catch {
      // What the screens show of these lists is theirs; here it only
      // leaves the verdict open.
      if (mine === epoch) setState("unknown");
    } finally {
      running = false;
    }
  };
  const stop = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  subscribeSession(() => {
    epoch++;
    setState("unknown");
    if (watchers > 0) void check();
  });
  return {
    state,
    watch: () => {
      watchers++;
      if (timer === undefined) {
        void check();
        timer = setInterval(() => void check(), everyMs);
      }
      let done = false;
      return () => {
        if (done) return;
        done = true;
        if (--watchers === 0) stop();
      };
    },
  };
}

export const servingCheck = createRoot(() => createServingCheck());

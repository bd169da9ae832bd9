import { createRoot } from "solid-js";
import { describe, expect, it } from "vitest";
import { ApiError } from "../foundation/apiError";
import type { Worker } from "./cloudApi";
import {
  cloudGpuStorageKey, createCloudGpuCatalog, createCloudGpuQueue, idleSeconds, invalidCatalog, isValidCloudGpuList,
  requestMessages, sortGpus, type CloudGpu,
} from "./gpus";
import { collectWorkers, shortId, workerDisplayState } from "./workers";

const gpu = (id: string, more: Partial<CloudGpu> = {}): CloudGpu => ({
  id, name: id.toUpperCase(), memory: 24, secure: true, community: true, manufacturer: "NVIDIA",
  price: { secure: 0.69, community: 0.44 }, maxCount: { secure: 8, community: 8 }, availability: "HIGH", ...more,
});

function memoryStorage(initial: Record<string, string> = {}) {
  const m = new Map(Object.entries(initial));
  return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
}

describe("worker display state", () => {
  const now = 1_000_000;
  it.each([
    [{ cloud_config: { status: "DESTROY" }, status: "ACTIVE", updated_at: now }, "inactive", "Stopped"],
    [{ status: "INACTIVE", updated_at: now }, "inactive", "Inactive"],
    [{ status: "ERROR", updated_at: now }, "inactive", "Error"],
    [{ kind: "CLOUD", cloud_config: { status: "REQUESTED" }, status: "ACTIVE" }, "starting", "Starting"],
    [{ status: "ACTIVE" }, "unknown", "Status unknown"],
    [{ status: "ACTIVE", updated_at: now + 61_000 }, "unknown", "Status unknown"],
    [{ status: "ACTIVE", updated_at: now - 61_000 }, "unresponsive", "Not responding"],
    [{ status: "WORKING", updated_at: now - 1000 }, "running", "Working"],
    [{ status: "ASSIGNED", updated_at: now }, "running", "Assigned"],
    [{ status: "ACTIVE", updated_at: now }, "running", "Running"],
  ])("%j is %s (%s)", (w, state, label) => {
    expect(workerDisplayState({ id: "w", ...(w as Partial<Worker>) }, now)).toEqual({ state, label });
  });

  it("machine ids of 9 characters or more are shortened", () => {
    expect(shortId("abcdefgh")).toBe("abcdefgh");
    expect(shortId("abcdefghij")).toBe("abc...hij");
  });
});

describe("worker pages", () => {
  const many = Array.from({ length: 120 }, (_, i) => ({ id: `w${i}` }) as Worker);
  it("asks for offsets 0, 50 and 100 and stops after the short third page", async () => {
    const asked: number[] = [];
    const all = await collectWorkers(async (offset) => (asked.push(offset), many.slice(offset, offset + 50)), () => false);
    expect(asked).toEqual([0, 50, 100]);
    expect(all).toHaveLength(120);
  });
  it("stops after a page that adds nothing new", async () => {
    const asked: number[] = [];
    const all = await collectWorkers(async (offset) => (asked.push(offset), many.slice(0, 50)), () => false);
    expect(asked).toEqual([0, 50]);
    expect(all).toHaveLength(50);
  });
});

describe("idle timeouts and lists", () => {
  it.each([
    ["", true, null],
    ["", false, undefined],
    ["15", true, 900],
    ["0.5", true, 30],
    ["0", true, undefined],
    ["-3", true, undefined],
    ["invalid", true, undefined],
  ])("%j (default allowed: %s) is %s seconds", (text, allow, seconds) => expect(idleSeconds(text, allow)).toBe(seconds));

  it("validates the catalogue's records", () => {
    expect(isValidCloudGpuList([gpu("a")])).toBe(true);
    expect(isValidCloudGpuList([gpu("a", { id: " " })])).toBe(false);
    expect(isValidCloudGpuList([gpu("a", { manufacturer: "INTEL" as never })])).toBe(false);
    expect(isValidCloudGpuList([gpu("a", { price: { secure: -1, community: 0 } })])).toBe(false);
    expect(isValidCloudGpuList({ gpus: [] })).toBe(false);
  });

  it("sorts by price, memory and location; GPUs without a location come last both ways", () => {
    const list = [
      gpu("b", { price: { secure: 0.5, community: 0 }, memory: 80, dataCenters: [{ id: "d1", name: "Oslo", availability: "HIGH" }] }),
      gpu("a", { price: { secure: 0.5, community: 0 }, memory: 16 }),
      gpu("c", { price: { secure: 0.2, community: 0 }, memory: 48, dataCenters: [{ id: "d2", name: "", availability: "LOW" }] }),
    ];
    expect(sortGpus(list, "price-asc").map((g) => g.id)).toEqual(["c", "a", "b"]);
    expect(sortGpus(list, "price-desc").map((g) => g.id)).toEqual(["a", "b", "c"]);
    expect(sortGpus(list, "memory-desc").map((g) => g.id)).toEqual(["b", "c", "a"]);
    expect(sortGpus(list, "location-asc").map((g) => g.id)).toEqual(["c", "b", "a"]);
    expect(sortGpus(list, "location-desc").map((g) => g.id)).toEqual(["b", "c", "a"]);
  });
});

describe("cloud GPU catalogue", () => {
  function catalogue(answers: Array<unknown | (() => never)>, storage = memoryStorage()) {
    let t = 100_000;
    let asked = 0;
    const cat = createRoot(() =>
      createCloudGpuCatalog(async () => {
        const a = answers[Math.min(asked++, answers.length - 1)];
        if (typeof a === "function") return (a as () => never)();
        return a as { gpus: unknown };
      }, { storage, clock: () => t, enabled: true }),
    );
    return { cat, storage, at: (ms: number) => (t = ms), asked: () => asked };
  }

  it("keeps showing HIGH until the GPU has not been offered for 30 seconds", async () => {
    const c = catalogue([{ gpus: [gpu("a")] }, { gpus: [gpu("a", { availability: "NONE" })] }]);
    await c.cat.refreshGpuOptions();
    c.at(115_000);
    await c.cat.refreshGpuOptions(true);
    expect(c.cat.cloudGpus()[0].availability).toBe("HIGH");
    c.at(125_000);
    await c.cat.refreshGpuOptions(true);
    expect(c.cat.cloudGpus()[0].availability).toBe("HIGH");
    // 31 s since it was last offered.
    c.at(131_000);
    await c.cat.refreshGpuOptions(true);
    expect(c.cat.cloudGpus()[0].availability).toBe("NONE");
    expect(c.cat.latestCloudGpus()[0].availability).toBe("NONE");
  });

  it("a GPU left out of an answer stays listed and leaves the grid 30 seconds after it was last offered", async () => {
    const c = catalogue([{ gpus: [gpu("a"), gpu("b")] }, { gpus: [gpu("b")] }]);
    await c.cat.refreshGpuOptions();
    c.at(120_000);
    await c.cat.refreshGpuOptions(true);
    expect(c.cat.cloudGpus().map((g) => g.id)).toEqual(["a", "b"]);
    expect(c.cat.recentCloudGpus(125_000).map((g) => g.id)).toEqual(["a", "b"]);
    expect(c.cat.recentCloudGpus(131_000).map((g) => g.id)).toEqual(["b"]);
  });

  it("unforced refreshes ask at most once per 15 s; a failure keeps the list; a bad answer is refused", async () => {
    const fail = () => {
      throw new ApiError("network", "offline");
    };
    const c = catalogue([{ gpus: [gpu("a")] }, fail, { gpus: [{ id: "x" }] }]);
    await c.cat.refreshGpuOptions();
    await c.cat.refreshGpuOptions();
    expect(c.asked()).toBe(1);
    await c.cat.refreshGpuOptions(true);
    expect(c.cat.gpuOptionsError()).toBe("offline");
    expect(c.cat.gpuOptions()).toEqual(["a"]);
    await c.cat.refreshGpuOptions(true);
    expect(c.cat.gpuOptionsError()).toBe(invalidCatalog);
  });

  it("the cached list shows at once; an invalid cache is ignored", async () => {
    const good = memoryStorage({ [cloudGpuStorageKey]: JSON.stringify([gpu("cached")]) });
    let release!: () => void;
    const cat = createRoot(() => createCloudGpuCatalog(() => new Promise((r) => (release = () => r({ gpus: [gpu("fresh")] }))), { storage: good, enabled: true }));
    const run = cat.refreshGpuOptions();
    expect(cat.gpuOptions()).toEqual(["cached"]);
    release();
    await run;
    expect(cat.gpuOptions()).toEqual(["cached", "fresh"]);
    expect(JSON.parse(good.m.get(cloudGpuStorageKey)!).map((g: CloudGpu) => g.id)).toEqual(["cached", "fresh"]);

    const bad = memoryStorage({ [cloudGpuStorageKey]: JSON.stringify([{ id: "broken" }]) });
    const other = createRoot(() => createCloudGpuCatalog(() => new Promise(() => {}), { storage: bad, enabled: true }));
    void other.refreshGpuOptions();
    expect(other.gpuOptions()).toEqual([]);
  });

  it("signed out it asks nothing", async () => {
    let asked = 0;
    const cat = createRoot(() => createCloudGpuCatalog(async () => (asked++, { gpus: [] }), { storage: null }));
    await cat.refreshGpuOptions(true);
    expect(asked).toBe(0);
  });
});

describe("worker request queue", () => {
  function queue(opts: { catalog: () => CloudGpu[]; create?: () => Promise<Worker>; error?: () => string }) {
    let t = 0;
    const created: Array<[string, string, number | null]> = [];
    let refreshes = 0;
    const q = createRoot(() =>
      createCloudGpuQueue({
        refresh: async () => void refreshes++,
        catalog: opts.catalog,
        error: opts.error ?? (() => ""),
        create: async (name, id, idle) => {
          created.push([name, id, idle]);
          return opts.create ? opts.create() : ({ id: "w1", name } as Worker);
        },
        clock: () => t,
        uuid: () => `r${created.length}-${t}`,
        setTimer: () => 1,
        clearTimer: () => undefined,
      }),
    );
    q.setAccount("1:u1");
    return { q, created, at: (ms: number) => (t = ms), refreshes: () => refreshes };
  }

  it("a GPU in stock at the price shown is requested; the worker is accepted", async () => {
    const g = queue({ catalog: () => [gpu("a", { price: { secure: 0.69, community: 0 } })] });
    g.q.enqueue(gpu("a", { price: { secure: 0.74, community: 0 } }), "  ", 5, 600);
    await Promise.resolve();
    await g.q.tick();
    const [e] = g.q.entries();
    expect(e.state).toBe("started");
    expect(e.message).toBe(requestMessages.accepted);
    expect(g.created).toEqual([["A", "a", 600]]);
  });

  it("a price rise fails the request", async () => {
    const g = queue({ catalog: () => [gpu("a", { price: { secure: 0.74, community: 0 } })] });
    g.q.enqueue(gpu("a", { price: { secure: 0.69, community: 0 } }), "mine", 5);
    await g.q.tick();
    expect(g.q.entries()[0]).toMatchObject({ state: "failed", message: requestMessages.priceRose });
    expect(g.created).toEqual([]);
  });

  it("a GPU that never comes into stock is tried every 15 s and expires after its minutes", async () => {
    const g = queue({ catalog: () => [gpu("a", { availability: "NONE" })] });
    g.q.enqueue(gpu("a"), "", 1);
    for (let ms = 0; ms <= 61_000; ms += 1000) {
      g.at(ms);
      await g.q.tick();
    }
    expect(g.refreshes()).toBe(4);
    expect(g.q.entries()[0]).toMatchObject({ state: "expired", message: requestMessages.expired });
  });

  it.each([
    [new ApiError("http", "Request Timeout", 408), "uncertain", requestMessages.uncertain + "Request Timeout"],
    [new ApiError("network", "connection reset"), "uncertain", requestMessages.uncertain + "connection reset"],
    [new ApiError("http", "A worker exists", 409), "failed", requestMessages.rejected + "A worker exists"],
  ])("a create failing with %s leaves the request %s", async (err, state, message) => {
    const g = queue({ catalog: () => [gpu("a")], create: () => Promise.reject(err) });
    g.q.enqueue(gpu("a"), "", 5);
    await new Promise((r) => setTimeout(r, 0));
    expect(g.q.entries()[0]).toMatchObject({ state, message });
    // Uncertain still holds the GPU; failed frees it.
    expect(g.q.pendingFor("a")).toBe(state === "uncertain");
  });

  it("signing out while a request is being created drops it and ignores the answer", async () => {
    let answer!: (w: Worker) => void;
    const g = queue({ catalog: () => [gpu("a")], create: () => new Promise((r) => (answer = r)) });
    g.q.enqueue(gpu("a"), "", 5);
    await new Promise((r) => setTimeout(r, 0));
    expect(g.q.entries()[0].state).toBe("creating");
    g.q.setMinutes(g.q.entries()[0].id, 90);
    expect(g.q.entries()[0].minutes).toBe(5);
    g.q.setAccount("");
    answer({ id: "late" } as Worker);
    await new Promise((r) => setTimeout(r, 0));
    expect(g.q.entries()).toEqual([]);
  });

  it.each([0, 121, 2.5])("%s minutes is refused", (m) => {
    const g = queue({ catalog: () => [gpu("a")] });
    g.q.enqueue(gpu("a"), "", m);
    expect(g.q.entries()).toEqual([]);
  });
});

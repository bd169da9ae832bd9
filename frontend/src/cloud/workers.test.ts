import { createRoot } from "solid-js";
import { describe, expect, it } from "vitest";
import { ApiError } from "../foundation/apiError";
import type { Farm, Worker } from "./cloudApi";
import { createFarmsStore, createWorkersStore } from "./workers";
import { flush, sessions, signedIn } from "../testing/session";

describe("WorkersStore", () => {
  it("collects every page, shares a load in flight, and a forced load overtakes it", async () => {
    const asked: number[] = [];
    const all = Array.from({ length: 70 }, (_, i) => ({ id: `w${i}` }) as Worker);
    const session = sessions(signedIn());
    const store = createRoot(() => createWorkersStore(async (offset) => (asked.push(offset), all.slice(offset, offset + 50)), session));
    await flush();
    expect(store.workers()).toHaveLength(70);
    asked.length = 0;
    const a = store.load();
    const b = store.load();
    expect(a).toBe(b);
    await Promise.all([a, b, store.load(true)]);
    // The overtaken load stops after the page it was reading.
    expect(asked).toEqual([0, 0, 50]);
    expect(store.workers()).toHaveLength(70);
  });

  it("a sign-out empties it and drops the answer of the load it overtook", async () => {
    let release!: (w: Worker[]) => void;
    const session = sessions(signedIn());
    const store = createRoot(() => createWorkersStore(() => new Promise((r) => (release = r)), session));
    expect(store.loading()).toBe(true);
    session.set({ generation: 2, status: "signed-out", userId: null });
    release([{ id: "late" } as Worker]);
    await flush();
    expect(store.workers()).toEqual([]);
    expect(store.loading()).toBe(false);
  });

  it("a failure is its error text", async () => {
    const session = sessions(signedIn());
    const store = createRoot(() => createWorkersStore(() => Promise.reject(new ApiError("http", "Sign in to continue", 401)), session));
    await flush();
    expect(store.error()).toBe("Sign in to continue");
  });
});

describe("FarmsStore", () => {
  it("takes a list only when its length changed; a failure keeps it and says why", async () => {
    let answer: Farm[] | Error = [{ id: "f1", name: "one" }];
    const store = createRoot(() => createFarmsStore(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    }, sessions(signedIn())));
    expect(store.loaded()).toBe(false);
    await store.load();
    expect(store.loaded()).toBe(true);
    const first = store.farms();
    answer = [{ id: "f1", name: "renamed" }];
    await store.load();
    expect(store.farms()).toBe(first);
    answer = new ApiError("network", "offline");
    await store.load();
    expect(store.farms()).toBe(first);
    expect(store.error()).toBe("offline");
    answer = [{ id: "f1" }, { id: "f2" }];
    await store.load();
    expect(store.farms().map((f) => f.id)).toEqual(["f1", "f2"]);
    expect(store.error()).toBe("");
  });

  it("a change of account empties it, and an answer for the earlier account is dropped", async () => {
    let release!: (f: Farm[]) => void;
    let answer: Promise<Farm[]> = Promise.resolve([{ id: "ada-1" }]);
    const session = sessions(signedIn("ada"));
    const store = createRoot(() => createFarmsStore(() => answer, session));
    await store.load();
    expect(store.farms().map((f) => f.id)).toEqual(["ada-1"]);
    answer = new Promise((r) => (release = r));
    const late = store.load();
    session.set({ generation: 2, userId: "bob", user: { id: "bob", display_name: "bob" } });
    expect(store.farms()).toEqual([]);
    expect(store.loaded()).toBe(false);
    release([{ id: "ada-1" }]);
    await late;
    expect(store.farms()).toEqual([]);
    // Bob's one farm shows although Ada's list had as many.
    answer = Promise.resolve([{ id: "bob-1" }]);
    await store.load();
    expect(store.farms().map((f) => f.id)).toEqual(["bob-1"]);
  });
});

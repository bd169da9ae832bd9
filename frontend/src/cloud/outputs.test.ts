import { createRoot } from "solid-js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../foundation/apiError";
import { checkNativePath, createCloudMediaSession, mediaKind, mediaMessages, type StreamAnswer } from "./media";
import { createCloudGallerySource, createCloudPreviewQueue, outputErrorText, outputSettings, referenceMode } from "./outputs";
import type { NetworkRenderJob } from "./submission";
import { flush, sessions, signedIn } from "../testing/session";

const job = (id: number, more: Partial<NetworkRenderJob> = {}): NetworkRenderJob => ({
  id: `job-${id}`, user_id: "u1", status: "FINISHED", render_files: [`file-${id}`], render: { pos: `prompt ${id}` }, ...more,
});

// A service holding jobs newest first, pages of `limit` from `offset`.
function pages(all: () => NetworkRenderJob[]) {
  const asked: number[] = [];
  let failNext: unknown;
  const fetch = vi.fn(async (q: { limit: number; offset: number }) => {
    asked.push(q.offset);
    if (failNext) {
      const e = failNext;
      failNext = undefined;
      throw e;
    }
    return all().slice(q.offset, q.offset + q.limit);
  });
  return { fetch, asked, fail: (e: unknown) => (failNext = e) };
}

function gallery(all: () => NetworkRenderJob[], session = sessions(signedIn())) {
  const service = pages(all);
  let dispose = () => {};
  const source = createRoot((d) => {
    dispose = d;
    return createCloudGallerySource(service.fetch, session, () => false);
  });
  return { source, service, session, dispose };
}

describe("CloudGallerySource", () => {
  let end: (() => void) | undefined;
  afterEach(() => end?.());

  it("keeps only finished jobs of the user that have outputs", async () => {
    const list = [
      job(1),
      job(2, { status: "RENDERING" }),
      job(3, { render_files: [] }),
      job(4, { user_id: "someone-else" }),
      job(5, { status: "DOWNLOADED" }),
    ];
    const g = gallery(() => list);
    end = g.dispose;
    await flush();
    expect(g.source.renders().map((j) => j.id)).toEqual(["job-1", "job-5"]);
    expect(g.source.hasMore()).toBe(false);
    expect(g.service.asked).toEqual([0]);
  });

  it("a full first page on refresh keeps the older records; a short one replaces the list", async () => {
    let list = Array.from({ length: 25 }, (_, i) => job(100 - i));
    const g = gallery(() => list);
    end = g.dispose;
    await flush();
    expect(g.source.renders()).toHaveLength(20);
    expect(g.source.hasMore()).toBe(true);
    await g.source.loadMore();
    expect(g.service.asked).toEqual([0, 20]);
    expect(g.source.renders()).toHaveLength(25);
    const kept = g.source.renders()[3];

    // Two new jobs on top: the page is full, the older five stay below.
    list = [job(200), job(201), ...list];
    await g.source.refresh();
    expect(g.source.renders().map((j) => j.id).slice(0, 2)).toEqual(["job-200", "job-201"]);
    expect(g.source.renders()).toHaveLength(27);
    expect(g.source.renders().find((j) => j.id === kept.id)).toBe(kept);

    list = list.slice(0, 3);
    await g.source.refresh();
    expect(g.source.renders().map((j) => j.id)).toEqual(["job-200", "job-201", "job-100"]);
    expect(g.source.hasMore()).toBe(false);
  });

  it("a removed job does not come back on the next refresh", async () => {
    const list = [job(1), job(2)];
    const g = gallery(() => list);
    end = g.dispose;
    await flush();
    g.source.remove("job-1");
    expect(g.source.renders().map((j) => j.id)).toEqual(["job-2"]);
    await g.source.refresh();
    expect(g.source.renders().map((j) => j.id)).toEqual(["job-2"]);
  });

  it("a failed refresh shows its message; retry refreshes and clears it", async () => {
    const list = [job(1)];
    const g = gallery(() => list);
    end = g.dispose;
    await flush();
    g.service.fail(new ApiError("network", "Could not reach the service"));
    await g.source.refresh();
    expect(g.source.error()).toBe("Could not reach the service");
    expect(g.source.renders()).toHaveLength(1);
    await g.source.retry();
    expect(g.source.error()).toBe("");
    expect(g.service.asked).toEqual([0, 0, 0]);
  });

  it("signed out it asks nothing; a late answer of an earlier session is dropped", async () => {
    const session = sessions({ generation: 0, environment: "desktop", status: "signed-out", userId: null });
    let release!: () => void;
    const list = [job(1)];
    const g = gallery(() => list, session);
    end = g.dispose;
    expect(g.source.signedIn()).toBe(false);
    expect(g.service.asked).toEqual([]);
    g.service.fetch.mockImplementationOnce(() => new Promise((r) => (release = () => r(list))));
    session.set(signedIn("u1", 1));
    expect(g.source.loading()).toBe(true);
    session.set({ generation: 2, status: "signed-out", userId: null });
    release();
    await flush();
    expect(g.source.signedIn()).toBe(false);
    expect(g.source.renders()).toEqual([]);
  });
});

describe("CloudPreviewQueue", () => {
  it("starts opens one at a time and never holds more than five slots", async () => {
    const queue = createCloudPreviewQueue();
    const tiles = Array.from({ length: 40 }, () => ({}));
    let running = 0;
    let most = 0;
    const started: number[] = [];
    tiles.forEach((t, i) =>
      queue.request(t, async () => {
        running++;
        most = Math.max(most, running);
        started.push(i);
        await flush();
        running--;
      }),
    );
    await flush();
    await flush();
    await flush();
    await flush();
    await flush();
    await flush();
    expect(most).toBe(1);
    expect(started).toEqual([0, 1, 2, 3, 4]);
    expect(queue.occupied()).toBe(5);
    queue.giveBack(tiles[2]);
    for (let i = 0; i < 4; i++) await flush();
    expect(started).toEqual([0, 1, 2, 3, 4, 5]);
    queue.drop(tiles[6]);
    queue.giveBack(tiles[0]);
    for (let i = 0; i < 4; i++) await flush();
    expect(started.at(-1)).toBe(7);
  });
});

describe("CloudMediaSession", () => {
  function media() {
    const session = sessions(signedIn());
    const released: string[] = [];
    const waiting: Array<() => void> = [];
    const stream = vi.fn(
      (id: string, _purpose: string, _signal: AbortSignal) =>
        new Promise<StreamAnswer>((resolve) =>
          waiting.push(() => resolve({ path: `/tmp/${id}.png`, filename: `${id}.png`, mime: "image/png", saved: false, release: () => released.push(id) })),
        ),
    );
    return { m: createCloudMediaSession(stream, session), session, released, waiting, stream };
  }

  it("a third open while two run waits; a lease releases once", async () => {
    const { m, released, waiting } = media();
    const a = m.open("a");
    const b = m.open("b");
    await expect(m.open("c")).rejects.toMatchObject({ kind: "boundary", message: mediaMessages.wait });
    waiting.forEach((go) => go());
    const [la] = await Promise.all([a, b]);
    expect(la.source).toMatchObject({ kind: "local", path: "/tmp/a.png", mime: "image/png" });
    la.release();
    la.release();
    expect(released).toEqual(["a"]);
    expect(m.counts()).toEqual({ leases: 1, opening: 0 });
  });

  it("signed out it refuses; a session change releases every lease and fails opens in flight as stale", async () => {
    const { m, session, released, waiting } = media();
    const first = m.open("a");
    waiting.shift()!();
    await first;
    const late = m.open("b");
    session.set({ generation: 2, status: "signed-out", userId: null });
    expect(released).toEqual(["a"]);
    waiting.shift()!();
    await expect(late).rejects.toMatchObject({ kind: "stale", message: mediaMessages.earlier });
    expect(released).toEqual(["a", "b"]);
    await expect(m.open("c")).rejects.toMatchObject({ kind: "http", status: 401, message: mediaMessages.signIn });
  });

  it("eight leases and opens together are the limit", async () => {
    const { m, waiting } = media();
    for (let i = 0; i < 8; i++) {
      const p = m.open(`f${i}`);
      waiting.shift()!();
      await p;
    }
    await expect(m.open("f9")).rejects.toMatchObject({ message: mediaMessages.tooMany });
  });
});

describe("cloud output rules", () => {
  it.each([
    [new ApiError("http", "x", 401), "Your session expired. Sign in again."],
    [new ApiError("http", "x", 403), "You do not have access to this output."],
    [new ApiError("http", "x", 404), "This output has expired or is no longer available."],
    [new ApiError("http", "Gone for good", 410), "Gone for good"],
  ])("a refused open shows its text (%s)", (err, text) => expect(outputErrorText(err)).toBe(text));

  it.each([
    ["DIFFUSERS_SDXL", "Guide"],
    ["DIFFUSERS_Z-IMAGE", "Classic"],
    ["SDXL", "Classic"],
  ])("reference mode for %s is %s", (pipeline, mode) => expect(referenceMode(pipeline)).toBe(mode));

  it("settings come from the PNG's record, else from the job's own", async () => {
    const j = job(1, { render: { pos: "from the job", seed: 7 } }) as Parameters<typeof outputSettings>[1];
    expect(await outputSettings("/r/a.PNG", j, async () => ({ pos: "embedded" }))).toEqual({ pos: "embedded" });
    expect(await outputSettings("/r/a.png", j, async () => Promise.reject("no metadata"))).toEqual({ pos: "from the job", seed: 7 });
    expect(await outputSettings("/r/a.mp4", j, async () => ({ pos: "never read" }))).toEqual({ pos: "from the job", seed: 7 });
    await expect(outputSettings("/r/a.png", j, async () => Promise.reject("disk on fire"))).rejects.toBe("disk on fire");
  });

  it.each([
    ["/tmp/x.MOV", undefined, "video"],
    ["/tmp/x.bin", "video/mp4", "video"],
    ["/tmp/x.mp4", "image/png", "image"],
    ["/tmp/x.png", undefined, "image"],
  ])("%s (%s) shows as %s", (path, mime, kind) => expect(mediaKind({ path, mime })).toBe(kind));

  it("only native paths are shown", () => {
    expect(() => checkNativePath("file:/etc/passwd")).toThrow("Expected a native file path.");
    expect(() => checkNativePath("//server/share/a.png")).toThrow("Expected a native file path.");
    expect(() => checkNativePath("")).toThrow("Expected a native file path.");
    expect(() => checkNativePath("C:\\renders\\a.png")).not.toThrow();
    expect(() => checkNativePath("/home/a/renders/a.png")).not.toThrow();
  });
});

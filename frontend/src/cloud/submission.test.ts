import { beforeEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge/transport";
import { ApiError } from "../foundation/apiError";
import { publishSession, resetSessionForTests } from "../state/gateway";
import {
  createSubmissionMachine,
  NetworkRender,
  referenceFileName,
  referenceSourcePath,
  resetSubmissionForTests,
  submissionBlocksGenerate,
  submissionMessages,
  type NetworkRenderJob,
  type ReferenceSource,
  type SubmissionState,
} from "./submission";

const src = (path: string): ReferenceSource => ({ kind: "path", path });

// A web service that keeps one job PAUSED until the slots its render names
// have arrived, with failures injected per call.
function service() {
  const calls: string[] = [];
  const jobs = new Map<string, NetworkRenderJob>();
  const uploaded = new Set<string>();
  let session: string | undefined = "1:desktop:u1";
  const fail: Record<string, (() => unknown) | undefined> = {};
  let pausedForever = false;
  const machine = createSubmissionMachine({
    session: () => session,
    create: async (input) => {
      calls.push(`create ${JSON.stringify(input.render)}`);
      await Promise.resolve();
      if (fail.create) throw fail.create();
      const job = { id: `job-${jobs.size + 1}`, status: "PAUSED", render: input.render };
      jobs.set(job.id, job);
      return job;
    },
    get: async (id) => {
      calls.push(`get ${id}`);
      await Promise.resolve();
      const job = jobs.get(id)!;
      const r = job.render as Record<string, unknown>;
      const done = [1, 2].every((slot) => !r[slot === 1 ? "img2img" : "img2img2"] || uploaded.has(`${id}/${slot}`));
      return { ...job, status: done && !pausedForever ? "QUEUED" : "PAUSED" };
    },
    upload: async (id, slot, source) => {
      calls.push(`upload ${id} ${slot} ${source.path}`);
      await Promise.resolve();
      const f = fail[`upload${slot}`];
      if (f) throw f();
      uploaded.add(`${id}/${slot}`);
    },
  });
  const states: SubmissionState[] = [];
  machine.subscribe((s) => states.push(s));
  return {
    machine, calls, states, fail,
    setSession: (s: string | undefined) => (session = s),
    stayPaused: () => (pausedForever = true),
    phases: () => states.map((s) => s.phase),
  };
}

const twoSources = { render: { pos: "a kite", img2img: "/data/img2img/a.png", img2img2: "C:\\pics\\b.png", steps: 20 } };

describe("network-render submission", () => {
  it("creates the job with file names only, uploads slot 1 then slot 2, and returns the re-read job", async () => {
    const s = service();
    const job = await s.machine.create(twoSources, [src("/data/img2img/a.png"), src("C:\\pics\\b.png")]);
    expect(s.calls).toEqual([
      `create ${JSON.stringify({ pos: "a kite", img2img: "a.png", img2img2: "b.png", steps: 20 })}`,
      "upload job-1 1 /data/img2img/a.png",
      "upload job-1 2 C:\\pics\\b.png",
      "get job-1",
    ]);
    expect(job.status).toBe("QUEUED");
    expect(s.phases()).toEqual(["idle", "creating", "uploading", "complete"]);
    expect(s.machine.getState()).toEqual({ phase: "complete", jobId: "job-1", retryable: false });
    // The caller's input is left as it was.
    expect(twoSources.render.img2img).toBe("/data/img2img/a.png");
  });

  it("a render with only a second reference uploads slot 2 alone; one with none creates only", async () => {
    const s = service();
    await s.machine.create({ render: { img2img2: "/x/b.png" } }, [undefined, src("/x/b.png")]);
    expect(s.calls.slice(1)).toEqual(["upload job-1 2 /x/b.png", "get job-1"]);
    s.calls.length = 0;
    await s.machine.create({ render: { pos: "plain" } }, []);
    expect(s.calls).toEqual([`create {"pos":"plain"}`]);
    expect(s.machine.getState()).toEqual({ phase: "complete", jobId: "job-2", retryable: false });
  });

  it.each([
    ["a lost answer", () => new ApiError("network", "connection reset"), "uncertain", submissionMessages.uncertain],
    ["an unreadable answer", () => new ApiError("json", "bad json"), "uncertain", submissionMessages.uncertain],
    ["a 500", () => JSON.stringify({ kind: "http", status: 500, message: "boom" }), "uncertain", submissionMessages.uncertain],
    ["a 422 refusal", () => JSON.stringify({ kind: "http", status: 422, message: "render is required" }), "failed", "render is required"],
  ])("a create failing with %s ends %s and blocks the next submission", async (_, error, phase, message) => {
    const s = service();
    s.fail.create = error;
    await expect(s.machine.create(twoSources, [src("/a.png"), src("/b.png")])).rejects.toBeInstanceOf(ApiError);
    expect(s.machine.getState()).toEqual({ phase, retryable: false, message });
    expect(submissionBlocksGenerate(s.machine.getState().phase)).toBe(true);
    s.fail.create = undefined;
    await expect(s.machine.create(twoSources, [src("/a.png"), src("/b.png")])).rejects.toThrow(submissionMessages.busy);
    await expect(s.machine.retry()).rejects.toThrow(submissionMessages.noRetry);
    s.machine.clear();
    expect(s.machine.getState().phase).toBe("idle");
    await s.machine.create(twoSources, [src("/a.png"), src("/b.png")]);
    expect(s.machine.getState().phase).toBe("complete");
  });

  it("a create answer without an id is uncertain", async () => {
    const s = service();
    const machine = createSubmissionMachine({ session: () => "k", create: async () => ({ status: "PAUSED" }), get: async () => ({}), upload: async () => {} });
    await expect(machine.create({ render: {} }, [])).rejects.toThrow(submissionMessages.noId);
    expect(machine.getState().phase).toBe("uncertain");
    expect(s.machine.getState().phase).toBe("idle");
  });

  it("slot 2 failing leaves a retryable failure; the retry re-reads the job and uploads slot 2 only", async () => {
    const s = service();
    s.fail.upload2 = () => new ApiError("network", "upload dropped");
    await expect(s.machine.create(twoSources, [src("/a.png"), src("/b.png")])).rejects.toThrow("upload dropped");
    expect(s.machine.getState()).toEqual({ phase: "failed", jobId: "job-1", message: "upload dropped", retryable: true });
    s.fail.upload2 = undefined;
    s.calls.length = 0;
    const job = await s.machine.retry();
    expect(s.calls).toEqual(["get job-1", "upload job-1 2 /b.png", "get job-1"]);
    expect(job.status).toBe("QUEUED");
    expect(s.machine.getState()).toEqual({ phase: "complete", jobId: "job-1", retryable: false });
  });

  it("a job still PAUSED after both uploads fails without a retry", async () => {
    const s = service();
    s.stayPaused();
    await expect(s.machine.create(twoSources, [src("/a.png"), src("/b.png")])).rejects.toThrow(submissionMessages.stillPaused);
    expect(s.machine.getState()).toEqual({ phase: "failed", jobId: "job-1", message: submissionMessages.stillPaused, retryable: false });
  });

  it("refuses before sending anything: no session, a named slot without a source, a bad file name, unsafe numbers", async () => {
    const s = service();
    s.setSession(undefined);
    await expect(s.machine.create(twoSources, [src("/a.png"), src("/b.png")])).rejects.toMatchObject({ kind: "http", status: 401, message: submissionMessages.signIn });
    s.setSession("k");
    await expect(s.machine.create(twoSources, [src("/a.png")])).rejects.toThrow("Select reference image 2 again before submitting");
    for (const path of ["/x/", "/x/..", "/x/.", "C:\\x\\a\nb.png", "  "]) {
      await expect(s.machine.create({ render: { img2img: path } }, [src(path)])).rejects.toThrow(submissionMessages.badName);
    }
    await expect(s.machine.create({ render: { seed: 2 ** 60 } }, [])).rejects.toMatchObject({ kind: "boundary" });
    expect(s.calls).toEqual([]);
    expect(s.phases()).toEqual(["idle"]);
    expect(referenceFileName(src("  /a/b/ c.png "))).toBe("c.png");
  });

  it("an account change during an upload ends that step stale and leaves the state as invalidate set it", async () => {
    const s = service();
    let release!: () => void;
    const machine = createSubmissionMachine({
      session: () => key,
      create: async (input) => ({ id: "job-9", status: "PAUSED", render: input.render }),
      get: async () => ({ id: "job-9", status: "QUEUED" }),
      upload: () => new Promise<void>((r) => (release = r)),
    });
    let key: string | undefined = "1:desktop:u1";
    const run = machine.create(twoSources, [src("/a.png"), src("/b.png")]);
    await new Promise((r) => setTimeout(r, 0));
    expect(machine.getState().phase).toBe("uploading");
    key = "2:desktop:u2";
    machine.invalidate();
    release();
    await expect(run).rejects.toMatchObject({ kind: "stale", message: submissionMessages.stale });
    expect(machine.getState()).toEqual({ phase: "idle", retryable: false });
    expect(s.calls).toEqual([]);
  });
});

describe("the shared submission over the native commands", () => {
  const user = { id: "u1", display_name: "Ada" };
  let calls: [string, Record<string, unknown>][];
  beforeEach(() => {
    resetSessionForTests();
    resetSubmissionForTests();
    calls = [];
    let uploads = 0;
    setTransport({
      async invoke(name, args) {
        calls.push([name, args]);
        if (name === "network_render_create") return { id: "job-1", status: "PAUSED", render: (args.input as { render: unknown }).render };
        if (name === "network_render_upload_reference") return (uploads++, null);
        if (name === "network_render_get_by_id") return { id: "job-1", status: uploads === 2 ? "QUEUED" : "PAUSED" };
        throw `${name} is not available in this build`;
      },
      fileUrl: (p) => p,
    });
  });

  it("sends the commands with their keys, remembers the local files, and forgets them when the account changes", async () => {
    publishSession({ generation: 3, environment: "desktop", status: "signed-in", userId: "u1", user });
    await NetworkRender.create({ render: { pos: "p", img2img: "/r/img2img/one.png", img2img2: "/r/img2img/two.png" } });
    expect(calls).toEqual([
      ["network_render_create", { input: { render: { pos: "p", img2img: "one.png", img2img2: "two.png" } } }],
      ["network_render_upload_reference", { id: "job-1", slot: 1, path: "/r/img2img/one.png" }],
      ["network_render_upload_reference", { id: "job-1", slot: 2, path: "/r/img2img/two.png" }],
      ["network_render_get_by_id", { id: "job-1" }],
    ]);
    expect(referenceSourcePath("job-1", 1, "one.png")).toBe("/r/img2img/one.png");
    expect(referenceSourcePath("job-1", 2, "two.png")).toBe("/r/img2img/two.png");
    expect(referenceSourcePath("job-1", 2, "other.png")).toBeUndefined();
    publishSession({ generation: 4, environment: "desktop", status: "signed-out", userId: null });
    expect(referenceSourcePath("job-1", 1, "one.png")).toBeUndefined();
    expect(NetworkRender.getSubmission()).toEqual({ phase: "idle", retryable: false });
  });
});

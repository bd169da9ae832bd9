// The one network-render submission of the front end: create the job, then
// upload its reference images slot by slot while the web service holds the
// job PAUSED. One press of Generate makes at most one job: a create whose
// answer was lost leaves the submission "uncertain" and blocks the next one
// until the user has looked at the recent jobs.
import { createSignal, onCleanup, type Accessor } from "solid-js";
import { createStore, produce, reconcile } from "solid-js/store";
import { ApiError, assertSafeNumbers, toApiError } from "../foundation/apiError";
import { currentSession, gatewayInvoke, subscribeSession, type SessionState } from "../state/gateway";
import type { RenderRecord } from "../state/record";

export type SubmissionPhase = "idle" | "creating" | "uploading" | "complete" | "failed" | "uncertain";

export interface SubmissionState {
  readonly phase: SubmissionPhase;
  readonly retryable: boolean;
  readonly jobId?: string;
  readonly message?: string;
}

export interface ReferenceSource {
  kind: "path";
  path: string;
}

export interface NetworkRenderJob {
  id?: string;
  status?: string;
  created_at?: number;
  render?: RenderRecord;
  [key: string]: unknown;
}

export interface CreateNetworkRender {
  render: RenderRecord;
}

export interface SubmissionConfig {
  session: () => string | undefined;
  create: (input: CreateNetworkRender) => Promise<NetworkRenderJob>;
  get: (id: string) => Promise<NetworkRenderJob>;
  upload: (id: string, slot: 1 | 2, source: ReferenceSource) => Promise<void>;
  onCreated?: (job: NetworkRenderJob, sources: (ReferenceSource | undefined)[]) => void;
}

export const submissionMessages = {
  busy: "Resolve the existing submission before creating another job",
  signIn: "Sign in before submitting a render",
  stale: "Account changed during submission",
  uncertain:
    "The create response was lost or invalid. Check your jobs before submitting again; the server may already have created this job.",
  noId: "Server did not return a job ID",
  stillPaused:
    "Uploads were acknowledged, but this job is still paused. Keep this job ID and check its state before submitting another job.",
  noRetry: "There is no reference upload to retry",
  wait: "Wait for the current submission to finish",
  badName: "Choose a reference file with a valid filename",
} as const;

const slotFields = ["img2img", "img2img2"] as const;
// Refusals that say the service did not take the job: nothing was created.
const refusedCreate = new Set([400, 401, 403, 404, 422]);

export function submissionBlocksGenerate(phase: SubmissionPhase): boolean {
  return phase === "creating" || phase === "uploading" || phase === "failed" || phase === "uncertain";
}

// The file name a reference travels under: the last part of its path.
export function referenceFileName(source: ReferenceSource): string {
  const parts = source.path.split(/[/\\]/);
  const name = (parts[parts.length - 1] ?? "").trim();
  if (name === "" || name === "." || name === ".." || /[\r\n\0]/.test(name)) {
    throw new ApiError("boundary", submissionMessages.badName);
  }
  return name;
}

export function submissionSessionKey(s: SessionState): string | undefined {
  if (s.status !== "signed-in" || !s.user || !s.userId) return undefined;
  return `${s.generation}:${s.environment || "native"}:${s.userId}`;
}

interface ActiveSubmission {
  session: string;
  sources: (ReferenceSource | undefined)[];
  next: number;
  job?: NetworkRenderJob;
}

export interface SubmissionMachine {
  create: (input: CreateNetworkRender, sources: (ReferenceSource | undefined)[]) => Promise<NetworkRenderJob>;
  retry: () => Promise<NetworkRenderJob>;
  clear: () => void;
  invalidate: () => void;
  getState: () => SubmissionState;
  subscribe: (listener: (s: SubmissionState) => void) => () => void;
}

export function createSubmissionMachine(config: SubmissionConfig): SubmissionMachine {
  let state: SubmissionState = Object.freeze({ phase: "idle", retryable: false });
  let active: ActiveSubmission | undefined;
  const listeners = new Set<(s: SubmissionState) => void>();

  const publish = (next: SubmissionState) => {
    state = Object.freeze({ ...next });
    for (const fn of [...listeners]) fn(state);
  };
  // After every awaited step: the submission must still be the active one
  // and the account the one it started under.
  const fresh = (mine: ActiveSubmission) => {
    if (active !== mine || config.session() !== mine.session) throw new ApiError("stale", submissionMessages.stale);
  };
  const isStale = (mine: ActiveSubmission) => active !== mine || config.session() !== mine.session;

  const uploads = async (mine: ActiveSubmission, retrying: boolean): Promise<NetworkRenderJob> => {
    const jobId = mine.job?.id as string;
    fresh(mine);
    publish({ phase: "uploading", jobId, retryable: false });
    try {
      if (retrying) {
        const job = await config.get(jobId);
        fresh(mine);
        if (job.status !== "PAUSED") {
          mine.sources = [];
          publish({ phase: "complete", jobId, retryable: false });
          return job;
        }
      }
      while (mine.next < 2) {
        fresh(mine);
        const source = mine.sources[mine.next];
        if (source) {
          await config.upload(jobId, (mine.next + 1) as 1 | 2, source);
          fresh(mine);
          mine.sources[mine.next] = undefined;
        }
        mine.next++;
      }
      const job = await config.get(jobId);
      fresh(mine);
      if (job.status === "PAUSED") throw new ApiError("boundary", submissionMessages.stillPaused);
      mine.sources = [];
      publish({ phase: "complete", jobId, retryable: false });
      return job;
    } catch (e) {
      const err = toApiError(e);
      if (isStale(mine)) throw err.kind === "stale" ? err : new ApiError("stale", submissionMessages.stale);
      publish({ phase: "failed", jobId, message: err.message, retryable: !(mine.next === 2 && err.kind === "boundary") });
      throw err;
    }
  };

  return {
    async create(input, sources) {
      if (state.phase !== "idle" && state.phase !== "complete") throw new ApiError("boundary", submissionMessages.busy);
      const session = config.session();
      if (!session) throw new ApiError("http", submissionMessages.signIn, 401);
      assertSafeNumbers(input);
      const copy = JSON.parse(JSON.stringify(input)) as CreateNetworkRender;
      const slots = [sources[0], sources[1]];
      const render = (copy.render ?? {}) as Record<string, unknown>;
      slotFields.forEach((field, i) => {
        const named = typeof render[field] === "string" && render[field] !== "";
        if (named && !slots[i]) throw new ApiError("boundary", `Select reference image ${i + 1} again before submitting`);
        const source = slots[i];
        if (source) render[field] = referenceFileName(source);
        else delete render[field];
      });
      const mine: ActiveSubmission = { session, sources: slots, next: 0 };
      active = mine;
      publish({ phase: "creating", retryable: false });
      let job: NetworkRenderJob;
      try {
        job = await config.create(copy);
        fresh(mine);
        if (!job || typeof job.id !== "string" || job.id === "") throw new ApiError("boundary", submissionMessages.noId);
      } catch (e) {
        const err = toApiError(e);
        if (isStale(mine)) throw err.kind === "stale" ? err : new ApiError("stale", submissionMessages.stale);
        mine.sources = [];
        if (err.kind === "http" && err.status !== null && refusedCreate.has(err.status)) {
          publish({ phase: "failed", retryable: false, message: err.message });
        } else {
          publish({ phase: "uncertain", retryable: false, message: submissionMessages.uncertain });
        }
        throw err;
      }
      mine.job = job;
      config.onCreated?.(job, [...slots]);
      if (!slots[0] && !slots[1]) {
        mine.next = 2;
        publish({ phase: "complete", jobId: job.id, retryable: false });
        return job;
      }
      return uploads(mine, false);
    },
    async retry() {
      const mine = active;
      if (!mine || !mine.job || state.phase !== "failed" || !state.retryable) {
        throw new ApiError("boundary", submissionMessages.noRetry);
      }
      return uploads(mine, true);
    },
    clear() {
      if (state.phase === "creating" || state.phase === "uploading") throw new ApiError("boundary", submissionMessages.wait);
      this.invalidate();
    },
    invalidate() {
      if (active) active.sources = [];
      active = undefined;
      publish({ phase: "idle", retryable: false });
    },
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      listener(state);
      return () => listeners.delete(listener);
    },
  };
}

// Which local file went into which slot of a job, so a job's card can show
// its references from the user's own files.
interface ReferenceEntry {
  name: string;
  source: ReferenceSource;
}
type ReferencePair = [ReferenceEntry | null, ReferenceEntry | null];
const [referenceSources, setReferenceSources] = createStore<Record<string, ReferencePair>>({});

export function rememberReferenceSources(job: NetworkRenderJob, sources: (ReferenceSource | undefined)[]): void {
  if (typeof job.id !== "string") return;
  const render = (job.render ?? {}) as Record<string, unknown>;
  const pair = slotFields.map((field, i) => {
    const name = render[field];
    const source = sources[i];
    return typeof name === "string" && name !== "" && source ? { name, source } : null;
  }) as ReferencePair;
  if (pair[0] || pair[1]) setReferenceSources(job.id, pair);
}

export function forgetReferenceSources(id: string): void {
  setReferenceSources(produce((m) => void delete m[id]));
}

export function clearReferenceSources(): void {
  setReferenceSources(reconcile({}));
}

export function referenceSourcePath(id: string, slot: 1 | 2, name: string): string | undefined {
  const entry = referenceSources[id]?.[slot - 1];
  return entry && entry.name === name && entry.source.kind === "path" ? entry.source.path : undefined;
}

let shared: SubmissionMachine | undefined;

export function sharedSubmission(): SubmissionMachine {
  if (shared) return shared;
  const machine = createSubmissionMachine({
    session: () => submissionSessionKey(currentSession()),
    create: (input) => gatewayInvoke<NetworkRenderJob>("network_render_create", { input }),
    get: (id) => gatewayInvoke<NetworkRenderJob>("network_render_get_by_id", { id }),
    upload: async (id, slot, source) => {
      await gatewayInvoke("network_render_upload_reference", { id, slot, path: source.path });
    },
    onCreated: rememberReferenceSources,
  });
  shared = machine;
  let seen: string | undefined;
  subscribeSession((s) => {
    const key = submissionSessionKey(s);
    if (key === seen) return;
    seen = key;
    clearReferenceSources();
    machine.invalidate();
  });
  return machine;
}

// For tests: a fresh page's submission.
export function resetSubmissionForTests(): void {
  shared = undefined;
  clearReferenceSources();
}

export function useSubmissionState(): Accessor<SubmissionState> {
  const machine = sharedSubmission();
  const [state, setState] = createSignal(machine.getState());
  onCleanup(machine.subscribe(setState));
  return state;
}

const pathSource = (path: unknown): ReferenceSource | undefined =>
  typeof path === "string" && path !== "" ? { kind: "path", path } : undefined;

export interface JobQuery {
  limit?: number;
  offset?: number;
  sortField?: string;
  sortDirection?: "ASC" | "DESC";
}

function defined(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined));
}

export const NetworkRender = {
  create: (input: CreateNetworkRender) =>
    sharedSubmission().create(input, [pathSource(input.render?.img2img), pathSource(input.render?.img2img2)]),
  getSubmission: () => sharedSubmission().getState(),
  subscribeSubmission: (listener: (s: SubmissionState) => void) => sharedSubmission().subscribe(listener),
  retrySubmission: () => sharedSubmission().retry(),
  clearSubmission: () => sharedSubmission().clear(),
  update: (id: string, input: Record<string, unknown>) => gatewayInvoke<void>("network_render_update", { id, input }),
  get_by_id: (id: string) => gatewayInvoke<NetworkRenderJob>("network_render_get_by_id", { id }),
  get_all: (q: JobQuery & { search?: string; searchField?: string }) =>
    gatewayInvoke<NetworkRenderJob[]>("network_render_get_all", defined({ ...q })),
  get_all_ids: (q: JobQuery & { searches: string[]; searchFields: string[] }) =>
    gatewayInvoke<string[]>("network_render_get_all_ids", defined({ ...q })),
  delete_by_id: async (id: string) => {
    await gatewayInvoke<void>("network_render_delete", { id });
    forgetReferenceSources(id);
  },
};

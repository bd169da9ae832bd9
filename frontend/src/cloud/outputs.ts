// The outputs of the signed-in user's finished network renders: the list the
// Cloud gallery shows, the page-wide limit on tile previews, and opening an
// output into the Generate screen.
import { createSignal, onCleanup, type Accessor } from "solid-js";
import { ApiError, toApiError } from "../foundation/apiError";
import { currentSession, subscribeSession, type SessionState } from "../state/gateway";
import type { RenderRecord } from "../state/record";
import { cloudMedia, type CloudMediaSession } from "./media";
import { NetworkRender, type NetworkRenderJob } from "./submission";

export const pageSize = 20;
export const galleryRefreshMs = 10_000;

export interface CloudJob extends NetworkRenderJob {
  id: string;
  user_id?: string;
  render_files?: string[];
}

export interface CloudGallerySource {
  renders: Accessor<CloudJob[]>;
  loading: Accessor<boolean>;
  error: Accessor<string>;
  hasMore: Accessor<boolean>;
  signedIn: Accessor<boolean>;
  loadMore: () => Promise<void>;
  refresh: () => Promise<void>;
  remove: (id: string) => void;
  retry: () => Promise<void>;
}

type Page = (q: { limit: number; offset: number; sortField: string; sortDirection: "DESC" }) => Promise<NetworkRenderJob[]>;

const kept = (j: NetworkRenderJob, user: string | null, removed: Set<string>): j is CloudJob =>
  typeof j.id === "string" && !removed.has(j.id) && j.user_id === user &&
  (j.status === "FINISHED" || j.status === "DOWNLOADED") && Array.isArray(j.render_files) && j.render_files.length > 0;

const sameShown = (a: CloudJob, b: CloudJob) =>
  JSON.stringify([a.user_id, a.render_files, a.render]) === JSON.stringify([b.user_id, b.render_files, b.render]);

// Lives with its view: call inside a reactive owner (the timer and the
// session watch end with it).
export function createCloudGallerySource(
  fetchPage: Page = (q) => NetworkRender.get_all(q),
  session: { subscribe: (fn: (s: SessionState) => void) => () => void } = { subscribe: subscribeSession },
  hidden: () => boolean = () => typeof document !== "undefined" && document.hidden,
): CloudGallerySource {
  const [renders, setRenders] = createSignal<CloudJob[]>([]);
  const [loading, setLoading] = createSignal(false);
  const [error, setError] = createSignal("");
  const [hasMore, setHasMore] = createSignal(false);
  const [signedIn, setSignedIn] = createSignal(false);
  let offset = 0;
  let seen = new Set<string>();
  let removed = new Set<string>();
  let token = 0;
  let refreshing = false;
  let refreshFailed = false;
  let user: string | null = null;
  let timer: ReturnType<typeof setInterval> | undefined;
  let last: SessionState | undefined;

  // Known records keep their object when nothing shown changed.
  const keep = (page: NetworkRenderJob[], before: CloudJob[]) => {
    const byId = new Map(before.map((j) => [j.id, j]));
    return page.filter((j): j is CloudJob => kept(j, user, removed)).map((j) => {
      const old = byId.get(j.id);
      return old && sameShown(old, j) ? old : j;
    });
  };
  const query = (at: number) => ({ limit: pageSize, offset: at, sortField: "_id", sortDirection: "DESC" as const });

  const loadMore = async () => {
    if (!signedIn() || loading() || refreshing || !hasMore()) return;
    const mine = token;
    setLoading(true);
    try {
      const page = await fetchPage(query(offset));
      if (mine !== token) return;
      const list = [...renders()];
      for (const j of keep(page, list)) {
        const at = list.findIndex((r) => r.id === j.id);
        if (at >= 0) list[at] = j;
        else list.push(j);
      }
      for (const j of page) if (typeof j.id === "string") seen.add(j.id);
      offset += page.length;
      setHasMore(page.length === pageSize);
      setRenders(list);
      setError("");
    } catch (e) {
      if (mine === token) setError(toApiError(e).message);
    } finally {
      if (mine === token) setLoading(false);
    }
  };

  const refresh = async () => {
    if (!signedIn() || loading() || refreshing) return;
    const mine = token;
    refreshing = true;
    try {
      const page = await fetchPage(query(0));
      if (mine !== token) return;
      const ids = page.map((j) => j.id).filter((id): id is string => typeof id === "string");
      const before = renders();
      const fresh = keep(page, before);
      if (page.length < pageSize) {
        setRenders(fresh);
        offset = page.length;
        seen = new Set(ids);
        setHasMore(false);
      } else {
        const onPage = new Set(ids);
        setRenders([...fresh, ...before.filter((j) => !onPage.has(j.id))]);
        if (seen.size === 0 && before.length === 0 && offset === 0) {
          offset = page.length;
          setHasMore(true);
        } else {
          offset += ids.filter((id) => !seen.has(id)).length;
        }
        for (const id of ids) seen.add(id);
      }
      refreshFailed = false;
      setError("");
    } catch (e) {
      if (mine !== token) return;
      refreshFailed = true;
      setError(toApiError(e).message);
    } finally {
      if (mine === token) refreshing = false;
    }
  };

  const stop = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };
  const unwatch = session.subscribe((s) => {
    if (last && s.generation === last.generation && s.environment === last.environment && s.status === last.status && s.userId === last.userId) return;
    last = s;
    token++;
    offset = 0;
    seen = new Set();
    removed = new Set();
    refreshing = false;
    refreshFailed = false;
    stop();
    setRenders([]);
    setError("");
    setLoading(false);
    const on = s.status === "signed-in" && !!s.userId;
    user = on ? s.userId : null;
    setSignedIn(on);
    setHasMore(on);
    if (on) {
      void loadMore();
      timer = setInterval(() => {
        if (!hidden()) void refresh();
      }, galleryRefreshMs);
    }
  });
  onCleanup(() => {
    token++;
    stop();
    unwatch();
  });

  return {
    renders, loading, error, hasMore, signedIn, loadMore, refresh,
    remove(id) {
      token++;
      setLoading(false);
      refreshing = false;
      removed.add(id);
      if (seen.delete(id)) offset = Math.max(0, offset - 1);
      setRenders((list) => list.filter((j) => j.id !== id));
    },
    retry: () => (refreshFailed ? refresh() : loadMore()),
  };
}

// At most this many tiles hold a preview that has been opened and not yet
// loaded; their opens start one at a time.
export const previewSlots = 5;

export interface CloudPreviewQueue {
  // Queues the tile's task (one per tile: a newer one replaces it).
  request: (tile: object, task: () => Promise<void>) => void;
  // The tile no longer wants a preview: its waiting task goes.
  drop: (tile: object) => void;
  // The task of `tile` takes a slot (from when it starts) until this.
  giveBack: (tile: object) => void;
  occupied: () => number;
}

export function createCloudPreviewQueue(slots = previewSlots): CloudPreviewQueue {
  const waiting = new Map<object, () => Promise<void>>();
  const taken = new Set<object>();
  let running = false;
  const pump = async () => {
    if (running) return;
    running = true;
    try {
      while (taken.size < slots && waiting.size > 0) {
        const [tile, task] = waiting.entries().next().value as [object, () => Promise<void>];
        waiting.delete(tile);
        taken.add(tile);
        try {
          await task();
        } catch {
          taken.delete(tile);
        }
      }
    } finally {
      running = false;
    }
  };
  return {
    request(tile, task) {
      waiting.delete(tile);
      waiting.set(tile, task);
      void pump();
    },
    drop(tile) {
      waiting.delete(tile);
    },
    giveBack(tile) {
      if (taken.delete(tile)) void pump();
    },
    occupied: () => taken.size,
  };
}

export const cloudPreviewQueue = createCloudPreviewQueue();

// The text a tile shows for a failed open.
export function outputErrorText(e: unknown): string {
  const err = toApiError(e);
  if (err.status === 401) return "Your session expired. Sign in again.";
  if (err.status === 403) return "You do not have access to this output.";
  if (err.status === 404) return "This output has expired or is no longer available.";
  return err.message;
}

export const outputMessages = {
  signIn: "Sign in to open a cloud output.",
  choose: "Choose a job or output from your Cloud gallery.",
  earlier: "This output belongs to an earlier selection or session.",
  notSaved: "The cloud output could not be saved locally.",
} as const;

export interface OpenedOutput {
  path: string;
  job: CloudJob;
}

let currentOpen: { job: string; handle: AbortController } | undefined;

// Saves the output into the renders folder and answers its path; a newer
// open aborts this one.
export async function saveCloudOutput(job: CloudJob, fileId: string, media: CloudMediaSession = cloudMedia): Promise<string> {
  const s = currentSession();
  if (s.status !== "signed-in" || !s.userId) throw new ApiError("http", outputMessages.signIn, 401);
  if (job.user_id !== s.userId || !(job.render_files ?? []).includes(fileId)) throw new ApiError("boundary", outputMessages.choose);
  currentOpen?.handle.abort();
  const mine = { job: job.id, handle: new AbortController() };
  currentOpen = mine;
  try {
    const lease = await media.open(fileId, "download", mine.handle.signal);
    if (mine.handle.signal.aborted || currentSession().generation !== s.generation) {
      lease.release();
      throw new ApiError("stale", outputMessages.earlier);
    }
    const path = lease.source.path;
    const ok = lease.saved && lease.source.kind === "local" && !!path;
    lease.release();
    if (!ok) throw new ApiError("boundary", outputMessages.notSaved);
    return path;
  } catch (e) {
    const err = toApiError(e);
    if (mine.handle.signal.aborted || currentSession().generation !== s.generation) {
      throw err.kind === "stale" ? err : new ApiError("stale", outputMessages.earlier);
    }
    throw err;
  } finally {
    if (currentOpen === mine) currentOpen = undefined;
  }
}

// Aborts a running open of that job's output.
export function abortCloudOutput(jobId: string): void {
  if (currentOpen?.job === jobId) {
    currentOpen.handle.abort();
    currentOpen = undefined;
  }
}

// The first source's mode when an output becomes the Generate screen's
// reference.
export function referenceMode(pipeline: string | undefined): "Guide" | "Classic" {
  const p = pipeline ?? "";
  return p.startsWith("DIFFUSERS") && !p.includes("Z-IMAGE") ? "Guide" : "Classic";
}

// The record "Load generation settings" applies: the one embedded in a PNG,
// else the job's own.
export async function outputSettings(
  path: string,
  job: CloudJob,
  readPng: (path: string) => Promise<RenderRecord>,
): Promise<RenderRecord> {
  if (!/\.png$/i.test(path)) return job.render ?? {};
  try {
    return await readPng(path);
  } catch (e) {
    const text = toApiError(e).message;
    if (text === "no metadata") return job.render ?? {};
    throw e;
  }
}

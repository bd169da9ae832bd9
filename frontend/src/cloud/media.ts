// Output files of network renders, fetched to local disk before the page
// shows them. The native side writes the file and answers its path; the page
// never holds the bytes. Each open is a lease that ties the copy's transfer
// to the account session it was opened in.
import { ApiError, toApiError } from "../foundation/apiError";
import { currentSession, gatewayInvoke, subscribeSession, trackAbort, type SessionState } from "../state/gateway";

export interface MediaSource {
  kind: "local";
  path: string;
  mime?: string;
  // Present on a source that belongs to a lease (and so to a session).
  release?: () => void;
}

export interface MediaLease {
  source: MediaSource;
  fileId: string;
  filename: string;
  saved: boolean;
  release: () => void;
}

export function mediaKind(source: { path: string; mime?: string }): "video" | "image" {
  const mime = source.mime ?? "";
  if (mime.startsWith("video/")) return "video";
  if (mime.startsWith("image/")) return "image";
  return /\.(mp4|mov|webm|m4v|ogv)$/i.test(source.path) ? "video" : "image";
}

// A path of this machine: not empty, not a network path, no scheme (a drive
// letter with its colon and slash is a path).
export function checkNativePath(path: string): void {
  const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:/.test(path) && !/^[A-Za-z]:[\\/]/.test(path);
  if (path === "" || path.startsWith("//") || scheme) throw new ApiError("boundary", "Expected a native file path.");
}

export type MediaPurpose = "preview" | "download";

export interface StreamAnswer {
  path: string;
  filename: string;
  mime: string;
  saved: boolean;
  release: () => void;
}

export const mediaMessages = {
  signIn: "Sign in to view cloud media",
  earlier: "Media belongs to an earlier session",
  tooMany: "Close another preview before opening more media",
  wait: "Wait for the current media request",
  canceled: "Media request canceled",
  ended: "Media session ended",
} as const;

function requestId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

// The desktop transport of a stream: the native command copies the file and
// registers the transfer under a request id, which a release cancels.
export async function streamOutput(id: string, purpose: MediaPurpose, signal?: AbortSignal): Promise<StreamAnswer> {
  const handle = new AbortController();
  const untrack = trackAbort(handle);
  const rid = requestId();
  const generation = currentSession().generation;
  let released = false;
  const release = () => {
    if (released) return;
    released = true;
    handle.abort();
    untrack();
    signal?.removeEventListener("abort", release);
    handle.signal.removeEventListener("abort", release);
    gatewayInvoke("network_render_stream_release", { requestId: rid }).catch(() => undefined);
  };
  handle.signal.addEventListener("abort", release);
  if (signal?.aborted) {
    release();
    throw new ApiError("stale", mediaMessages.ended);
  }
  signal?.addEventListener("abort", release);
  let answer: Omit<StreamAnswer, "release">;
  try {
    answer = await gatewayInvoke<Omit<StreamAnswer, "release">>("network_render_stream", { id, purpose, requestId: rid });
  } catch (e) {
    release();
    throw e;
  }
  if (currentSession().generation !== generation) {
    release();
    throw new ApiError("stale", "API context changed while the request was pending");
  }
  if (handle.signal.aborted) {
    release();
    throw new ApiError("stale", mediaMessages.ended);
  }
  return { ...answer, release };
}

export interface CloudMediaSession {
  open: (fileId: string, purpose?: MediaPurpose, signal?: AbortSignal) => Promise<MediaLease>;
  // Leases handed out and not released, and opens in flight.
  counts: () => { leases: number; opening: number };
}

const maxOpen = 8;
const maxInFlight = 2;

export function createCloudMediaSession(
  stream: (id: string, purpose: MediaPurpose, signal: AbortSignal) => Promise<StreamAnswer> = streamOutput,
  session: { current: () => SessionState; subscribe: (fn: (s: SessionState) => void) => () => void } = {
    current: currentSession,
    subscribe: subscribeSession,
  },
): CloudMediaSession {
  const leases = new Set<MediaLease>();
  const opening = new Set<AbortController>();
  let last: SessionState | undefined;
  session.subscribe((s) => {
    const changed = !last || s.generation !== last.generation || s.userId !== last.userId || s.environment !== last.environment;
    last = s;
    if (!changed && s.status === "signed-in") return;
    for (const h of [...opening]) h.abort();
    for (const l of [...leases]) l.release();
  });
  const open = async (fileId: string, purpose: MediaPurpose = "preview", signal?: AbortSignal): Promise<MediaLease> => {
    const start = session.current();
    if (start.status !== "signed-in" || !start.userId) throw new ApiError("http", mediaMessages.signIn, 401);
    const generation = start.generation;
    const fresh = () => {
      const s = session.current();
      if (s.generation !== generation || s.status !== "signed-in" || !s.userId) throw new ApiError("stale", mediaMessages.earlier);
    };
    if (leases.size + opening.size >= maxOpen) throw new ApiError("boundary", mediaMessages.tooMany);
    if (opening.size >= maxInFlight) throw new ApiError("boundary", mediaMessages.wait);
    const handle = new AbortController();
    opening.add(handle);
    const onAbort = () => handle.abort();
    if (signal?.aborted) handle.abort();
    else signal?.addEventListener("abort", onAbort);
    let answer: StreamAnswer | undefined;
    try {
      answer = await stream(fileId, purpose, handle.signal);
      fresh();
      if (handle.signal.aborted) throw new ApiError("stale", mediaMessages.canceled);
      const got = answer;
      let done = false;
      const lease: MediaLease = {
        fileId,
        filename: got.filename,
        saved: got.saved === true,
        source: { kind: "local", path: got.path, mime: got.mime },
        release: () => {
          if (done) return;
          done = true;
          handle.abort();
          signal?.removeEventListener("abort", onAbort);
          got.release();
          leases.delete(lease);
        },
      };
      lease.source.release = lease.release;
      leases.add(lease);
      return lease;
    } catch (e) {
      handle.abort();
      signal?.removeEventListener("abort", onAbort);
      answer?.release();
      fresh();
      throw toApiError(e);
    } finally {
      opening.delete(handle);
    }
  };
  return { open, counts: () => ({ leases: leases.size, opening: opening.size }) };
}

let shared: CloudMediaSession | undefined;

// The page's one media session, made on first use.
export const cloudMedia: CloudMediaSession = {
  open: (fileId, purpose, signal) => (shared ??= createCloudMediaSession()).open(fileId, purpose, signal),
  counts: () => (shared ??= createCloudMediaSession()).counts(),
};

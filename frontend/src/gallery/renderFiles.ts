// The files of the gallery's current folder, newest first. Shared by the
// gallery and the Generate screen's arrow keys.
import { createSignal } from "solid-js";
import { NativeClient } from "../native/client";

export interface RenderFileStore {
  renderFiles: () => string[];
  handleGetRenderFiles: (folder: string, onFailure?: (e: unknown) => void) => Promise<void>;
  dispose: () => void;
}

export function createRenderFileStore(
  list: (folder: string) => Promise<string[]> = (folder) => (folder === "/" ? NativeClient.Files.listRenderDir() : NativeClient.Files.listDir(folder)),
): RenderFileStore {
  const [renderFiles, setRenderFiles] = createSignal<string[]>([]);
  let disposed = false;
  let reads = 0;
  let lastFolder: string | undefined;
  let runningFolder: string | undefined;
  const handleGetRenderFiles = async (folder: string, onFailure?: (e: unknown) => void) => {
    if (disposed || runningFolder === folder) return;
    const mine = ++reads;
    if (folder !== lastFolder) {
      setRenderFiles([]);
      lastFolder = folder;
    }
    runningFolder = folder;
    try {
      const answer = await list(folder);
      if (mine !== reads || disposed) return;
      const shown = renderFiles();
      const same = answer.length === shown.length && answer.every((p, i) => p === shown[i]);
      if (!same) setRenderFiles(answer);
    } catch (e) {
      // The list keeps what it had.
      onFailure?.(e);
    } finally {
      if (mine === reads) runningFolder = undefined;
    }
  };
  return { renderFiles, handleGetRenderFiles, dispose: () => void (disposed = true) };
}

export const renderFileStore = createRenderFileStore();

// Which render files hold an image a cancel cut short, so that the gallery
// can tell them from finished renders. A file says so in its own record
// (status CANCELED, written when the run stopped); until the tile has read
// it, the queue's cancelled records name their files at once.
export interface CancelledRenders {
  isCancelled: (path: string) => boolean;
  // Reads the file's record unless it is known (a failed read is tried
  // again at the next call). A file that joins or leaves the queue's
  // cancelled records is read again: its record changes as the run ends.
  readFile: (path: string) => void;
  // The files of the queue's cancelled records, from a listing of the queue.
  takeQueue: (records: readonly { status?: string | null; filename?: string | null }[]) => void;
}

const cancelledStatus = (status: unknown) => status === "CANCEL" || status === "CANCELED";

export function createCancelledRenders(
  readRecord: (path: string) => Promise<{ status?: string | null }> = (path) => NativeClient.Files.pngLoadMetadata(path),
): CancelledRenders {
  const [fromFiles, setFromFiles] = createSignal<ReadonlyMap<string, boolean>>(new Map());
  const [fromQueue, setFromQueue] = createSignal<ReadonlySet<string>>(new Set());
  const reading = new Set<string>();
  return {
    isCancelled: (path) => fromFiles().get(path) === true || fromQueue().has(path),
    // Tracked: a caller's effect runs again when the path's entry goes.
    readFile: (path) => {
      if (reading.has(path) || fromFiles().has(path) || !/\.png$/i.test(path)) return;
      reading.add(path);
      readRecord(path).then(
        (record) => setFromFiles((m) => new Map(m).set(path, cancelledStatus(record?.status))),
        () => undefined,
      ).finally(() => reading.delete(path));
    },
    takeQueue: (records) => {
      const files = new Set(records.filter((r) => cancelledStatus(r.status) && r.filename).map((r) => r.filename as string));
      const shown = fromQueue();
      const changed = [...files].filter((f) => !shown.has(f)).concat([...shown].filter((f) => !files.has(f)));
      if (changed.length === 0) return;
      setFromQueue(files);
      setFromFiles((m) => {
        const kept = new Map(m);
        for (const f of changed) kept.delete(f);
        return kept;
      });
    },
  };
}

export const cancelledRenders = createCancelledRenders();

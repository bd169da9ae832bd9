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

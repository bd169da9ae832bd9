// The page reaches the native side through one small transport: inside the
// desktop window the shell injects its bridge; a page served over HTTP (the
// test host, a developer's browser) posts each command to the server it came
// from. Everything above this file is the same either way.

export interface Transport {
  // Calls a native command; resolves with its JSON answer, rejects with its
  // error value (a text, or an error record object).
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  // A URL the page can load for a local file path.
  fileUrl(path: string): string;
  // Files dragged onto the window from the desktop, with their paths;
  // resolves to the function that stops listening. Absent where the page
  // cannot receive native file drops (a page served over HTTP).
  onDragDrop?(handler: (event: DragDropEvent) => void): Promise<() => void>;
}

// Positions are in physical pixels, as the window reports them.
export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: { x: number; y: number };
}

// What the desktop shell injects as `window.__QIRO_BRIDGE__`.
export interface ShellBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  convertFileSrc(path: string): string;
  // Subscribes to a shell event; resolves to the unsubscribe function.
  listen?(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export const dragDropEvent = "qiro://drag-drop";

declare global {
  interface Window {
    __QIRO_BRIDGE__?: ShellBridge;
  }
}

export function shellTransport(bridge: ShellBridge): Transport {
  return {
    invoke: (name, args) => bridge.invoke(name, args),
    fileUrl: (path) => bridge.convertFileSrc(path),
    onDragDrop: bridge.listen
      ? (handler) => bridge.listen!(dragDropEvent, (payload) => handler(payload as DragDropEvent))
      : undefined,
  };
}

// POST /invoke/<name> with the arguments as the JSON body. A 200 answer is the
// command's result; any other status carries the command's error value as JSON.
export function httpTransport(base: string, fetchImpl: typeof fetch = fetch): Transport {
  const root = base.replace(/\/$/, "");
  return {
    async invoke(name, args) {
      let response: Response;
      try {
        response = await fetchImpl(`${root}/invoke/${encodeURIComponent(name)}`, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify(args),
        });
      } catch (e) {
        throw `Could not reach the QIRO host: ${e instanceof Error ? e.message : String(e)}`;
      }
      const text = await response.text();
      let value: unknown = null;
      if (text.length > 0) {
        try {
          value = JSON.parse(text);
        } catch {
          value = text;
        }
      }
      if (!response.ok) throw value;
      return value;
    },
    fileUrl: (path) => `${root}/file?path=${encodeURIComponent(path)}`,
  };
}

let current: Transport | undefined;

export function setTransport(transport: Transport): void {
  current = transport;
}

export function transport(): Transport {
  if (!current) {
    current = typeof window !== "undefined" && window.__QIRO_BRIDGE__
      ? shellTransport(window.__QIRO_BRIDGE__)
      : httpTransport(typeof location !== "undefined" ? location.origin : "");
  }
  return current;
}

// Calls a native command. Members whose value is undefined are left out, so an
// optional argument is omitted by passing nothing.
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const clean: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) clean[key] = value;
  }
  return transport().invoke(name, clean) as Promise<T>;
}

export function localFileUrl(path: string): string {
  return transport().fileUrl(path);
}

export function restartApp(): Promise<unknown> {
  return invokeCommand("plugin:process|restart");
}

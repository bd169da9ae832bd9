// The page reaches the native side through one small transport: inside the
// desktop window the shell injects its bridge; a page served over HTTP (the
// test host, a developer's browser) posts each command to the server it came
// from. Everything above this file is the same either way.

export interface Transport {
  // Calls a native command; resolves with its JSON answer, rejects with its
  // error value (a text, or an error record object). With `onPiece`, the
  // pieces the command streams reach it, in order, before the answer.
  invoke(name: string, args: Record<string, unknown>, onPiece?: (piece: unknown) => void): Promise<unknown>;
  // A URL the page can load for a local file path.
  fileUrl(path: string): string;
  // Files dragged onto the window from the desktop, with their paths;
  // resolves to the function that stops listening. Absent where the page
  // cannot receive native file drops (a page served over HTTP).
  onDragDrop?(handler: (event: DragDropEvent) => void): Promise<() => void>;
  // Subscribes to a shell event; resolves to the function that stops
  // listening. Absent where the page has no shell.
  listen?(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

// Positions are in physical pixels, as the window reports them.
export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: { x: number; y: number };
}

// What the desktop shell injects as `window.__QIRO_BRIDGE__`.
export interface ShellBridge {
  invoke(name: string, args: Record<string, unknown>, onPiece?: (piece: unknown) => void): Promise<unknown>;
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
    invoke: (name, args, onPiece) => bridge.invoke(name, args, onPiece),
    fileUrl: (path) => bridge.convertFileSrc(path),
    onDragDrop: bridge.listen
      ? (handler) => bridge.listen!(dragDropEvent, (payload) => handler(payload as DragDropEvent))
      : undefined,
    listen: bridge.listen ? (event, handler) => bridge.listen!(event, handler) : undefined,
  };
}

// POST /invoke/<name> with the arguments as the JSON body. A 200 answer is the
// command's result; any other status carries the command's error value as JSON.
// A call that streams is answered as newline-delimited JSON instead: one line
// {"piece": value} per piece, then {"ok": result} or {"error": value}.
export function httpTransport(base: string, fetchImpl: typeof fetch = fetch): Transport {
  const root = base.replace(/\/$/, "");
  return {
    async invoke(name, args, onPiece) {
      let response: Response;
      try {
        response = await fetchImpl(`${root}/invoke/${encodeURIComponent(name)}`, {
          method: "POST",
          headers: { "content-type": "application/json", ...(onPiece ? { accept: ndjson } : {}) },
          body: JSON.stringify(args),
        });
      } catch (e) {
        throw `Could not reach the QIRO host: ${e instanceof Error ? e.message : String(e)}`;
      }
      if (onPiece && response.ok && (response.headers.get("content-type") ?? "").startsWith(ndjson)) {
        return readStreamedAnswer(response, onPiece);
      }
      const value = parseAnswer(await response.text());
      if (!response.ok) throw value;
      return value;
    },
    fileUrl: (path) => `${root}/file?path=${encodeURIComponent(path)}`,
  };
}

const ndjson = "application/x-ndjson";

function parseAnswer(text: string): unknown {
  if (text.length === 0) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Each line is handed on as soon as it has arrived whole, so a streamed
// answer grows on the page while the command runs.
async function readStreamedAnswer(response: Response, onPiece: (piece: unknown) => void): Promise<unknown> {
  let settled: { value: unknown; ok: boolean } | undefined;
  const take = (line: string) => {
    if (settled || line.length === 0) return;
    const entry = JSON.parse(line) as { piece?: unknown; ok?: unknown; error?: unknown };
    if ("piece" in entry) onPiece(entry.piece);
    else if ("ok" in entry) settled = { value: entry.ok, ok: true };
    else if ("error" in entry) settled = { value: entry.error, ok: false };
  };
  const body = response.body;
  if (!body) {
    for (const line of (await response.text()).split("\n")) take(line);
  } else {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buffered = "";
    for (;;) {
      const { done, value } = await reader.read();
      buffered += decoder.decode(value, { stream: !done });
      const lines = buffered.split("\n");
      buffered = lines.pop() ?? "";
      for (const line of lines) take(line);
      if (done) break;
    }
    take(buffered);
  }
  if (!settled) throw "The QIRO host ended the answer early";
  if (!settled.ok) throw settled.value;
  return settled.value;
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

// A per-call channel for a command's streamed answer: pass it as an argument
// value and set `onmessage`; the pieces the command sends reach it one at a
// time, in the order sent, and all before the call's promise settles.
//
//   const reader = new CommandChannel<ChatPiece>();
//   reader.onmessage = (piece) => append(piece.msg);
//   await invokeCommand("chat", { args: request, reader });
//
// A channel serves one call; a call carries at most one channel.
export class CommandChannel<T = unknown> {
  onmessage: (message: T) => void = () => {};

  // What the command sees in place of the channel among its arguments.
  toJSON(): { channel: true } {
    return { channel: true };
  }
}

// Calls a native command. Members whose value is undefined are left out, so an
// optional argument is omitted by passing nothing.
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const clean: Record<string, unknown> = {};
  let channel: CommandChannel | undefined;
  for (const [key, value] of Object.entries(args)) {
    if (value === undefined) continue;
    if (value instanceof CommandChannel) {
      if (channel) return Promise.reject(`Command ${name} was given more than one channel`);
      channel = value;
    }
    clean[key] = value;
  }
  const onPiece = channel ? (piece: unknown) => channel!.onmessage(piece) : undefined;
  return transport().invoke(name, clean, onPiece) as Promise<T>;
}

export function localFileUrl(path: string): string {
  return transport().fileUrl(path);
}

export function restartApp(): Promise<unknown> {
  return invokeCommand("plugin:process|restart");
}

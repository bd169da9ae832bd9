// The Generate screen's keyboard rules, apart from the page.

export type KeyAction =
  | { kind: "none" }
  | { kind: "suppress" }
  | { kind: "submit" }
  | { kind: "toggle-fullscreen" }
  | { kind: "load"; path: string };

export interface KeyContext {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  inTextField: boolean;
  filename: string;
  fullScreenImage: string;
  renderFiles: readonly string[];
}

export function isTextTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || el.isContentEditable === true;
}

export function generateKeyAction(c: KeyContext): KeyAction {
  if (c.inTextField) return { kind: "none" };
  if (c.ctrlKey && (c.key === "s" || c.key === "S")) return { kind: "suppress" };
  if (c.altKey && c.key === "Enter") return { kind: "submit" };
  if (c.key === " ") return c.filename ? { kind: "toggle-fullscreen" } : { kind: "none" };
  const files = c.renderFiles;
  if (files.length === 0) return { kind: "none" };
  const step = c.key === "ArrowDown" ? 1 : c.key === "ArrowUp" ? -1 : 0;
  if (step !== 0) {
    const at = c.filename ? files.indexOf(c.filename) : -1;
    if (at >= 0) return { kind: "load", path: files[(at + step + files.length) % files.length] };
    return { kind: "load", path: c.fullScreenImage || files[0] };
  }
  if (c.key === "Home") return { kind: "load", path: files[0] };
  if (c.key === "End") return { kind: "load", path: files[files.length - 1] };
  return { kind: "none" };
}

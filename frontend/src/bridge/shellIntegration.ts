// The page's own title bar (index.html) and what else the window tells the
// page: the window buttons, the file menu, the operating system's name and
// the program's deep links. Every failure is handed to `error` as text so
// the layout can show it in its banner.
import { errorText } from "../foundation/apiError";
import { openLayer } from "../foundation/dismiss";
import { attachDeepLinks } from "./deepLinks";
import { invokeCommand } from "./transport";

export interface ShellIntegration {
  platform: (name: string) => void;
  urls: (urls: string[]) => void;
  error: (text: string) => void;
}

const windowButtons = [
  ["titlebar-minimize", "plugin:window|minimize"],
  ["titlebar-maximize", "plugin:window|toggle_maximize"],
  ["titlebar-close", "plugin:window|close"],
] as const;

// Attaches the title bar's behaviour to `doc`; returns the function that
// takes it all away again. After that nothing more reaches the callbacks,
// including answers still on their way.
export function attachShellIntegration(callbacks: ShellIntegration, doc: Document = document): () => void {
  let detached = false;
  const error = (e: unknown) => {
    if (!detached) callbacks.error(errorText(e));
  };
  const undo: (() => void)[] = [];
  const on = (target: EventTarget | null, type: string, handler: (e: Event) => void) => {
    if (!target) return;
    target.addEventListener(type, handler);
    undo.push(() => target.removeEventListener(type, handler));
  };

  for (const [id, command] of windowButtons) {
    on(doc.getElementById(id), "click", () => void invokeCommand(command).catch(error));
  }

  const file = doc.getElementById("titlebar-file");
  const dropdown = doc.getElementById("dropdown-file");
  const trigger = file?.querySelector<HTMLElement>(".titlebar-text-button") ?? null;
  let releaseMenu: (() => void) | undefined;
  const closeMenu = () => {
    file?.classList.remove("active");
    dropdown?.classList.remove("show");
    trigger?.setAttribute("aria-expanded", "false");
    releaseMenu?.();
    releaseMenu = undefined;
  };
  on(file, "click", (e) => {
    // The drop-down's own entries sit inside the menu group.
    if (dropdown && e.target instanceof Node && dropdown.contains(e.target)) return;
    file?.classList.add("active");
    dropdown?.classList.add("show");
    trigger?.setAttribute("aria-expanded", "true");
    releaseMenu ??= openLayer({
      close: closeMenu,
      element: () => file,
      opener: () => trigger,
      focus: () => dropdown?.querySelector<HTMLElement>("[role=menuitem]"),
    });
  });
  on(doc.getElementById("dropdown-file-open"), "click", closeMenu);
  on(doc.defaultView ?? null, "click", (e) => {
    if (!file || !(e.target instanceof Node) || !file.contains(e.target)) closeMenu();
  });

  invokeCommand<string>("plugin:os|platform").then((name) => {
    if (detached) return;
    callbacks.platform(name);
    if (name === "macos") doc.body.classList.add("macos");
  }, error);

  const stopLinks = attachDeepLinks((urls) => {
    if (!detached) callbacks.urls(urls);
  }, error);

  return () => {
    if (detached) return;
    detached = true;
    for (const u of undo.reverse()) u();
    closeMenu();
    doc.body.classList.remove("macos");
    stopLinks();
  };
}

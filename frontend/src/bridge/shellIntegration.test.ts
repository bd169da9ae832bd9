// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { attachShellIntegration } from "./shellIntegration";
import { httpTransport, setTransport, shellTransport } from "./transport";
import page from "../../index.html?raw";

// The page's own title bar, as index.html carries it.
const titleBar = page.slice(page.indexOf("<body>") + "<body>".length, page.indexOf("<noscript>"));

const tick = () => new Promise((r) => setTimeout(r, 0));

interface Shell {
  answers: Record<string, () => Promise<unknown>>;
  listen?: () => Promise<() => void>;
}

function useShell(shell: Shell) {
  const calls: string[] = [];
  setTransport(
    shellTransport({
      invoke: (name) => {
        calls.push(name);
        return (shell.answers[name] ?? (async () => null))();
      },
      convertFileSrc: (p) => p,
      listen: shell.listen ?? (async () => () => {}),
    }),
  );
  return calls;
}

function attach() {
  const seen = { platform: [] as string[], urls: [] as string[][], errors: [] as string[] };
  const detach = attachShellIntegration({
    platform: (p) => seen.platform.push(p),
    urls: (u) => seen.urls.push(u),
    error: (e) => seen.errors.push(e),
  });
  return { seen, detach };
}

const click = (id: string) => document.getElementById(id)!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
const menuOpen = () => [document.getElementById("titlebar-file")!.classList.contains("active"), document.getElementById("dropdown-file")!.classList.contains("show")];

describe("title bar", () => {
  beforeEach(() => {
    document.body.innerHTML = titleBar;
    document.body.className = "";
  });
  afterEach(() => setTransport(httpTransport("http://127.0.0.1:1")));

  it("sends each window button's command and hands a refusal to the error callback", async () => {
    const calls = useShell({
      answers: {
        "plugin:os|platform": async () => "linux",
        "plugin:window|minimize": () => Promise.reject("Command plugin:window|minimize not allowed by ACL"),
        "plugin:window|close": () => Promise.reject({ kind: "io", status: null, message: "the window is gone" }),
      },
    });
    const { seen, detach } = attach();
    for (const id of ["titlebar-minimize", "titlebar-maximize", "titlebar-close"]) click(id);
    await tick();
    expect(calls.filter((c) => c.startsWith("plugin:window"))).toEqual(["plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close"]);
    expect(seen.errors).toEqual(["Command plugin:window|minimize not allowed by ACL", "the window is gone"]);
    expect(seen.platform).toEqual(["linux"]);
    expect(document.body.classList.contains("macos")).toBe(false);

    detach();
    click("titlebar-minimize");
    await tick();
    expect(calls.filter((c) => c === "plugin:window|minimize")).toHaveLength(1);
  });

  it("opens the file menu from its trigger and closes it on Open or a click elsewhere", () => {
    useShell({ answers: {} });
    const { detach } = attach();
    const trigger = document.querySelector<HTMLElement>("#titlebar-file .titlebar-text-button")!;
    expect(menuOpen()).toEqual([false, false]);
    trigger.click();
    trigger.click();
    expect(menuOpen()).toEqual([true, true]);
    click("dropdown-file-open");
    expect(menuOpen()).toEqual([false, false]);
    trigger.click();
    document.querySelector<HTMLElement>(".titlebar")!.click();
    expect(menuOpen()).toEqual([false, false]);
    trigger.click();
    detach();
    expect(menuOpen()).toEqual([false, false]);
    trigger.click();
    expect(menuOpen()).toEqual([false, false]);
  });

  it("marks the page on macOS until detached", async () => {
    useShell({ answers: { "plugin:os|platform": async () => "macos" } });
    const { seen, detach } = attach();
    await tick();
    expect(seen.platform).toEqual(["macos"]);
    expect(document.body.classList.contains("macos")).toBe(true);
    detach();
    expect(document.body.classList.contains("macos")).toBe(false);
  });

  it("hands failures of the platform and the deep links to the error callback, and nothing after detaching", async () => {
    let refuse!: (reason: unknown) => void;
    useShell({
      answers: {
        "plugin:os|platform": () => Promise.reject("plugin:os|platform is not available in this build"),
        "plugin:deep-link|get_current": () => new Promise((_, reject) => (refuse = reject)),
      },
      listen: () => Promise.reject("Command plugin:event|listen not allowed by ACL"),
    });
    const { seen, detach } = attach();
    await tick();
    expect(seen.errors.sort()).toEqual(["Command plugin:event|listen not allowed by ACL", "plugin:os|platform is not available in this build"]);
    detach();
    refuse("late");
    await tick();
    expect(seen.errors).toHaveLength(2);
  });

  it("passes the start link on", async () => {
    useShell({ answers: { "plugin:deep-link|get_current": async () => ["qiro://model/owner/name"] } });
    const { seen } = attach();
    await tick();
    expect(seen.urls).toEqual([["qiro://model/owner/name"]]);
    expect(seen.errors).toEqual([]);
  });
});

// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { openLayer, openLayerCount } from "./dismiss";

const escape = () => {
  const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e;
};

function button(label: string, parent: HTMLElement = document.body) {
  const b = document.createElement("button");
  b.textContent = label;
  parent.append(b);
  return b;
}

describe("the layers that close on Escape", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("closes the topmost layer only, stops the key there, and gives the focus back to each opener", () => {
    const opener = button("open menu");
    const menu = document.createElement("div");
    const item = button("item", menu);
    document.body.append(menu);
    const closed: string[] = [];
    let releaseMenu = () => {};
    let releaseDialog = () => {};
    opener.focus();
    releaseMenu = openLayer({ close: () => (closed.push("menu"), releaseMenu()), element: () => menu, focus: () => item });
    expect(document.activeElement).toBe(item);
    const dialog = document.createElement("div");
    const field = document.createElement("input");
    dialog.append(field);
    document.body.append(dialog);
    releaseDialog = openLayer({ close: () => (closed.push("dialog"), releaseDialog()), element: () => dialog, focus: () => field });
    let heard = 0;
    const listener = () => heard++;
    window.addEventListener("keydown", listener);

    const first = escape();
    expect(closed).toEqual(["dialog"]);
    expect(first.defaultPrevented).toBe(true);
    expect(heard).toBe(0);
    expect(document.activeElement).toBe(item);

    escape();
    expect(closed).toEqual(["dialog", "menu"]);
    expect(document.activeElement).toBe(opener);
    expect(openLayerCount()).toBe(0);

    // Nothing open: the key goes on to the page.
    const idle = escape();
    expect(idle.defaultPrevented).toBe(false);
    expect(heard).toBe(1);
    window.removeEventListener("keydown", listener);
  });

  it("sends the focus past an opener that went away, and leaves a focus the user moved elsewhere", () => {
    const fx = button("FX");
    const menu = document.createElement("div");
    const entry = button("Resize", menu);
    document.body.append(menu);
    fx.focus();
    const releaseMenu = openLayer({ close: () => releaseMenu(), element: () => menu });
    entry.focus();
    const dialog = document.createElement("div");
    document.body.append(dialog);
    const releaseDialog = openLayer({ close: () => releaseDialog(), element: () => dialog });
    // The menu closes behind the dialog, taking its entry away.
    releaseMenu();
    menu.remove();
    escape();
    expect(document.activeElement).toBe(fx);

    const other = button("elsewhere");
    const release = openLayer({ close: () => release(), element: () => dialog, opener: () => fx });
    other.focus();
    release();
    release();
    expect(document.activeElement).toBe(other);
    expect(openLayerCount()).toBe(0);
  });
});

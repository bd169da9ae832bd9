import { describe, expect, it } from "vitest";
import { generateKeyAction, type KeyContext } from "./keys";
import { togglePreset, presetActive, STYLE_PRESETS } from "./presets";

const files = ["/r/c.png", "/r/b.png", "/r/a.png"];
const ctx = (over: Partial<KeyContext>): KeyContext => ({
  key: "", ctrlKey: false, altKey: false, inTextField: false, filename: "", fullScreenImage: "", renderFiles: files, ...over,
});

describe("Generate keys", () => {
  it.each<[Partial<KeyContext>, unknown]>([
    [{ key: "Enter", altKey: true }, { kind: "submit" }],
    [{ key: "Enter", altKey: true, inTextField: true }, { kind: "none" }],
    [{ key: "Enter" }, { kind: "none" }],
    [{ key: "s", ctrlKey: true }, { kind: "suppress" }],
    [{ key: " " }, { kind: "none" }],
    [{ key: " ", filename: "/r/b.png" }, { kind: "toggle-fullscreen" }],
    [{ key: "ArrowDown" }, { kind: "load", path: "/r/c.png" }],
    [{ key: "ArrowDown", filename: "/r/a.png" }, { kind: "load", path: "/r/c.png" }],
    [{ key: "ArrowUp", filename: "/r/c.png" }, { kind: "load", path: "/r/a.png" }],
    [{ key: "ArrowDown", filename: "/r/c.png" }, { kind: "load", path: "/r/b.png" }],
    [{ key: "ArrowDown", filename: "/elsewhere.png", fullScreenImage: "/r/b.png" }, { kind: "load", path: "/r/b.png" }],
    [{ key: "Home", filename: "/r/b.png" }, { kind: "load", path: "/r/c.png" }],
    [{ key: "End" }, { kind: "load", path: "/r/a.png" }],
    [{ key: "ArrowDown", renderFiles: [] }, { kind: "none" }],
    [{ key: "ArrowDown", shiftKey: true } as Partial<KeyContext>, { kind: "load", path: "/r/c.png" }],
  ])("%j", (over, expected) => expect(generateKeyAction(ctx(over))).toEqual(expected));
});

describe("prompt presets", () => {
  const ehq = STYLE_PRESETS[1];
  it("toggles on and off, and is recognised when typed by hand", () => {
    const on = togglePreset("a cat", ehq);
    expect(on).toBe("magnificent, a cat, award-winning, professional, highly detailed");
    expect(togglePreset(on, ehq)).toBe("a cat");
    expect(presetActive("a dog, coherent, detailed, high quality", STYLE_PRESETS[0])).toBe(true);
  });
});

import { describe, expect, it } from "vitest";
import { ApiError, assertSafeNumbers, toApiError } from "./apiError";
import { baseName, editDistance, formatNumber, fuzzyIncludes, hubFolderToRepo, px, randomSeed, shortenMiddle } from "./helpers";
import { readRenderStatus } from "./status";
import { buttonClass, buttonStyle } from "./buttonLook";

describe("toApiError", () => {
  it.each([
    ['{"kind":"http","status":401,"message":"x"}', "http", 401, "x"],
    ['{"kind":"teapot","status":1,"message":"x"}', "boundary", null, "API request failed"],
    ['{"kind":"io","status":1.5,"message":"m"}', "boundary", null, "API request failed"],
    ['{"kind":"io","status":null,"message":"m"}', "io", null, "m"],
    ["not json at all", "boundary", null, "not json at all"],
    ["404", "boundary", null, "API request failed"],
    ["true", "boundary", null, "API request failed"],
    ['"inner text"', "boundary", null, "inner text"],
    ['{"kind":"http","message":"no status"}', "boundary", null, "API request failed"],
  ])("reads %s", (input, kind, status, message) => {
    const e = toApiError(input);
    expect(e).toBeInstanceOf(ApiError);
    expect([e.kind, e.status, e.message]).toEqual([kind, status, message]);
    expect(e.name).toBe("ApiError");
  });

  it("keeps an ApiError, uses an error's message and the given fallback kind", () => {
    const original = new ApiError("stale", "old");
    expect(toApiError(original)).toBe(original);
    expect(toApiError(new Error("boom"), "network")).toMatchObject({ kind: "network", message: "boom", status: null });
    expect(toApiError(42, "json")).toMatchObject({ kind: "json", message: "API request failed" });
    expect(toApiError({ kind: "http", status: 500, message: "down" })).toMatchObject({ kind: "http", status: 500 });
    expect(JSON.stringify(new ApiError("http", "m", 404))).toBe('{"kind":"http","status":404,"message":"m"}');
  });
});

describe("assertSafeNumbers", () => {
  it.each([[9007199254740991], [-9007199254740991], [0.5], [{ a: [1, { b: "x" }] }], [null], ["9007199254740993"]])("accepts %j", (v) => {
    expect(() => assertSafeNumbers(v)).not.toThrow();
  });
  it.each([[9007199254740992], [Infinity], [NaN], [10n], [[1, [2, Infinity]]], [{ deep: { n: -9007199254740992 } }]])("refuses %s", (v) => {
    expect(() => assertSafeNumbers(v)).toThrow("API numbers must be finite and integers must be JavaScript-safe");
  });
});

describe("render status reading", () => {
  it.each([
    ["RENDERED", "FINISHED"],
    ["FINISHED", "FINISHED"],
    ["PAUSED", "PAUSED"],
    ["queued", "DRAFT"],
    [undefined, "DRAFT"],
    ["DONE", "DRAFT"],
  ])("%s reads as %s", (input, expected) => expect(readRenderStatus(input)).toBe(expected));
});

describe("text helpers", () => {
  it.each([
    ["abcdefgh", "abcdefgh"],
    ["abcdefghi", "abc...ghi"],
    ["", ""],
  ])("shortenMiddle(%s)", (t, e) => expect(shortenMiddle(t)).toBe(e));

  it.each([
    ["/a/b/c.png", "c.png"],
    ["c.png", "c.png"],
    ["C:\\x\\y.png", "C:\\x\\y.png"],
  ])("baseName(%s)", (t, e) => expect(baseName(t)).toBe(e));

  it.each([
    ["C:\\Users\\u\\.cache\\huggingface\\hub\\models--org--name", "org/name"],
    ["/home/u/.cache/huggingface/hub/models--org--name/", "org/name"],
    ["/hub/models--org--my--name", undefined],
    ["/hub/datasets--org--name", undefined],
    ["", undefined],
  ])("hubFolderToRepo(%s)", (t, e) => expect(hubFolderToRepo(t)).toBe(e));

  it("formats numbers and pixels", () => {
    expect(px(12)).toBe("12px");
    expect(formatNumber(1.23456789, 2)).toBe((1.23).toLocaleString());
    expect(formatNumber(3, 1)).toBe("3");
  });

  it("randomSeed stays within 0 to 99999", () => {
    for (let i = 0; i < 2000; i++) {
      const s = randomSeed();
      expect(Number.isInteger(s) && s >= 0 && s < 100000).toBe(true);
    }
  });
});

// An independent reference: the plain dynamic-programming table.
function reference(a: string, b: string): number {
  const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...Array(b.length).fill(0)]);
  for (let j = 0; j <= b.length; j++) d[0][j] = j;
  for (let i = 1; i <= a.length; i++)
    for (let j = 1; j <= b.length; j++)
      d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
  return d[a.length][b.length];
}

describe("editDistance and fuzzyIncludes", () => {
  it("agrees with the table method on random texts, long ones included", () => {
    let seed = 7;
    const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
    const word = (n: number) => Array.from({ length: n }, () => "abcé😀"[Math.floor(rand() * 5)]).join("");
    for (let i = 0; i < 400; i++) {
      const a = word(Math.floor(rand() * 40));
      const b = word(Math.floor(rand() * 40));
      expect(editDistance(a, b)).toBe(reference(a, b));
    }
    expect(editDistance("", "abc")).toBe(3);
    expect(editDistance("kitten", "sitting")).toBe(3);
  });

  it.each([
    ["flux", "black-forest-labs/FLUX.1-dev", true],
    ["fulx", "FLUX.1-dev", true],
    ["stable", "stabilityai/stable-diffusion", true],
    ["qwen", "Tongyi-MAI/Z-Image", false],
    ["zimage", "Z-Image-Turbo", true],
    ["abcdefgh", "abc", false],
  ])("fuzzyIncludes(%s, %s)", (needle, text, expected) => expect(fuzzyIncludes(needle, text)).toBe(expected));
});

describe("Button", () => {
  it("chooses its class and ignores style when powered", () => {
    expect(buttonClass({})).toBe("button");
    expect(buttonClass({ minimal: true })).toBe("button-minimal");
    expect(buttonClass({ minimal: true, panel: true, class: "x" })).toBe("button-panel x");
    expect(buttonClass({ power: true })).toBe("button button-power");
    expect(buttonStyle({ power: true, style: { color: "red", margin: "1px" } })).toEqual({ color: "black" });
    expect(buttonStyle({ style: { margin: "1px" }, icon: true })).toEqual({ margin: "1px", "padding-top": "0.65em", "padding-bottom": "0.35em" });
  });
});

describe("fuzzyIncludes windows", () => {
  it("matches a window of any length up to the needle plus two", () => {
    const naive = (needle: string, text: string) => {
      const n = needle.toLowerCase();
      const t = text.toLowerCase();
      if (t.includes(n)) return true;
      for (let s = 0; s <= t.length - n.length; s++)
        for (let len = 0; len <= n.length + 2 && s + len <= t.length; len++)
          if (reference(n, t.slice(s, s + len)) <= 2) return true;
      return false;
    };
    let seed = 3;
    const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
    const word = (n: number) => Array.from({ length: n }, () => "abcd"[Math.floor(rand() * 4)]).join("");
    for (let i = 0; i < 300; i++) {
      const needle = word(1 + Math.floor(rand() * 6));
      const text = word(Math.floor(rand() * 14));
      expect(fuzzyIncludes(needle, text), `${needle} in ${text}`).toBe(naive(needle, text));
    }
  });
});

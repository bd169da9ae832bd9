import { describe, expect, it } from "vitest";
import { firstFreeSlot, inside, pagePoint } from "./dropRules";

describe("drop overlay rules", () => {
  it.each([
    ["", "", 1],
    ["/a.png", "", 2],
    ["", "/b.png", 1],
    ["/a.png", "/b.png", null],
  ])("first free slot of (%s, %s) is %s", (a, b, e) => expect(firstFreeSlot(a, b)).toBe(e));

  it("takes left and top edges, not right and bottom ones, in page pixels", () => {
    const r = { left: 10, top: 20, right: 110, bottom: 220 };
    expect([inside(r, 10, 20), inside(r, 109.9, 219.9), inside(r, 110, 50), inside(r, 50, 220)]).toEqual([true, true, false, false]);
    expect(pagePoint({ x: 200, y: 100 }, 2)).toEqual({ x: 100, y: 50 });
    expect(pagePoint({ x: 200, y: 100 }, 0)).toEqual({ x: 200, y: 100 });
  });
});

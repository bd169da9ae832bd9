import { describe, expect, it } from "vitest";
import { bannerBoxes, type Control, chooseBannerPlace } from "./bannerPlace";

// A banner 100 px high between x 240 and 560 of an 800x600 window: the
// bottom place spans y 476..576, the top one y 72..172.
const boxes = bannerBoxes({ left: 240, right: 560, height: 100, top: 72, bottom: 576 });
const control = (left: number, top: number, right: number, bottom: number, focused = false): Control => ({ box: { left, top, right, bottom }, focused });

describe("chooseBannerPlace", () => {
  it("places its two boxes at the bottom and under the navigation bar", () => {
    expect(boxes.bottom).toEqual({ left: 240, right: 560, top: 476, bottom: 576 });
    expect(boxes.top).toEqual({ left: 240, right: 560, top: 72, bottom: 172 });
  });

  it.each([
    ["nothing under either place", [], "bottom"],
    ["controls only beside the banner", [control(20, 500, 200, 530), control(600, 80, 700, 110)], "bottom"],
    ["the sign-in fields and button under the bottom", [control(216, 383, 579, 415), control(216, 453, 579, 484), control(216, 496, 579, 530)], "top"],
    ["as many controls hidden at each place", [control(300, 500, 400, 530), control(300, 100, 400, 130)], "bottom"],
    ["a field under the top's edge against a button under the bottom", [control(330, 168, 608, 198), control(280, 500, 302, 518)], "top"],
    ["the focused field at the bottom against three buttons at the top", [control(300, 480, 500, 510, true), control(250, 80, 300, 110), control(350, 80, 400, 110), control(450, 80, 500, 110)], "top"],
    ["the focused field at the top against three buttons at the bottom", [control(300, 80, 500, 110, true), control(250, 500, 300, 530), control(350, 500, 400, 530), control(450, 500, 500, 530)], "bottom"],
    ["a focused control under both", [control(300, 60, 400, 560, true)], "bottom"],
  ] as [string, Control[], string][])("%s: %s", (_, controls, place) => {
    expect(chooseBannerPlace(boxes, controls)).toBe(place);
  });
});

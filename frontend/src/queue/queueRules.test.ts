import { describe, expect, it } from "vitest";
import { nextProject, projectLabel, projectNameProblem, rendersRootOf } from "../state/projects";
import { cardBackground, changeStatus, formatRenderTime, jobStepText, sameIds, statusSearches, stepText } from "./queueRules";

describe("queue card rules", () => {
  it.each([
    [{ steps: 30, img2img: "/s.png", img2imgstrength: 0.6, img2img_mode: "Classic", pipeline: "SDXL", step: 20 }, "8/ 18 Steps"],
    [{ steps: 30, img2img: "/s.png", img2imgstrength: 0.6, img2img_mode: "Classic", pipeline: "SDXL" }, " 18 Steps"],
    [{ steps: 30, img2img: "/s.png", img2imgstrength: 0.6, img2img_mode: "Classic", pipeline: "DIFFUSERS_QWEN_IMAGE", step: 20 }, "20/ 30 Steps"],
    [{ steps: 9, step: 0 }, " 9 Steps"],
    [{ steps: 9, step: 4 }, "4/ 9 Steps"],
    // No total known (a ComfyUI workflow carries none): the step alone.
    [{ pipeline: "COMFYUI_SDXL", step: 19 }, "Step 19"],
    [{ pipeline: "COMFYUI_SDXL", steps: 0, step: 19 }, "Step 19"],
  ])("step text %j", (r, e) => expect(stepText(r)).toBe(e));

  // A job's worker reports its own step of its own count: no img2img scaling.
  it.each([
    [{ steps: 30, img2img: "a.png", img2imgstrength: 0.6, img2img_mode: "Classic", pipeline: "SDXL" }, " 18 Steps"],
    [{ steps: 30, img2img: "a.png", img2imgstrength: 0.6, img2img_mode: "Classic", pipeline: "SDXL", step: 20 }, "20/ 30 Steps"],
    [{ step: 3 }, "Step 3"],
    [{ steps: 0, step: 3 }, "Step 3"],
    [{ steps: 8, step: 0 }, " 8 Steps"],
  ])("job step text %j", (r, e) => expect(jobStepText(r)).toBe(e));

  it.each([
    ["FINISHED", "PAUSED", null],
    ["ERROR", "QUEUED", null],
    ["CANCELED", "CANCEL", null],
    ["CANCEL", "CANCEL", null],
    ["RENDERING", "CANCEL", "CANCEL"],
    ["QUEUED", "PAUSED", "PAUSED"],
    ["PAUSED", "QUEUED", "QUEUED"],
  ] as const)("%s then %s", (from, to, expected) => {
    const out = changeStatus({ id: "1", status: from, pos: "kept", step: 4, img2imgstrength: 0.5 }, to);
    expect(out?.status ?? null).toBe(expected);
    if (out) expect(out).toMatchObject({ pos: "kept", step: 4 });
  });

  it("compares lists by id and order, not length", () => {
    expect(sameIds([{ id: "1" }, { id: "2" }], [{ id: "1" }, { id: "3" }])).toBe(false);
    expect(sameIds([{ id: "1" }, { id: "2" }], [{ id: "2" }, { id: "1" }])).toBe(false);
    expect(sameIds([{ id: "1", step: 1 }], [{ id: "1", step: 5 }])).toBe(true);
  });

  it("backgrounds, searches and times", () => {
    expect(cardBackground("QUEUED", true)).toBe("rgba(245, 200, 221, 0.11)");
    expect(cardBackground("RENDERING", false)).toBe("rgba(190, 203, 255, 0.21)");
    expect(statusSearches({ active: true, paused: true, rendering: true, finished: false, downloaded: false, error: true })).toEqual(["ACTIVE", "PAUSED", "RENDERING", "LOADING", "QUEUED", "ERROR"]);
    expect(statusSearches({})).toEqual([]);
    expect(formatRenderTime(new Date(2025, 2, 5, 14, 7))).toBe("Mar 05 14:07 2025");
    expect(formatRenderTime("not a time")).toBe("");
  });
});

describe("projects", () => {
  const root = "/home/u/QIRO/renders";
  it.each([
    ["/", "..", undefined, "/"],
    [`${root}/A`, "..", undefined, "/"],
    [`${root}/A/B`, "..", undefined, `${root}/A`],
    [`${root}/A`, "..", root, "/"],
    ["/tmp/x/data/renders/A", "..", "/tmp/x/data/renders", "/"],
    ["/tmp/x/data/renders/A/B", "..", "/tmp/x/data/renders", "/tmp/x/data/renders/A"],
    ["/elsewhere/A", "..", "/tmp/x/data/renders", "/"],
    ["/", `${root}/C`, undefined, `${root}/C`],
  ])("from %s choosing %s", (cur, v, r, e) => expect(nextProject(cur, v, r)).toBe(e));

  it("labels and names", () => {
    expect([projectLabel(".."), projectLabel("/"), projectLabel(`${root}/A`), projectLabel(root)]).toEqual(["..", "/", "A", "/"]);
    expect(rendersRootOf([`${root}/A`])).toBe(root);
    expect(projectNameProblem("Cats")).toBeNull();
    for (const bad of ["", "  ", "..", ".", "a/b", "a\\b", "../x"]) expect(projectNameProblem(bad)).not.toBeNull();
  });
});

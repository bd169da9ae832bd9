import { describe, expect, it } from "vitest";
import { followedQueueRecord, networkCopy, quickSeed, quickSubmitRecord } from "./quickRules";

describe("quick generate rules", () => {
  it("submits a fresh record with the selected file; only the first line break of the prompt goes", () => {
    const r = quickSubmitRecord({ id: "7", created: "2026-01-01T00:00:00Z", status: "DRAFT", pos: "a\nb\nc", img2img: "", seed: 5, repofiles: ["x"] }, "unet/tiny.safetensors");
    expect(r.id).toBeUndefined();
    expect(r.created).toBeUndefined();
    expect(r.img2img).toBeUndefined();
    expect(r).toMatchObject({ status: "QUEUED", pos: "a b\nc", seed: 5, repofiles: ["unet/tiny.safetensors"] });
    expect(quickSubmitRecord({ repofiles: ["kept"] }, undefined).repofiles).toEqual(["kept"]);
  });

  it("the local copy of a network render carries the job's id and NETWORK", () => {
    expect(networkCopy({ pos: "p", status: "QUEUED" }, "job-9")).toEqual({ pos: "p", status: "NETWORK", id: "job-9" });
  });

  it("follows the first queue record with a followed status, only while the record has no id", () => {
    const queue = [{ id: "1", status: "PAUSED" }, { id: "2", status: "PAUSED" }, { id: "3", status: "QUEUED" }, { id: "4", status: "RENDERING" }];
    expect(followedQueueRecord(queue, {})?.id).toBe("3");
    expect(followedQueueRecord(queue, { id: "3" })).toBeUndefined();
    expect(followedQueueRecord([{ id: "1", status: "ACTIVE" }], {})).toBeUndefined();
  });

  it("seeds are whole numbers from 0 to 99999", () => {
    expect(quickSeed(() => 0)).toBe(0);
    expect(quickSeed(() => 0.999999)).toBe(99999);
    expect(quickSeed(() => 0.123456)).toBe(12345);
  });
});

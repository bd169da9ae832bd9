import { describe, expect, it } from "vitest";
import { ApiError, couldNot } from "../foundation/apiError";
import type { Farm, Worker } from "./cloudApi";
import { servingState, type Serving } from "./serving";

const now = 1_000_000_000;
const worker = (id: string, more: Partial<Worker> = {}): Worker => ({ id, kind: "PEER", status: "ACTIVE", updated_at: now - 1000, ...more }) as Worker;
const farm = (worker_ids: string[]): Farm => ({ id: `f-${worker_ids.join("-")}`, worker_ids });

describe("servingState", () => {
  const cases: [string, Worker[], Farm[], [string, Worker | undefined][], Serving][] = [
    ["a running worker of the account", [worker("a", { status: "INACTIVE" }), worker("b")], [], [], "serving"],
    ["no worker at all", [], [], [], "none"],
    ["only inactive, stopped, starting or silent workers", [
      worker("a", { status: "INACTIVE" }),
      worker("b", { cloud_config: { status: "DESTROY" } } as Partial<Worker>),
      worker("c", { kind: "CLOUD", cloud_config: { status: "REQUESTED" } } as Partial<Worker>),
      worker("d", { updated_at: now - 61_000 }),
    ], [farm(["a", "b"])], [], "none"],
    ["another account's running worker in a shared farm", [worker("a", { status: "INACTIVE" })], [farm(["a", "x"])], [["x", worker("x", { status: "WORKING" })]], "serving"],
    ["another account's worker that could not be read", [], [farm(["x"])], [["x", undefined]], "unknown"],
    ["another account's inactive worker", [], [farm(["x"])], [["x", worker("x", { status: "ERROR" })]], "none"],
  ];
  it.each(cases)("%s", (_, own, farms, others, expected) => {
    expect(servingState(own, farms, new Map(others), now)).toBe(expected);
  });
});

describe("couldNot", () => {
  it("names what failed before the failure's message, and stays empty without one", () => {
    expect(couldNot("load your workers", "Not Found")).toBe("Could not load your workers: Not Found");
    expect(couldNot("load your workers", new ApiError("http", "Not Found", 404))).toBe("Could not load your workers: Not Found");
    expect(couldNot("load your workers", "")).toBe("");
  });
});

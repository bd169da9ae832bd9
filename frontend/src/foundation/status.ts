export const renderStatuses = [
  "QUEUED",
  "LOADING",
  "RENDERING",
  "FINISHED",
  "CANCEL",
  "CANCELED",
  "ERROR",
  "NETWORK",
  "DRAFT",
  "PAUSED",
] as const;

export type RenderStatus = (typeof renderStatuses)[number];

export const terminalStatuses: readonly string[] = ["FINISHED", "ERROR", "CANCELED"];

// A status read from outside: "RENDERED" is the old name of FINISHED; anything
// unknown (a missing status, another case) reads as a draft.
export function readRenderStatus(value: unknown): RenderStatus {
  if (value === "RENDERED") return "FINISHED";
  if (typeof value === "string" && (renderStatuses as readonly string[]).includes(value)) {
    return value as RenderStatus;
  }
  return "DRAFT";
}

// The rules of the Model Manager's quick generate control, apart from the
// page: the record it submits and the queue record it follows.
import { buildSubmitRecord, type RenderRecord } from "../state/record";

// Statuses of a queue record the control takes into its record.
const followed = new Set(["DRAFT", "RENDERING", "QUEUED", "FINISHED", "ERROR", "LOADING", "CANCEL", "CANCELED", "NETWORK"]);

// What a submission sends: a fresh record (no id, no time) rendered with
// the selected model file.
export function quickSubmitRecord(g: RenderRecord, modelfile: string | undefined): RenderRecord {
  const r: RenderRecord = { ...buildSubmitRecord(g) };
  delete r.id;
  delete r.created;
  if (!g.img2img) delete r.img2img;
  if (modelfile) r.repofiles = [modelfile];
  return r;
}

// The local copy of a network render: queued under the job's id, which the
// local runner skips.
export function networkCopy(render: RenderRecord, jobId: string): RenderRecord {
  return { ...render, status: "NETWORK", id: jobId };
}

// The first record of the queue with a status the control follows, while
// the control's record has no id yet.
export function followedQueueRecord(queue: readonly RenderRecord[], current: RenderRecord): RenderRecord | undefined {
  if (current.id) return undefined;
  return queue.find((r) => followed.has(r.status ?? ""));
}

// A whole number from 0 to 99999.
export function quickSeed(random: () => number = Math.random): number {
  return Math.trunc(random() * 100000);
}

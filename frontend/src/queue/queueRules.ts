// What a queue card shows and may do, apart from the page.
import type { RenderRecord } from "../state/record";
import { terminalStatuses } from "../foundation/status";

// A render whose total is not known (a ComfyUI workflow carries none)
// shows the step it reached alone, not "19/ 0 Steps".
const stepAlone = (step: number) => `Step ${step}`;

export function stepText(r: RenderRecord): string {
  const classic = !!r.img2img && r.steps !== undefined && r.steps !== null && r.img2img_mode === "Classic" && !(r.pipeline ?? "").startsWith("DIFFUSERS");
  const steps = r.steps ?? 0;
  const strength = r.img2imgstrength ?? 0;
  const total = classic ? Math.round(steps * strength) : steps;
  if (r.step !== undefined && r.step !== null && r.step > 0) {
    if (total <= 0) return stepAlone(r.step);
    const current = classic ? r.step - Math.round(steps * (1 - strength)) : r.step;
    return `${current}/ ${total} Steps`;
  }
  return ` ${total} Steps`;
}

const monthNames = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const two = (n: number) => String(n).padStart(2, "0");

// "MMM dd HH:mm yyyy" in local time.
export function formatRenderTime(time: string | Date): string {
  const d = typeof time === "string" ? new Date(time) : time;
  if (Number.isNaN(d.getTime())) return "";
  return `${monthNames[d.getMonth()]} ${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())} ${d.getFullYear()}`;
}

export function cardBackground(status: string, paused: boolean): string {
  let bg = "rgba(0,0,0,0.9)";
  if (status === "ACTIVE" || status === "QUEUED") bg = "rgba(108, 112, 110, 0.19)";
  if (status === "RENDERING" || status === "LOADING") bg = "rgba(190, 203, 255, 0.21)";
  if (status === "ERROR") bg = "rgba(155,155,25,0.111)";
  if (paused) bg = "rgba(245, 200, 221, 0.11)";
  return bg;
}

export type StatusChange = "PAUSED" | "QUEUED" | "CANCEL";

// A status change is written into the record as just re-read; a finished,
// failed or cancelled render is left alone. Null when nothing is to be written.
export function changeStatus(fresh: RenderRecord, next: StatusChange): RenderRecord | null {
  const status = fresh.status ?? "";
  if (terminalStatuses.includes(status)) return null;
  if (next === "CANCEL" && status === "CANCEL") return null;
  if (status === next) return null;
  return { ...fresh, status: next };
}

// The shown list is replaced whenever the ids or their order differ.
export function sameIds(a: readonly RenderRecord[], b: readonly RenderRecord[]): boolean {
  return a.length === b.length && a.every((r, i) => r.id === b[i].id);
}

export function statusSearches(f: Record<string, boolean>): string[] {
  const out: string[] = [];
  if (f.active) out.push("ACTIVE");
  if (f.paused) out.push("PAUSED");
  if (f.rendering) out.push("RENDERING", "LOADING", "QUEUED");
  if (f.finished) out.push("FINISHED");
  if (f.downloaded) out.push("DOWNLOADED");
  if (f.error) out.push("ERROR");
  return out;
}

// A network job's steps: its own count, unscaled, while a worker renders it.
export function jobStepText(r: RenderRecord): string {
  if (r.step === undefined || r.step === null || r.step === 0) return stepText({ ...r, step: undefined });
  if (r.step > 0 && !(r.steps !== undefined && r.steps !== null && r.steps > 0)) return stepAlone(r.step);
  return `${r.step}${r.step > 0 ? "/" : ""} ${r.steps ?? ""} Steps`;
}

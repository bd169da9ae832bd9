// A compact generate control under the model preview of the Model Manager:
// a prompt, a seed and Generate, with the model file chosen there. A network
// render also gets a local copy in the render queue, under the job's id,
// once its submission is complete.
import { createEffect, createSignal, on, onCleanup, onMount, Show } from "solid-js";
import { invokeCommand } from "../bridge/transport";
import { NetworkRender, submissionBlocksGenerate, useSubmissionState } from "../cloud/submission";
import { errorText, toApiError } from "../foundation/apiError";
import { useInterval } from "../foundation/controls";
import { Icon } from "../foundation/Icon";
import { GenerateButton } from "../generate/GenerateForm";
import { NativeClient } from "../native/client";
import { currentSession } from "../state/gateway";
import type { RenderRecord } from "../state/record";
import { useUi } from "../state/ui";
import { ModelHubStore } from "./hubStore";
import { followedQueueRecord, networkCopy, quickSeed, quickSubmitRecord } from "./quickRules";

const keyCooldownMs = 1300;

interface PendingCopy {
  render: RenderRecord;
  generation: number;
  jobId?: string;
}

export function QuickGenerate() {
  const ui = useUi();
  const submission = useSubmissionState();
  const [submitting, setSubmitting] = createSignal(false);
  const [pending, setPending] = createSignal<PendingCopy | null>(null);
  let keyBusy = false;
  const blocked = () => submitting() || (ui.renderLocation() !== "Local" && submissionBlocksGenerate(submission().phase));

  const watchQueue = async () => {
    try {
      const queue = await NativeClient.Queue.getQueue();
      const found = Array.isArray(queue) ? followedQueueRecord(queue, ui.generate) : undefined;
      if (!found) {
        ui.setGenerate("status", "DRAFT");
        return;
      }
      ui.setGenerate({ ...found });
      if (found.status === "CANCEL" && found.id) void invokeCommand("delete_render", { id: found.id }).catch(() => undefined);
      if (found.status === "ERROR") ui.setError(found.notes || "Error rendering");
    } catch {
      // The next tick tries again.
    }
  };
  useInterval(() => void watchQueue(), 1000);
  useInterval(() => void ui.handleGetQiroSettings(), 2000);

  const submit = async () => {
    if (blocked()) return;
    ui.setError("");
    setSubmitting(true);
    const record = quickSubmitRecord(ui.generate, ModelHubStore.modelfiles());
    let candidate: PendingCopy | undefined;
    try {
      if (ui.renderLocation() === "Local") {
        await NativeClient.Generation.generate(record);
      } else {
        candidate = { render: { ...record }, generation: currentSession().generation };
        const job = await NetworkRender.create({ render: record });
        await NativeClient.Generation.generate(networkCopy(record, job.id as string));
      }
    } catch (e) {
      const err = toApiError(e);
      const s = submission();
      if (candidate && currentSession().generation === candidate.generation && err.kind !== "stale" && s.phase === "failed" && s.retryable && s.jobId) {
        setPending({ ...candidate, jobId: s.jobId });
      }
      ui.setError(errorText(e));
    } finally {
      setSubmitting(false);
    }
  };

  // A network render whose uploads failed gets its local copy once a retry
  // completes it.
  createEffect(on([pending, submission], ([p, s]) => {
    if (!p) return;
    if (currentSession().generation !== p.generation || s.phase === "idle" || s.phase === "creating" || (s.jobId && s.jobId !== p.jobId)) {
      setPending(null);
      return;
    }
    if (s.phase === "complete" && s.jobId === p.jobId) {
      setPending(null);
      NativeClient.Generation.generate(networkCopy(p.render, p.jobId as string)).catch((e) => {
        if (currentSession().generation === p.generation) ui.setError(errorText(e));
      });
    }
  }));

  const cancel = () => void invokeCommand("update_render", { render: { ...ui.generate, status: "CANCEL" } }).catch(() => undefined);

  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.altKey && e.key === "Enter") || keyBusy) return;
      keyBusy = true;
      void submit().then(() => new Promise((r) => setTimeout(r, keyCooldownMs))).finally(() => (keyBusy = false));
    };
    window.addEventListener("keydown", onKey);
    onCleanup(() => window.removeEventListener("keydown", onKey));
  });

  const status = () => ui.generate.status ?? "";
  return (
    <div class="quick-generate" role="group" aria-label="Quick generate" style={{ display: "flex", "flex-direction": "column", gap: "0.4em", padding: "0.5em" }}>
      <div style={{ position: "relative" }}>
        <textarea rows={5} placeholder="prompt" aria-label="Quick prompt" autocapitalize="off" autocomplete="off" spellcheck={false}
          style={{ width: "100%", "box-sizing": "border-box" }}
          value={ui.generate.pos ?? ""} onInput={(e) => ui.setGenerate("pos", e.currentTarget.value)} />
        <button type="button" class="button-minimal" aria-label="Clear quick prompt" style={{ position: "absolute", top: "0.2em", right: "0.2em" }}
          onClick={() => ui.setGenerate("pos", "")}>
          <Icon name="close" size={10} />
        </button>
      </div>
      <div style={{ display: "flex", "align-items": "center", gap: "0.5em" }}>
        <button type="button" class="button-minimal" aria-label="Randomize quick seed" onClick={() => { ui.setGenerate("seed", quickSeed()); setSubmitting(false); }}>
          <h5 style={{ margin: 0 }}>SEED</h5>
        </button>
        <input id="seed-input" type="number" step={1} aria-label="Quick seed" style={{ width: "8em" }} value={ui.generate.seed ?? ""}
          onChange={(e) => { ui.setGenerate("seed", Math.trunc(e.currentTarget.valueAsNumber)); setSubmitting(false); }} />
      </div>
      <div style={{ display: "flex", "align-items": "center", gap: "0.6em", "flex-wrap": "wrap" }}>
        <Show when={status() === "DRAFT"}>
          <GenerateButton disabled={blocked()} busy={blocked()} onClick={() => void submit()} />
        </Show>
        <span class="quick-status">{status()}</span>
        <Show when={status() === "RENDERING"}><span class="quick-step">{`${ui.generate.step || 1} / ${ui.generate.steps ?? ""}`}</span></Show>
        <Show when={status() !== "CANCEL" && status() !== "DRAFT"}>
          <button type="button" class="button" onClick={cancel}>Cancel</button>
        </Show>
      </div>
      <Show when={ui.generate.filename}><p class="quick-file" style={{ margin: 0, "overflow-wrap": "anywhere" }}>{`File is saved at ${ui.generate.filename}`}</p></Show>
    </div>
  );
}

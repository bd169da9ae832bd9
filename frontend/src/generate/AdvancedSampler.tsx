import { For, Show } from "solid-js";
import { Icon } from "../foundation/Icon";
import { isFlowPipeline, type RenderRecord } from "../state/record";
import { useUi } from "../state/ui";

export function AdvancedSamplerToggle(props: { expanded: boolean; onToggle: () => void }) {
  return (
    <button type="button" class="button-minimal" aria-label="Advanced sampler options" title="Advanced sampler options" aria-expanded={props.expanded} onClick={() => props.onToggle()}>
      <Icon name="filter" size={12} />
    </button>
  );
}

export const samplerOptions = (pipeline: string | null | undefined): string[] =>
  isFlowPipeline(pipeline) ? ["", "LINEAR", "EXPONENTIAL"] : pipeline === "SDXL" ? ["", "QIRO_V1", "DDIM", "DDPM", "EULER_ANCESTRAL"] : [""];

export const timeShiftReset = (pipeline: string | null | undefined) => ((pipeline ?? "").startsWith("FLUX") ? 1.15 : 3);

function NumberControl(props: {
  label: string;
  heading: string;
  value: number | null | undefined;
  fallback: number;
  min: number;
  max: number;
  step: number;
  reset: number;
  disabled?: boolean;
  onSet: (v: number) => void;
}) {
  return (
    <div class="sampler-control">
      <button type="button" class="button-minimal sampler-heading" aria-label={`Reset ${props.label.toLowerCase()}`} title={`Reset ${props.label.toLowerCase()}`} onClick={() => props.onSet(props.reset)}>
        {props.heading}
      </button>
      <input type="number" required aria-label={props.label} step={props.step} min={props.min} max={props.max} style={{ width: "5em" }} disabled={props.disabled}
        value={props.value ?? props.fallback} onInput={(e) => props.onSet(e.currentTarget.valueAsNumber)} />
    </div>
  );
}

function NoiseSelect(props: { label: string; heading: string; value: string | null | undefined; disabled?: boolean; onSet: (v: string) => void }) {
  return (
    <div class="sampler-control">
      <h5>{props.heading}</h5>
      <select class="select" style={{ width: "10em" }} aria-label={props.label} disabled={props.disabled} value={props.value ?? "Gaussian"} onChange={(e) => e.currentTarget.value !== props.value && props.onSet(e.currentTarget.value)}>
        <option value="Gaussian" selected={(props.value ?? "Gaussian") === "Gaussian"}>Gaussian</option>
        <option value="StudentT" selected={props.value === "StudentT"}>StudentT</option>
      </select>
    </div>
  );
}

export function AdvancedSamplerPanel(props: { expanded: boolean; onEdit: () => void }) {
  const ui = useUi();
  const g = ui.generate;
  const flow = () => isFlowPipeline(g.pipeline);
  const etaOff = () => !g.eta || Number.isNaN(g.eta);
  const edit = <K extends keyof RenderRecord>(key: K) => (v: RenderRecord[K]) => {
    props.onEdit();
    ui.setGenerate(key, v as never);
  };
  const options = () => {
    const list = samplerOptions(g.pipeline);
    const current = g.scheduler ?? "";
    return list.includes(current) ? list : [...list, current];
  };
  return (
    <section class="advanced-sampler" aria-label="Advanced sampler options" hidden={!props.expanded} style={{ display: props.expanded ? "flex" : "none" }}>
      <Show when={flow()}>
        <NoiseSelect label="Starting noise" heading="STARTING NOISE" value={g.start_noise} onSet={edit("start_noise")} />
        <NoiseSelect label="Step noise" heading="STEP NOISE" value={g.step_noise} disabled={etaOff()} onSet={edit("step_noise")} />
        <div class="sampler-control">
          <NumberControl label="Samples per step" heading="SAMPLES PER STEP" value={g.implicit_steps} fallback={1} min={1} max={20} step={1} reset={1} onSet={edit("implicit_steps")} />
          <span class="evaluations">{` ~ ${(g.implicit_steps ?? 1) * (g.steps ?? 0)}`}</span>
        </div>
      </Show>
      <div class="sampler-group"><h6>MOMENTUM</h6>
        <NumberControl label="Momentum steps" heading="STEPS" value={g.step_blend_count} fallback={0} min={0} max={10} step={1} reset={0} onSet={edit("step_blend_count")} />
        <NumberControl label="Momentum weight" heading="WEIGHT" value={g.step_blend_factor} fallback={0} min={0} max={5} step={0.1} reset={0} onSet={edit("step_blend_factor")} />
      </div>
      <Show when={flow()}>
        <div class="sampler-control">
          <button type="button" class="button-minimal sampler-heading" aria-label="Reset noise divergence" title="Reset noise divergence" onClick={() => edit("noise_divergence")(0)}>DIVERGENCE</button>
          <input type="range" aria-label="Noise divergence" min={-20} max={20} step={1} disabled={etaOff()} value={g.noise_divergence ?? 0} onInput={(e) => edit("noise_divergence")(e.currentTarget.valueAsNumber)} />
          <input type="number" aria-label="Noise divergence value" min={-20} max={20} step={1} style={{ width: "5em" }} disabled={etaOff()} value={g.noise_divergence ?? 0} onInput={(e) => edit("noise_divergence")(e.currentTarget.valueAsNumber)} />
        </div>
      </Show>
      <div class="sampler-control">
        <button type="button" class="button-minimal sampler-heading" aria-label="Reset sampler" title="Reset sampler" onClick={() => edit("scheduler")("")}>SAMPLER</button>
        <select class="select" style={{ width: "12em" }} aria-label="Sampler" value={g.scheduler ?? ""} onChange={(e) => e.currentTarget.value !== g.scheduler && edit("scheduler")(e.currentTarget.value)}>
          <For each={options()}>{(o) => <option value={o} selected={o === (g.scheduler ?? "")}>{o === "" ? "Default" : o}</option>}</For>
        </select>
      </div>
      <Show when={flow()}>
        <NumberControl label="Time shift" heading="TIME SHIFT" value={g.time_shift} fallback={3} min={-10} max={10} step={0.1} reset={timeShiftReset(g.pipeline)} onSet={edit("time_shift")} />
        <div class="sampler-group"><h6>STARTING NOISE</h6>
          <NumberControl label="Starting noise mean" heading="MEAN" value={g.mean} fallback={0} min={-1} max={1} step={0.001} reset={0} onSet={edit("mean")} />
          <NumberControl label="Starting noise standard deviation" heading="STDEV" value={g.stdev} fallback={1} min={-2} max={2} step={0.001} reset={1} onSet={edit("stdev")} />
        </div>
      </Show>
    </section>
  );
}

import { createEffect, createMemo, createSignal, For, on, onMount, Show, type Accessor } from "solid-js";
import { BUILTIN_MODEL_CATALOG } from "../catalog/builtin";
import { catalogModelDefaults, catalogModelsFor, differsFromModelDefaults, findCatalogModel, loraSuggestions, modelCatalogKey, modelLabel } from "../catalog/catalog";
import type { AvailableModel } from "../catalog/types";
import { Button } from "../foundation/Button";
import { SeedControl } from "../foundation/controls";
import { copyToClipboard, fileName, formatNumber } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { NativeClient } from "../native/client";
import { commitWidth, estimateTokens, isSamplerPipeline, MAX_STEPS, sizeFromMegapixels, tokenLimit, visibleControls } from "../state/record";
import { renderLocationOptions, type RenderLocation } from "../state/settingsRecord";
import { useUi } from "../state/ui";
import { AdvancedSamplerPanel, AdvancedSamplerToggle } from "./AdvancedSampler";
import { NEGATIVE_PRESETS, presetActive, RESOLUTION_PRESETS, STYLE_PRESETS, togglePreset, type PromptPreset } from "./presets";
import { SourceImageControls, SourceImageList } from "./SourceImages";

export interface FormState {
  busy: Accessor<boolean>;
  setBusy: (b: boolean) => void;
  networkBlocked: Accessor<boolean>;
  location: Accessor<RenderLocation>;
  submit: () => Promise<void>;
}

const num = (v: string) => (v.trim() === "" ? Number.NaN : Number(v));
const whole = (v: string) => (v.trim() === "" ? Number.NaN : Math.trunc(Number(v)));

function PromptInput(props: { label: string; value: string; rows: number; maxWidth: string; class?: string; onInput: (v: string) => void; onClear: () => void }) {
  const ui = useUi();
  const lower = () => props.label.toLowerCase();
  const copy = async () => {
    if (!props.value) return;
    try {
      await copyToClipboard(props.value);
    } catch {
      ui.setError(`Could not copy ${lower()}. Check clipboard permissions and try again.`);
    }
  };
  return (
    <div class="prompt-input" style={{ position: "relative", width: "100%", "max-width": props.maxWidth }}>
      <textarea
        class={props.class}
        rows={props.rows}
        placeholder={lower()}
        aria-label={props.label}
        autocapitalize="off"
        autocomplete="off"
        value={props.value}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
      <div class="prompt-actions">
        <button type="button" class="button-minimal" aria-label={`Clear ${lower()}`} title={`Clear ${lower()}`} onClick={() => props.onClear()}>
          <Icon name="close" size={10} />
        </button>
        <button type="button" class="button-minimal" aria-label={`Copy ${lower()}`} title={`Copy ${lower()}`} onClick={() => void copy()}>
          <Icon name="copy" size={10} />
        </button>
      </div>
    </div>
  );
}

function PromptPresets(props: { value: string; negative?: boolean; onChange: (v: string) => void }) {
  const table = () => (props.negative ? NEGATIVE_PRESETS : STYLE_PRESETS);
  const label = () => (props.negative ? "Negative prompt preset" : "Prompt preset");
  const active = () => table().filter((p) => presetActive(props.value, p));
  const choose = (name: string) => {
    const p = table().find((t) => t.name === name);
    if (p) props.onChange(togglePreset(props.value, p));
  };
  return (
    <div class="prompt-presets" style={{ display: "flex", "align-items": "center", gap: "0.4em", "max-width": "100%" }}>
      <select class="select preset-select" aria-label={label()} value="" onChange={(e) => { choose(e.currentTarget.value); e.currentTarget.value = ""; }}>
        <option value="" disabled hidden selected>{props.negative ? "Negative" : "Style"}</option>
        <For each={table()}>{(p) => <option value={p.name}>{p.name}</option>}</For>
      </select>
      <div class="active-presets" role="group" aria-label={props.negative ? "Active negative prompt presets" : "Active prompt presets"} style={{ display: "flex", gap: "0.3em", "overflow-x": "auto" }}>
        <For each={active()}>
          {(p: PromptPreset) => (
            <button type="button" class="button-minimal preset-chip" aria-pressed="true" aria-label={`Remove ${p.name} ${label().toLowerCase()}`} title={`Remove ${p.name}`} onClick={() => props.onChange(togglePreset(props.value, p))}>
              {p.name}
            </button>
          )}
        </For>
      </div>
    </div>
  );
}

export function GenerateForm(props: { state: FormState }) {
  const ui = useUi();
  const g = ui.generate;
  const st = props.state;
  const clearBusy = () => st.setBusy(false);
  const [advanced, setAdvanced] = createSignal(false);
  const [mpOpen, setMpOpen] = createSignal(false);
  const [localLoras, setLocalLoras] = createSignal<string[]>([]);
  const show = createMemo(() => visibleControls(g));
  // The steps as typed, until committed: the cap shows while typing.
  const [typedSteps, setTypedSteps] = createSignal<number | null>(null);
  const overCap = () => {
    const steps = typedSteps() ?? g.steps;
    return typeof steps === "number" && steps > MAX_STEPS;
  };
  const catalog = () => ui.modelCatalog.value();

  const pipelineOptions = createMemo(() => {
    const all = catalog().pipelines;
    if (st.location() !== "Local") return all;
    return all.filter((p) => BUILTIN_MODEL_CATALOG.pipelines.includes(p));
  });
  const modelOptions = createMemo(() =>
    catalogModelsFor(catalog(), g.pipeline ?? undefined).filter((m) => m.bitdepth === undefined || m.bitdepth === null || m.bitdepth === g.bitdepth),
  );
  const matched = createMemo(() => findCatalogModel(catalog(), g));
  const defaults = createMemo(() => catalogModelDefaults(matched()));
  const differs = createMemo(() => differsFromModelDefaults(g as Record<string, unknown>, matched()));

  const readLocalLoras = async () => {
    try {
      setLocalLoras(await NativeClient.Files.listLorasDir());
    } catch (e) {
      ui.reportUnavailable(e);
      setLocalLoras([]);
    }
  };
  onMount(() => void readLocalLoras());
  createEffect(on(() => g.pipeline, () => void readLocalLoras(), { defer: true }));
  const loraOptions = createMemo(() => [
    ...loraSuggestions(BUILTIN_MODEL_CATALOG, g.pipeline ?? undefined).map((l) => ({ repo: l.reponame, files: l.modelfiles })),
    ...localLoras().map((path) => ({ repo: "LOCAL", files: [fileName(path)] })),
  ]);

  const aspect = () => (g.width ?? 0) / (g.height ?? 1);
  const megapixels = () => ((g.width ?? 0) * (g.height ?? 1)) / 1_000_000;
  const tokens = () => estimateTokens(g.pos);
  const limit = () => tokenLimit(g.pipeline);

  const modelSelectValue = () => {
    const m = matched();
    return m ? modelCatalogKey(m) : "__unavailable__";
  };

  return (
    <form class="generate-form" onSubmit={(e) => e.preventDefault()} aria-label="Generate settings">
      <PromptInput label="Prompt" value={g.pos ?? ""} rows={5} maxWidth="48em" onInput={(v) => ui.setGenerate("pos", v)} onClear={() => ui.setGenerate("pos", "")} />
      <PromptPresets value={g.pos ?? ""} onChange={(v) => { clearBusy(); ui.setGenerate("pos", v); }} />
      <Show when={show().negative}>
        <PromptInput label="Negative prompt" class="negative" value={g.neg ?? ""} rows={2} maxWidth="28em" onInput={(v) => ui.setGenerate("neg", v)} onClear={() => ui.setGenerate("neg", "")} />
        <PromptPresets negative value={g.neg ?? ""} onChange={(v) => { clearBusy(); ui.setGenerate("neg", v); }} />
      </Show>

      <div class="form-row resolution">
        <Show when={show().resolutionPresets}>
          <select class="select" aria-label="Resolution preset" value="" onChange={(e) => {
            const [w, h] = e.currentTarget.value.split("x").map(Number);
            e.currentTarget.value = "";
            clearBusy();
            ui.setGenerate({ width: w, height: h });
          }}>
            <option value="" disabled hidden selected>RES</option>
            <For each={RESOLUTION_PRESETS}>{(r) => <option value={r}>{r}</option>}</For>
          </select>
          <Button minimal aria-label="Swap width and height" onClick={() => { clearBusy(); ui.setGenerate({ width: g.height ?? 0, height: g.width ?? 0 }); }}>W</Button>
        </Show>
        <input type="number" aria-label="Width" step={1} value={g.width ?? ""} onChange={(e) => {
          const v = whole(e.currentTarget.value);
          const next = Number.isNaN(v) ? v : commitWidth(v, g.width);
          ui.setGenerate("width", next);
          e.currentTarget.value = String(next);
        }} />
        <span>x</span>
        <input type="number" aria-label="Height" step={8} value={g.height ?? ""} onChange={(e) => ui.setGenerate("height", num(e.currentTarget.value))} />
        <Show when={show().resolutionPresets}>
          <Button minimal aria-label="Swap height and width" title="Swap width and height" onClick={() => { clearBusy(); ui.setGenerate({ width: g.height ?? 0, height: g.width ?? 0 }); }}>H</Button>
        </Show>
      </div>

      <div class="form-row pipeline">
        <h5>PIPELINE</h5>
        <Show when={isSamplerPipeline(g.pipeline)}>
          <AdvancedSamplerToggle expanded={advanced()} onToggle={() => setAdvanced((a) => !a)} />
        </Show>
        <select class="select" style={{ width: "14em" }} aria-label="Model pipeline" value={pipelineOptions().includes(g.pipeline ?? "") ? g.pipeline ?? "" : "__unavailable__"} onChange={(e) => {
          const p = e.currentTarget.value;
          clearBusy();
          if (p !== g.pipeline) ui.selectCatalogPipeline(p);
        }}>
          <Show when={!pipelineOptions().includes(g.pipeline ?? "")}>
            <option value="__unavailable__" selected>{`${g.pipeline ?? ""} (unavailable)`}</option>
          </Show>
          <For each={pipelineOptions()}>{(p) => <option value={p} selected={p === g.pipeline}>{p}</option>}</For>
        </select>
      </div>
      <div class="form-row model">
        <select class="select model-select" aria-label="Model" value={modelSelectValue()} onChange={(e) => {
          const m = modelOptions().find((o) => modelCatalogKey(o) === e.currentTarget.value);
          clearBusy();
          if (m && m !== matched()) ui.selectCatalogModel(m);
        }}>
          <Show when={!matched()}>
            <option value="__unavailable__" selected>{g.reponame ? `${g.reponame} (unavailable)` : "Choose a model"}</option>
          </Show>
          <For each={modelOptions()}>{(m: AvailableModel) => <option value={modelCatalogKey(m)} selected={m === matched()}>{modelLabel(m)}</option>}</For>
        </select>
        <ModelDefaultsButton
          hasDefaults={Object.keys(defaults()).length > 0}
          differs={differs()}
          disabled={st.busy() || st.networkBlocked()}
          onReset={() => ui.setGenerate(defaults() as never)}
        />
        <Show when={show().bitdepth}>
          <span class="number-field">
            <h5>BITS</h5>
            <select class="select" aria-label="Bit depth" value={String(g.bitdepth ?? "")} onChange={(e) => { clearBusy(); ui.setGenerate("bitdepth", Number(e.currentTarget.value)); }}>
              <option value="" disabled hidden selected={g.bitdepth !== 16 && g.bitdepth !== 32}>bit depth</option>
              <option value="16" selected={g.bitdepth === 16}>16</option>
              <option value="32" selected={g.bitdepth === 32}>32</option>
            </select>
          </span>
        </Show>
      </div>
      <Show when={(g.repofiles ?? []).find((f) => f !== "")}>
        {(file) => <div class="model-file">{file()}</div>}
      </Show>

      <Show when={show().loras}>
        <div class="form-row loras">
          <select class="select" style={{ width: "19em" }} aria-label="LoRA" value="" onMouseDown={() => void readLocalLoras()} onChange={(e) => {
            const o = loraOptions()[Number(e.currentTarget.value)];
            e.currentTarget.value = "";
            clearBusy();
            if (!o) return;
            if (o.repo && o.files[0]) ui.setGenerate("loras", [...(g.loras ?? []), { repo: o.repo, files: [...o.files], strength: 1 }]);
            else if (o.repo) ui.setGenerate("loras", []);
          }}>
            <option value="" disabled hidden selected>LORA</option>
            <For each={loraOptions()}>{(o, i) => <option value={String(i())}>{`${o.repo} / ${o.files[0] ?? ""}`}</option>}</For>
          </select>
        </div>
        <For each={g.loras ?? []}>
          {(l, i) => (
            <div class="lora-row">
              <small>{l.repo}/</small>
              <span>{l.files[0]}</span>
              <input type="number" aria-label={`LoRA ${i() + 1} strength`} min={-1} max={1} step={0.1} value={l.strength} onChange={(e) => {
                clearBusy();
                const next = (g.loras ?? []).map((x, j) => (j === i() ? { ...x, strength: num(e.currentTarget.value) } : x));
                ui.setGenerate("loras", next);
              }} />
              <Button minimal aria-label={`Remove LoRA ${i() + 1}`} onClick={() => ui.setGenerate("loras", (g.loras ?? []).filter((_, j) => j !== i()))}>
                <Icon name="close" size={10} />
              </Button>
            </div>
          )}
        </For>
      </Show>

      {/* The numbers and the source images share a line where both fit; the
          sampler options, when open, take a line of their own between them. */}
      <div class="form-pack">
        <div class="form-row numbers">
          <Show when={show().guidance}>
            <label class="number-field"><h5>CFG</h5><input type="number" aria-label="CFG" step={0.1} value={g.guidance ?? ""} onChange={(e) => { clearBusy(); ui.setGenerate("guidance", num(e.currentTarget.value)); }} /></label>
          </Show>
          <label class="number-field"><h5>STEPS</h5><input type="number" aria-label="Steps" step={1} max={MAX_STEPS} title={`At most ${MAX_STEPS} steps are rendered`}
            aria-describedby={overCap() ? "steps-cap" : undefined} value={g.steps ?? ""}
            onInput={(e) => setTypedSteps(whole(e.currentTarget.value))}
            onChange={(e) => { clearBusy(); ui.setGenerate("steps", whole(e.currentTarget.value)); setTypedSteps(null); }} /></label>
          {/* The record keeps what was typed; the submission lowers it. */}
          <Show when={overCap()}>
            <span id="steps-cap" class="field-cap" role="note">{`${MAX_STEPS} at most: renders use ${MAX_STEPS} steps`}</span>
          </Show>
          <Show when={show().noise}>
            <label class="number-field"><h5>NOISE</h5><input type="number" aria-label="Noise amount" step={0.01} min={-1} max={1} value={g.eta ?? 0} onInput={(e) => { clearBusy(); ui.setGenerate("eta", e.currentTarget.valueAsNumber); }} /></label>
          </Show>
          <Show when={show().frames}>
            <label class="number-field"><h5>FRAMES</h5><input type="number" aria-label="Frames" step={1} value={g.frames ?? ""} onInput={(e) => { clearBusy(); ui.setGenerate("frames", whole(e.currentTarget.value)); }} /></label>
            <span class="duration">{`${formatNumber((g.frames ?? 0) / 24, 2)} Seconds`}</span>
          </Show>
        </div>

        <Show when={isSamplerPipeline(g.pipeline)}>
          <AdvancedSamplerPanel expanded={advanced()} onEdit={clearBusy} />
        </Show>

        <section class="source-images" aria-label="Source images">
          <SourceImageControls busy={st} />
          <SourceImageList onRemove={clearBusy} />
        </section>
      </div>

      <div class="info-line">
        <span>Tokens: <span style={{ color: tokens() > limit() ? "rgb(255,80,80)" : undefined }} class="token-count">{tokens()}</span>{` / ${limit()}`}</span>
        <span>{`${formatNumber(aspect(), 2)} Ar`}</span>
        <Show when={mpOpen()} fallback={<Button minimal aria-label="Megapixels" onClick={() => setMpOpen(true)}>{`${formatNumber(megapixels(), 2)} Mp`}</Button>}>
          <input type="number" aria-label="Megapixels" step={0.01} value={Number(megapixels().toFixed(2))} ref={(el) => queueMicrotask(() => { el.focus(); el.select(); })} onChange={(e) => {
            clearBusy();
            const size = sizeFromMegapixels(Number(e.currentTarget.value), aspect());
            ui.setGenerate(size);
            setMpOpen(false);
          }} onBlur={() => setMpOpen(false)} />
        </Show>
      </div>

      <div class="form-row submit-row">
        <Show when={!ui.generateInterfaceWide()}>
          <SeedControl value={g.seed} onChange={(v) => { clearBusy(); ui.setGenerate("seed", Math.trunc(v)); }} />
        </Show>
        <GenerateButton disabled={st.busy() || st.networkBlocked()} busy={st.busy()} onClick={() => void st.submit()} />
        <span class="render-location">
          <span>@</span>
          <select class="select location-select" aria-label="Render location" value={ui.renderLocation()} onChange={(e) => {
            clearBusy();
            void ui.handleUpdateRenderLocation(e.currentTarget.value as RenderLocation);
          }}>
            <For each={renderLocationOptions}>{(o) => <option value={o} selected={o === ui.renderLocation()}>{o}</option>}</For>
          </select>
        </span>
      </div>
    </form>
  );
}

export function ModelDefaultsButton(props: { hasDefaults: boolean; differs: boolean; disabled: boolean; onReset: () => void }) {
  const title = () =>
    !props.hasDefaults
      ? "No model defaults available"
      : props.differs
        ? "Model settings differ from defaults. Reset model defaults (keeps prompts, sources, resolution and seed)."
        : "Model settings match defaults";
  return (
    <button
      type="button"
      class="button-minimal model-defaults"
      aria-label="Reset model defaults"
      title={title()}
      disabled={!props.hasDefaults || props.disabled}
      style={props.hasDefaults && props.differs ? { background: "rgba(145, 211, 255, 0.55)", "box-shadow": "0 0 8px rgba(145, 211, 255, 0.28)", color: "white" } : {}}
      onClick={() => props.onReset()}
    >
      <Icon name="reset" />
    </button>
  );
}

export function GenerateButton(props: { disabled: boolean; busy: boolean; onClick: () => void }) {
  return (
    <button type="button" class="generate-button" disabled={props.disabled} aria-busy={props.busy} onClick={() => props.onClick()}>
      <Icon name={props.busy ? "spinner" : "sparkle"} /> Generate
    </button>
  );
}

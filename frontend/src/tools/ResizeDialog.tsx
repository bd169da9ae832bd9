import { createEffect, createSignal, on, Show } from "solid-js";
import { invokeCommand } from "../bridge/transport";
import { useDismissWhile } from "../foundation/dismiss";
import { formatNumber } from "../foundation/helpers";
import { Icon } from "../foundation/Icon";
import { mergeStyles, styles } from "../foundation/styles";
import { LocalImagePreview } from "../media/LocalImagePreview";
import { useUi } from "../state/ui";

export function keepAspect(changed: number, srcW: number, srcH: number, which: "width" | "height"): number {
  const ratio = srcW / srcH;
  return which === "width" ? Math.round(changed / ratio) : Math.round(changed * ratio);
}

export function ResizeDialog() {
  const ui = useUi();
  const [srcW, setSrcW] = createSignal(1);
  const [srcH, setSrcH] = createSignal(1);
  const [w, setW] = createSignal(1);
  const [h, setH] = createSignal(1);
  const [busy, setBusy] = createSignal(false);
  const [lock, setLock] = createSignal(true);
  createEffect(on(ui.effectsSrc, async (path) => {
    if (!path) return;
    try {
      const size = await invokeCommand<{ width: number; height: number }>("get_image_metadata", { input: path });
      setSrcW(size.width);
      setW(size.width);
      setSrcH(size.height);
      setH(size.height);
    } catch (e) {
      if (!ui.reportUnavailable(e)) console.error("get_image_metadata", e);
    }
  }));
  const resize = async () => {
    setBusy(true);
    try {
      const result = await invokeCommand<string>("image_resize", { path: ui.effectsSrc(), nwidth: w(), nheight: h(), filter: "Lanczos3" });
      ui.setGenerate({ img2img: result, filename: "", width: w(), height: h() });
      ui.setEffectsSrc("");
    } catch (e) {
      console.error("image_resize", e);
      if (typeof e === "string" && /is not available in this build/.test(e)) ui.setError(e);
    } finally {
      setBusy(false);
    }
  };
  let dialog: HTMLDivElement | undefined;
  let width: HTMLInputElement | undefined;
  useDismissWhile(() => ui.effectsSrc() !== "", { close: () => ui.setEffectsSrc(""), element: () => dialog, focus: () => width });
  const mark = (ok: boolean, showBox: boolean) => (ok ? <Icon name="check" size={10} /> : showBox ? <Icon name="box" size={10} /> : null);
  return (
    <Show when={ui.effectsSrc() !== ""}>
      <div ref={dialog} class="resize-dialog" role="dialog" aria-label="Resize image" style={mergeStyles(styles.card, styles.border, { position: "fixed", left: "calc(50% - 10.5em)", top: "20%", width: "21em", "z-index": 100, background: "rgb(41,41,41)", padding: "2em 1em 1em 1em" })}>
        <div style={{ display: "flex", "flex-direction": "column", "align-items": "center", gap: "0.4em" }}>
          <LocalImagePreview path={ui.effectsSrc()} style={{ "max-width": "100%", "max-height": "12em" }} />
          <h4 class="source-size">{`${srcW()} x ${srcH()} = ${formatNumber(srcW() / srcH(), 3)} ${formatNumber((srcW() * srcH()) / 1_000_000, 2)}MP`}</h4>
          <div class="form-row">
            <span style={{ width: "4em" }}>Width: </span>
            <input ref={width} type="number" aria-label="New width" step={1} style={{ width: "7em" }} value={w()} onInput={(e) => {
              const v = Math.trunc(e.currentTarget.valueAsNumber);
              setW(v);
              if (lock()) setH(keepAspect(v, srcW(), srcH(), "width"));
            }} />
            <span class="divisible">%16 {mark(w() % 16 === 0, true)} %64 {mark(w() % 64 === 0, true)}</span>
          </div>
          <div class="form-row">
            <span style={{ width: "4em" }}>Height: </span>
            <input type="number" aria-label="New height" step={1} style={{ width: "7em" }} value={h()} onInput={(e) => {
              const v = Math.trunc(e.currentTarget.valueAsNumber);
              setH(v);
              if (lock()) setW(keepAspect(v, srcW(), srcH(), "height"));
            }} />
            <span class="divisible">%8 {mark(h() % 8 === 0, false)} %64 {mark(h() % 64 === 0, false)}</span>
          </div>
          <div class="form-row">
            <button type="button" class="button" aria-label="Keep aspect ratio" aria-pressed={lock()} onClick={() => setLock((l) => !l)}>
              <Icon name={lock() ? "lock" : "lockOpen"} size={12} />
            </button>
            <span class="new-ratio">{` ${formatNumber(w() / h(), 3)} W/H ${formatNumber((w() * h()) / 1_000_000, 3)} MP`}</span>
          </div>
          <div class="form-row">
            <button type="button" class="button-select" disabled={busy()} onClick={() => void resize()}>
              {busy() ? <Icon name="spinner" /> : "Resize Image"}
            </button>
            <button type="button" class="button-select" onClick={() => ui.setEffectsSrc("")}>Cancel</button>
          </div>
        </div>
      </div>
    </Show>
  );
}
